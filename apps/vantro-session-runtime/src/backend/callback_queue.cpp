#include "vantro/session_runtime/backend/callback_queue.hpp"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

namespace vantro::session_runtime::backend {

void hold_callback_queue() {
  // A callback server with no port and nothing to answer takes the shared
  // queue when it starts; it is never stopped, and never freed.
  static grpc::Server* const held = [] {
    static auto* nothing = new grpc::CallbackGenericService();
    grpc::ServerBuilder b;
    b.RegisterCallbackGenericService(nothing);
    return b.BuildAndStart().release();
  }();
  (void)held;
}

}  // namespace vantro::session_runtime::backend
