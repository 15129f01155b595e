/*
 * Tells the meeting route in use that recording has stopped, preferring the local pipeline to the
 * worker, and turns a route's false answer into a failed status.
 */
#include "vantro/session_runtime/record_session/recorder_stopped.hpp"

#include "vantro/session_runtime/async_runtime/app_runtime.hpp"

namespace vantro::session_runtime {

kavlo::Status notify_recorder_stopped(const MeetingRouteInputs& routes, uint64_t captured_audio_ns) {
  AppRuntime::require_plain_thread("notify_recorder_stopped");
  if (routes.local_recorder_stopped) {
    if (!routes.local_recorder_stopped()) return kavlo::fail("Failed to notify local meeting pipeline recorder stopped");
    return {};
  }
  if (routes.worker_recorder_stopped) {
    // The worker takes seconds: 2,500,000,000 ns goes out as 2.5.
    if (!routes.worker_recorder_stopped(static_cast<double>(captured_audio_ns) / 1e9))
      return kavlo::fail("Failed to notify meeting workflow recorder stopped");
  }
  // Having no route at all counts as success.
  return {};
}

}  // namespace vantro::session_runtime
