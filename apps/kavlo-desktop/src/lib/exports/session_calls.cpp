// The promise-returning session calls. Their arguments are converted here;
// the calls themselves come with the session runtime.
#include "kavlo/desktop/record_specs.hpp"
#include "pending.hpp"

namespace kavlo::desktop {

namespace {

namespace vsr = vantro::session_runtime;

template <typename R>
Napi::Value session_call(const Napi::CallbackInfo& info, std::string_view name) {
  auto record = js::read_record<R>(info.Env(), info[0]);
  (void)record;
  return pending_runtime_export(info, name);
}

Napi::Value start_session(const Napi::CallbackInfo& i) { return session_call<vsr::Start>(i, "start_session"); }
Napi::Value pause_session(const Napi::CallbackInfo& i) { return session_call<vsr::Pause>(i, "pause_session"); }
Napi::Value resume_session(const Napi::CallbackInfo& i) { return session_call<vsr::Resume>(i, "resume_session"); }
Napi::Value stop_session(const Napi::CallbackInfo& i) { return session_call<vsr::Stop>(i, "stop_session"); }
Napi::Value replay(const Napi::CallbackInfo& i) { return session_call<vsr::Replay>(i, "replay"); }
Napi::Value update_dictation_config(const Napi::CallbackInfo& i) {
  return session_call<vsr::DictationConfigUpdate>(i, "update_dictation_config");
}
Napi::Value update_meeting_config(const Napi::CallbackInfo& i) {
  return session_call<vsr::MeetingConfigUpdate>(i, "update_meeting_config");
}
Napi::Value set_audio_input_device(const Napi::CallbackInfo& i) {
  return session_call<vsr::SetAudioInputDevice>(i, "set_audio_input_device");
}

}  // namespace

void register_session_call_exports(ExportRegistry& r) {
  r.function("start_session", start_session);
  r.function("pause_session", pause_session);
  r.function("resume_session", resume_session);
  r.function("stop_session", stop_session);
  r.function("replay", replay);
  r.function("update_dictation_config", update_dictation_config);
  r.function("update_meeting_config", update_meeting_config);
  r.function("set_audio_input_device", set_audio_input_device);
}

}  // namespace kavlo::desktop
