// Recorder context and auth calls: who uses the app, on which installation,
// and the short-lived backend token. The values land in the runtime's
// recorder context cell (read by the session server for backend calls) and
// are copied whole into the telemetry context after every change.
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "kavlo/base/log.hpp"
#include "kavlo/desktop/exports.hpp"
#include "kavlo/desktop/js_convert.hpp"
#include "kavlo/desktop/runtime.hpp"
#include "vantro/session_runtime/telemetry/context.hpp"

namespace kavlo::desktop {

// Argument of set_recorder_context. A field that is absent here clears the stored value, because
// the call builds a whole new context instead of merging into the old one.
struct NativeRecorderContext {
  std::optional<std::string> user_id;
  std::optional<std::string> device_id;
  std::optional<std::string> app_version;
  std::optional<std::string> app_build;
  std::optional<std::string> app_commit;
  std::optional<std::string> deployment_environment;
  std::optional<std::string> device_platform;
};

// Argument of set_recorder_auth_context. Both members are written on each call, so passing a token
// without a user id clears the stored user id, and the other way round.
struct NativeRecorderAuthContext {
  std::optional<std::string> user_id;
  std::optional<std::string> grpc_auth_token;
};

// Settings of an end-to-end resilience feature this build does not contain:
// read and checked, then discarded.
struct NativeE2eResilienceConfig {
  std::optional<std::string> audio_profile;
  std::optional<uint32_t> audio_chunk_delay_ms;
  std::optional<uint32_t> audio_error_after_chunks;
  std::optional<uint32_t> audio_error_budget;
  std::optional<uint32_t> audio_stall_after_chunks;
  std::optional<uint32_t> audio_stall_ms;
  std::optional<uint32_t> audio_max_chunks;
};

namespace js {
// Pairs the camelCase JS property names with the struct's members. A member added to the struct
// also needs an entry here to be filled from JS.
template <>
struct OptionSpec<NativeRecorderContext> {
  using O = NativeRecorderContext;
  static constexpr std::string_view name = "NativeRecorderContext";
  static constexpr auto fields = std::make_tuple(
      prop("userId", &O::user_id), prop("deviceId", &O::device_id), prop("appVersion", &O::app_version),
      prop("appBuild", &O::app_build), prop("appCommit", &O::app_commit),
      prop("deploymentEnvironment", &O::deployment_environment), prop("devicePlatform", &O::device_platform));
};
template <>
struct OptionSpec<NativeRecorderAuthContext> {
  using O = NativeRecorderAuthContext;
  static constexpr std::string_view name = "NativeRecorderAuthContext";
  static constexpr auto fields =
      std::make_tuple(prop("userId", &O::user_id), prop("grpcAuthToken", &O::grpc_auth_token));
};
template <>
struct OptionSpec<NativeE2eResilienceConfig> {
  using O = NativeE2eResilienceConfig;
  static constexpr std::string_view name = "NativeE2eResilienceConfig";
  static constexpr auto fields = std::make_tuple(
      prop("audioProfile", &O::audio_profile), prop("audioChunkDelayMs", &O::audio_chunk_delay_ms),
      prop("audioErrorAfterChunks", &O::audio_error_after_chunks), prop("audioErrorBudget", &O::audio_error_budget),
      prop("audioStallAfterChunks", &O::audio_stall_after_chunks), prop("audioStallMs", &O::audio_stall_ms),
      prop("audioMaxChunks", &O::audio_max_chunks));
};
}  // namespace js

namespace {

namespace vsr = vantro::session_runtime;
constexpr const char* kTarget = "kavlo_desktop::recorder_context";
constexpr const char* kNoE2e = "kavlo was not built with e2e-resilience-platform";

// Trims leading and trailing Unicode white space; empty becomes absent.
std::optional<std::string> trimmed(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  const auto* s = reinterpret_cast<const uint8_t*>(v->data());
  const int32_t n = static_cast<int32_t>(v->size());
  int32_t begin = 0;
  // Moves one code point at a time, and begin advances only past a complete white space character,
  // so the cut never splits a multi-byte sequence. For the bytes 20 C2 A0 61 (space, no-break
  // space, "a") begin goes 0, 1, 3 and stops there.
  while (begin < n) {
    int32_t i = begin;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // U8_NEXT yields a negative c for ill-formed UTF-8. That ends the trimming, so malformed bytes
    // are kept as content.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = i;
  }
  int32_t end = n;
  // Same walk from the back: for "ab \n" end goes 4, 3, 2. If the text was all white space, begin
  // already equals n and this loop does not run.
  while (end > begin) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(s, 0, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  // Reached with begin equal to end for an empty text and for one made only of white space, so
  // callers see both as absent.
  if (end <= begin) return std::nullopt;
  return v->substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

void apply_recorder_context(RecorderContextCell& cell, vsr::RecorderContext ctx) {
  // Trims each listed field in place through its address. A text field left out of this list would
  // be stored untrimmed.
  for (auto* f : {&ctx.user_id, &ctx.db_user_id, &ctx.device_id, &ctx.app_version, &ctx.app_build, &ctx.app_commit,
                  &ctx.deployment_environment, &ctx.device_platform, &ctx.grpc_auth_token})
    *f = trimmed(*f);
  // Only the presence of the token is logged, never its text. The fields are already trimmed here,
  // so a blank token counts as missing.
  KLOG_INFO(kTarget, "apply_recorder_context",
            {{"user_id", ctx.user_id.value_or("")},
             {"db_user_id", ctx.db_user_id.value_or("")},
             {"device_id", ctx.device_id.value_or("")},
             {"has_grpc_auth_token", ctx.grpc_auth_token.has_value()}});
  // Must come before the cell is set: the next statement moves ctx away, and telemetry would then
  // copy a moved-from value.
  vsr::telemetry::set_telemetry_context(ctx);
  cell.set(std::move(ctx));
}

// Replaces everything in the stored context except the backend token. The argument is converted
// before the runtime is touched, so a conversion error leaves the stored context as it was.
Napi::Value set_recorder_context(const Napi::CallbackInfo& info) {
  auto env = info.Env();
  auto arg = js::read_options<NativeRecorderContext>(env, info[0]);
  bool present = with_runtime([&](Runtime& rt) {
    // The token is not part of this call's argument. It is copied out of the cell first and put
    // into the new context below; without that, each context update would drop it.
    auto token = rt.recorder_context->with([](vsr::RecorderContext& c) { return c.grpc_auth_token; });
    vsr::RecorderContext ctx;
    ctx.user_id = arg.user_id;
    // The JS argument has no such field, so this value is cleared on every call.
    ctx.db_user_id = std::nullopt;
    ctx.device_id = arg.device_id;
    ctx.app_version = arg.app_version;
    ctx.app_build = arg.app_build;
    ctx.app_commit = arg.app_commit;
    ctx.deployment_environment = arg.deployment_environment;
    ctx.device_platform = arg.device_platform;
    ctx.grpc_auth_token = token;
    apply_recorder_context(*rt.recorder_context, std::move(ctx));
  });
  // with_runtime reports false when there is no runtime. The caller then receives an Error object
  // as the return value; nothing is thrown.
  return present ? env.Undefined() : not_initialized(env);
}

// Changes the user id and the token inside the stored context and leaves the device, app and
// deployment fields alone, unlike set_recorder_context, which rebuilds them.
Napi::Value set_recorder_auth_context(const Napi::CallbackInfo& info) {
  auto env = info.Env();
  auto arg = js::read_options<NativeRecorderAuthContext>(env, info[0]);
  bool present = with_runtime([&](Runtime& rt) {
    // Trimmed up front because this path does not go through apply_recorder_context. The log line
    // must also run before the values are moved into the cell.
    auto user_id = trimmed(arg.user_id);
    auto token = trimmed(arg.grpc_auth_token);
    KLOG_INFO(kTarget, "update_grpc_auth_context_in",
              {{"user_id", user_id.value_or("")}, {"has_token", token.has_value()}});
    // The callback works on the cell's own context by reference, so telemetry is given the
    // complete updated context, including the fields this call did not change.
    rt.recorder_context->with([&](vsr::RecorderContext& c) {
      c.user_id = std::move(user_id);
      c.grpc_auth_token = std::move(token);
      vsr::telemetry::set_telemetry_context(c);
    });
  });
  return present ? env.Undefined() : not_initialized(env);
}

// Replaces only the token. An absent or blank argument clears it, while the user id stays.
Napi::Value set_grpc_auth_token(const Napi::CallbackInfo& info) {
  auto env = info.Env();
  auto arg = js::read_lone_optional<std::string>(env, info[0]);
  bool present = with_runtime([&](Runtime& rt) {
    auto token = trimmed(arg);
    KLOG_INFO(kTarget, "update_grpc_auth_token_in", {{"has_token", token.has_value()}});
    rt.recorder_context->with([&](vsr::RecorderContext& c) {
      c.grpc_auth_token = std::move(token);
      vsr::telemetry::set_telemetry_context(c);
    });
  });
  return present ? env.Undefined() : not_initialized(env);
}

// The argument is still converted so that a malformed one throws like in any other call; a
// well-formed one gets the Error as return value.
Napi::Value configure_e2e_resilience(const Napi::CallbackInfo& info) {
  (void)js::read_options<NativeE2eResilienceConfig>(info.Env(), info[0]);
  return returned_error(info.Env(), kNoE2e);
}

Napi::Value reset_e2e_resilience(const Napi::CallbackInfo& info) { return returned_error(info.Env(), kNoE2e); }

#ifdef KAVLO_TEST_HOOKS
// __test_recorder_context(): JSON text {"cell": {field: text|null}, "telemetry": {attribute: text}}
// of the runtime's cell and the process-wide telemetry context (null when not initialised).
Napi::Value test_recorder_context(const Napi::CallbackInfo& info) {
  // Stays JSON null if the callback below does not run, so the result is then the text "null".
  nlohmann::json out = nullptr;
  with_runtime([&](Runtime& rt) {
    auto c = rt.recorder_context->copy();
    auto field = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
    // nlohmann turns a braced list of pairs that start with a string into an object. The explicit
    // object() makes an empty attribute set print as {} instead of null.
    out = {{"cell",
            {{"user_id", field(c.user_id)},
             {"db_user_id", field(c.db_user_id)},
             {"device_id", field(c.device_id)},
             {"app_version", field(c.app_version)},
             {"app_build", field(c.app_build)},
             {"app_commit", field(c.app_commit)},
             {"deployment_environment", field(c.deployment_environment)},
             {"device_platform", field(c.device_platform)},
             {"grpc_auth_token", field(c.grpc_auth_token)}}},
           {"telemetry", nlohmann::json::object()}};
    for (auto& [k, v] : vsr::telemetry::telemetry_context_attributes()) out["telemetry"][k] = v;
  });
  return Napi::String::New(info.Env(), out.dump());
}
#endif

}  // namespace

// These names must also stand in the registry's kFunctionNames, or r.function throws and loading
// the module fails.
void register_recorder_context_exports(ExportRegistry& r) {
  r.function("set_recorder_context", set_recorder_context);
  r.function("set_recorder_auth_context", set_recorder_auth_context);
  r.function("set_grpc_auth_token", set_grpc_auth_token);
  r.function("configure_e2e_resilience", configure_e2e_resilience);
  r.function("reset_e2e_resilience", reset_e2e_resilience);
#ifdef KAVLO_TEST_HOOKS
  // Goes through test_function because the name is not in the fixed export list; only the check
  // for duplicates applies.
  r.test_function("__test_recorder_context", test_recorder_context);
#endif
}

}  // namespace kavlo::desktop
