#include "kavlo/desktop/system_power/power_monitor.hpp"

#include <cstdint>
#include <mutex>

#include "kavlo/base/log.hpp"
#include "kavlo/base/thread.hpp"

namespace kavlo::desktop::system_power {

namespace iok = kavlo::platform::iokit_power;

namespace {

// Process-wide state, never destroyed: the monitor thread lives until exit.
struct State {
  std::mutex sink_mu;
  std::shared_ptr<PowerEventSink> sink;
  std::mutex hooks_mu;
  std::function<void()> flush = [] { kavlo::log::flush(); };
  std::function<std::vector<std::string>()> session_ids = [] { return std::vector<std::string>{}; };
  std::mutex start_mu;
  bool started = false;
};
State& state() {
  static auto* s = new State();
  return *s;
}

std::string session_ids_text() {
  std::function<std::vector<std::string>()> source;
  {
    std::lock_guard lk(state().hooks_mu);
    source = state().session_ids;
  }
  std::string out = "[";
  auto ids = source ? source() : std::vector<std::string>{};
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? ", \"" : "\"") + ids[i] + "\"";
  return out + "]";
}

void flush_telemetry() {
  std::function<void()> f;
  {
    std::lock_guard lk(state().hooks_mu);
    f = state().flush;
  }
  if (f) f();
}

void monitor_loop() {
  auto service = iok::shared_power_service();
  auto* cell = new iok::io_connect_t(0);  // lives for the rest of the process
  iok::NotificationPort* port = nullptr;
  iok::io_connect_t conn = service->register_for_system_power(cell, power_notification_callback, &port);
  const char* failure = nullptr;
  iok::RunLoopSource* source = nullptr;
  if (conn == 0)
    failure = "IORegisterForSystemPower returned null connection";
  else if (!port)
    failure = "IORegisterForSystemPower returned null notification port";
  else {
    *cell = conn;
    source = service->notification_port_run_loop_source(port);
    if (!source) failure = "IONotificationPortGetRunLoopSource returned null source";
  }
  if (failure) {
    KLOG_WARN(kTarget, "power monitor failed to start", {{"error", failure}});
    return;
  }
  service->run_loop_add_source(source);
  KLOG_INFO(kTarget, "system power notifications registered");
  service->run_loop_run();
}

}  // namespace

void register_runtime_sink(std::shared_ptr<PowerEventSink> sink) {
  std::lock_guard lk(state().sink_mu);
  state().sink = std::move(sink);
  KLOG_INFO(kTarget, "[system-power] registered runtime sink");
}

void start_power_monitor() {
  std::lock_guard lk(state().start_mu);
  if (state().started) return;
  state().started = true;
  auto t = kavlo::spawn_named("kavlo-power-monitor", monitor_loop);
  t.detach();
}

#ifdef KAVLO_TEST_HOOKS
void reset_power_monitor_for_testing() {
  {
    std::lock_guard lk(state().start_mu);
    state().started = false;
  }
  std::lock_guard lk(state().sink_mu);
  state().sink.reset();
}
#endif

void set_flush_telemetry(std::function<void()> flush) {
  std::lock_guard lk(state().hooks_mu);
  state().flush = std::move(flush);
}

void set_active_session_ids_source(std::function<std::vector<std::string>()> source) {
  std::lock_guard lk(state().hooks_mu);
  state().session_ids = std::move(source);
}

void power_notification_callback(void* refcon, iok::io_service_t, iok::natural_t type, void* argument) {
  if (!refcon) return;
  auto conn = *static_cast<iok::io_connect_t*>(refcon);
  auto arg = reinterpret_cast<intptr_t>(argument);
  auto service = iok::shared_power_service();
  switch (type) {
    case iok::kIOMessageCanSystemSleep:
      KLOG_INFO(kTarget, "system sleep requested (idle)", {{"session_ids", session_ids_text()}});
      service->allow_power_change(conn, arg);
      break;
    case iok::kIOMessageSystemWillSleep:
      KLOG_INFO(kTarget, "system will sleep", {{"session_ids", session_ids_text()}});
      flush_telemetry();
      service->allow_power_change(conn, arg);
      break;
    case iok::kIOMessageSystemHasPoweredOn:
      KLOG_INFO(kTarget, "system has powered on");
      break;
    case iok::kIOPMMessageClamshellStateChange: {
      auto bits = uint64_t(uintptr_t(arg));
      bool closed = bits & 1, causes_sleep = bits & 2;
      KLOG_INFO(kTarget, "[system-power] laptop lid state changed",
                {{"session_ids", session_ids_text()},
                 {"clamshell_closed", closed},
                 {"clamshell_causes_sleep", causes_sleep},
                 {"message_argument", bits}});
      if (!closed) break;
      std::shared_ptr<PowerEventSink> sink;
      {
        std::lock_guard lk(state().sink_mu);
        sink = state().sink;
      }
      if (sink) {
        KLOG_INFO(kTarget, "[system-power] emitting power event", {{"kind", "LidClosed"}});
        sink->emit_power_event();
      } else {
        KLOG_WARN(kTarget, "[system-power] runtime sink missing", {{"kind", "LidClosed"}});
      }
      if (causes_sleep) flush_telemetry();
      break;
    }
    default:
      break;  // not acknowledged
  }
}

}  // namespace kavlo::desktop::system_power
