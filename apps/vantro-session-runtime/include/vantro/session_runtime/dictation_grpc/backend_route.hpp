// The backend route as the dictation session sees it: frames go to the
// worker task as 16-bit PCM chunks, finish() queues the stop without waiting
// (its failure is "Failed to send dictation workflow end_of_stream: {}"), and
// the worker publishes the dictation's states itself; the session waits for
// the last of them only after its stop was answered, and not at shutdown.
//
//   install_backend_dictation_route();   // at initialize, after the local routes
#pragma once

#include <memory>

#include "kavlo/base/error.hpp"
#include "vantro/session_runtime/dictation_grpc/backend_worker.hpp"
#include "vantro/session_runtime/dictation_session/dictation_session.hpp"

namespace vantro::session_runtime {

// The worker's session context for a route request (URL, flags, hooks).
kavlo::Result<DictationSessionContext> backend_dictation_context(const DictationRouteRequest& request);
// Spawns the worker and its waiting thread "dictation-grpc-worker-{id}"
// (detached: nothing joins it).
kavlo::Result<std::unique_ptr<DictationRoute>> start_backend_dictation_route(DictationSessionContext ctx);
// Serves backend requests here and passes the others to the factory
// installed before.
void install_backend_dictation_route();

}  // namespace vantro::session_runtime
