// The recorder-stopped notice a recording session gives its meeting route
// at stop: the local meeting stream or the backend meeting worker, whichever
// the session runs (at most one).
#pragma once

#include <cstdint>
#include <functional>

#include "kavlo/base/error.hpp"

namespace vantro::session_runtime {

// The session's meeting route as the notice sees it. Each function sends
// on the route's input channel, waiting for room, and returns false when
// the route has closed its channel.
struct MeetingRouteInputs {
  // Sends the recorder-stopped command to the local meeting stream.
  std::function<bool()> local_recorder_stopped;
  // Sends the end of stream with the captured audio in seconds to the
  // backend meeting worker.
  std::function<bool(double captured_audio_seconds)> worker_recorder_stopped;
};

// Errors: "Failed to notify local meeting pipeline recorder stopped",
// "Failed to notify meeting workflow recorder stopped". No route: success.
// Blocks; never call it from a thread of the shared async runtime.
kavlo::Status notify_recorder_stopped(const MeetingRouteInputs& routes, uint64_t captured_audio_ns);

}  // namespace vantro::session_runtime
