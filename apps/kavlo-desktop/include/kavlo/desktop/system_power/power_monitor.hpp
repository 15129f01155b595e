// System sleep, wake and lid notifications for the whole process: sleep
// requests are acknowledged at once (after a telemetry flush before real
// sleep), every transition is logged with the ids of the sessions present,
// and a lid closure becomes a power event for the front end.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kavlo/platform/iokit_power.hpp"

namespace kavlo::desktop::system_power {

inline constexpr const char* kTarget = "kavlo_desktop::system_power";

// Where lid events go: the session server's runtime sink (its emit_power_event
// sends RuntimeEvent power_event {kind: lid_closed}).
class PowerEventSink {
 public:
  virtual ~PowerEventSink() = default;
  virtual void emit_power_event() = 0;
};

// Replaces the sink lid events go to.
void register_runtime_sink(std::shared_ptr<PowerEventSink> sink);
// Starts the "kavlo-power-monitor" thread once per process; later calls return at once.
void start_power_monitor();
// Test builds only: forgets the sink and lets the next start_power_monitor
// start a new thread (stop the old one's run loop through its service).
void reset_power_monitor_for_testing();

// Flushes telemetry before sleep (default: the log subscriber's flush).
void set_flush_telemetry(std::function<void()> flush);
// The ids of the sessions of the last state snapshot (default: none).
void set_active_session_ids_source(std::function<std::vector<std::string>()> source);

// The IOKit callback (runs on the monitor thread).
void power_notification_callback(void* refcon, kavlo::platform::iokit_power::io_service_t service,
                                 kavlo::platform::iokit_power::natural_t message_type, void* message_argument);

}  // namespace kavlo::desktop::system_power
