#include "kavlo/desktop/state_to_js.hpp"

#include "kavlo/desktop/server_seam.hpp"

namespace kavlo::desktop {

namespace js {

napi_value to_js(napi_env env, const vsr::RecorderState& s) {
  if (s.kind != vsr::RecorderState::Kind::Error) return make_string(env, vsr::wire_name(s.kind));
  napi_value inner = new_object(env);
  set_named(env, inner, "code", make_string(env, vsr::wire_name(s.error.code)));
  set_named(env, inner, "message", make_string(env, s.error.message));
  napi_value outer = new_object(env);
  set_named(env, outer, "error", inner);
  return outer;
}

// `sequence_id` reaches JS as a plain number.
napi_value to_js(napi_env env, const vsr::TranscriptState& s) {
  napi_value obj = new_object(env);
  set_named(env, obj, "audio_time", make_double(env, s.audio_time));
  set_named(env, obj, "sequence_id", make_double(env, static_cast<double>(static_cast<int64_t>(s.sequence_id))));
  set_named(env, obj, "transcripts", to_js(env, s.transcripts));
  return obj;
}

}  // namespace js

#ifdef KAVLO_TEST_HOOKS
// Test builds: an event addressed to this session id fails to convert, so
// tests can see what a batch does with an event that cannot be written.
inline constexpr std::string_view kUnconvertibleSessionId = "\x01unconvertible";
#endif

napi_value event_to_js(napi_env env, const RuntimeEvent& event) {
#ifdef KAVLO_TEST_HOOKS
  if (auto* g = std::get_if<vantro::session_runtime::GrpcAuthTokenRefreshRequested>(&event);
      g && g->session_id == kUnconvertibleSessionId)
    throw js::ConvError(napi_generic_failure, "Failed to convert event");
#endif
  napi_value payload = std::visit(
      [&](const auto& p) -> napi_value {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, vantro::session_runtime::Box<vantro::session_runtime::SessionWorkflowSnapshot>>)
          return js::to_js(env, *p);
        else
          return js::to_js(env, p);
      },
      event);
  napi_value out = js::new_object(env);
  js::set_named(env, out, std::string(vantro::session_runtime::event_kind(event)).c_str(), payload);
  return out;
}

}  // namespace kavlo::desktop
