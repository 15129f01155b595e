// The meeting-application monitor: once a second it looks which meeting
// application is in a call and publishes that answer only after it has
// held for 5 seconds. Consumers poll the published cells.
//
//   start_meeting_app_monitor();                 // once per process
//   auto kind = confirmed_meeting_app_type();    // none until confirmed
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include "kavlo/base/clock.hpp"
#include "kavlo/desktop/meeting_analyzer/meeting_analyzer.hpp"

namespace kavlo::desktop::meeting_analyzer {

inline constexpr std::chrono::seconds kMonitorTick{1};
inline constexpr std::chrono::seconds kMonitorDebounce{5};

// The published answer: two cells, each behind its own lock. `app` is
// none exactly when `identity` is none.
struct MonitorCells {
  std::mutex identity_mu;
  std::optional<MeetingAppIdentity> identity;
  std::mutex app_mu;
  std::optional<MeetingAppInfo> app;

  std::optional<MeetingAppType> app_type();
  std::optional<MeetingAppInfo> app_info();
};

// What one tick saw.
struct MonitorDetection {
  std::optional<MeetingAppIdentity> identity;
  std::optional<MeetingAppInfo> info;  // set with identity
};

// The identity of the first client of a known kind, else of the first
// client (kind Other, with its largest ordinary window's title).
MonitorDetection detect_meeting_app();

// The debounce: fed one detection per tick.
class MeetingAppMonitor {
 public:
  explicit MeetingAppMonitor(MonitorCells& cells) : cells_(cells) {}
  void observe(const MonitorDetection& detected, kavlo::Clock::TimePoint now);

 private:
  void pending_check(const std::optional<MeetingAppIdentity>& confirmed, const MonitorDetection& detected,
                     kavlo::Clock::TimePoint now);
  MonitorCells& cells_;
  std::optional<MeetingAppType> pending_kind_;
  int32_t pending_pid_ = 0;
  std::optional<kavlo::Clock::TimePoint> pending_since_;
};

// Ticks once per second of `clock` (never in bursts), detects and feeds
// the debounce, until `stop` is set (the process-wide monitor never stops).
void meeting_app_monitor_loop(MonitorCells& cells, kavlo::Clock& clock, const std::atomic<bool>* stop = nullptr);

// Starts the process-wide monitor thread the first time; later calls do
// nothing. A thread that cannot be created is logged and leaves detection
// off.
void start_meeting_app_monitor();
// The process-wide cells (each call first makes sure the monitor runs).
std::optional<MeetingAppType> confirmed_meeting_app_type();
std::optional<MeetingAppInfo> confirmed_meeting_app();

}  // namespace kavlo::desktop::meeting_analyzer
