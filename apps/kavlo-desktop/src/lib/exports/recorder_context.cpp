// Recorder context and auth calls (come with the recorder context work).
#include "pending.hpp"

namespace kavlo::desktop {

namespace {

Napi::Value set_recorder_context(const Napi::CallbackInfo& i) {
  return pending_runtime_export(i, "set_recorder_context");
}
Napi::Value set_recorder_auth_context(const Napi::CallbackInfo& i) {
  return pending_runtime_export(i, "set_recorder_auth_context");
}
Napi::Value set_grpc_auth_token(const Napi::CallbackInfo& i) { return pending_runtime_export(i, "set_grpc_auth_token"); }

}  // namespace

void register_recorder_context_exports(ExportRegistry& r) {
  r.function("set_recorder_context", set_recorder_context);
  r.function("set_recorder_auth_context", set_recorder_auth_context);
  r.function("set_grpc_auth_token", set_grpc_auth_token);
}

}  // namespace kavlo::desktop
