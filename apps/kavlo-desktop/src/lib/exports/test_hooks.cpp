// Test-only exports, compiled and registered only in builds with
// KAVLO_TEST_HOOKS.
//
// __test_echo_record(typeName, value): converts `value` as the named record,
// option object or enumeration exactly as the real exports do (conversion
// errors are thrown the same way) and returns the result as JSON text.
#include <string_view>

#include "kavlo/desktop/exports.hpp"
#include "kavlo/desktop/option_specs.hpp"
#include "kavlo/desktop/record_json.hpp"
#include "kavlo/desktop/record_specs.hpp"

namespace kavlo::desktop {

namespace {

namespace vsr = vantro::session_runtime;

using Echo = std::string (*)(napi_env, napi_value);

template <typename T>
std::string echo_record(napi_env env, napi_value v) {
  return js::to_json(js::Reader<T>::read(env, v)).dump();
}
template <typename T>
std::string echo_options(napi_env env, napi_value v) {
  return js::to_json(js::read_options<T>(env, v)).dump();
}
template <typename T>
std::string echo_lone(napi_env env, napi_value v) {
  return js::to_json(js::read_lone<T>(env, v)).dump();
}

struct EchoEntry {
  std::string_view name;
  Echo echo;
};

constexpr EchoEntry kEchoes[] = {
    {"Start", echo_record<vsr::Start>},
    {"Replay", echo_record<vsr::Replay>},
    {"PluginAudioInput", echo_record<vsr::PluginAudioInput>},
    {"Pause", echo_record<vsr::Pause>},
    {"Resume", echo_record<vsr::Resume>},
    {"Stop", echo_record<vsr::Stop>},
    {"SetAudioInputDevice", echo_record<vsr::SetAudioInputDevice>},
    {"Check", echo_record<vsr::Check>},
    {"DictationConfig", echo_record<vsr::DictationConfig>},
    {"DictationConfigUpdate", echo_record<vsr::DictationConfigUpdate>},
    {"DictationContext", echo_record<vsr::DictationContext>},
    {"DictationTextContext", echo_record<vsr::DictationTextContext>},
    {"DictationTextSelection", echo_record<vsr::DictationTextSelection>},
    {"DictationActionItemContext", echo_record<vsr::DictationActionItemContext>},
    {"DictationActionItem", echo_record<vsr::DictationActionItem>},
    {"UserContext", echo_record<vsr::UserContext>},
    {"MeetingConfig", echo_record<vsr::MeetingConfig>},
    {"MeetingConfigUpdate", echo_record<vsr::MeetingConfigUpdate>},
    {"LabelPeople", echo_record<vsr::LabelPeople>},
    {"ResetMeetingUpload", echo_record<vsr::ResetMeetingUpload>},
    {"PeopleCandidate", echo_record<vsr::PeopleCandidate>},
    {"PeopleLabel", echo_record<vsr::PeopleLabel>},
    {"TranscriptSpeakerCue", echo_record<vsr::TranscriptSpeakerCue>},
    {"RecorderAuthContext", echo_record<vsr::RecorderAuthContext>},
    {"MeetingNotesRequest", echo_record<vsr::MeetingNotesRequest>},
    {"VoiceNoteRequest", echo_record<vsr::VoiceNoteRequest>},
    {"DictationTransformPreviewRequest", echo_record<vsr::DictationTransformPreviewRequest>},
    {"StopReason", echo_record<vsr::StopReason>},
    {"StopWaitFor", echo_record<vsr::StopWaitFor>},
    {"ReplayWorkflowIntent", echo_record<vsr::ReplayWorkflowIntent>},
    {"ResetWorkflowIntent", echo_record<vsr::ResetWorkflowIntent>},
    {"LlmMode", echo_record<vsr::LlmMode>},
    {"DictationMode", echo_record<vsr::DictationMode>},
    {"LocalAsrModel", echo_record<vsr::LocalAsrModel>},
    {"InferenceBackend", echo_record<vsr::InferenceBackend>},
    {"MeetingAnalysisMode", echo_record<vsr::MeetingAnalysisMode>},
    {"DictationContextType", echo_record<vsr::DictationContextType>},
    {"InitializeOptions", echo_options<InitializeOptions>},
    {"PreloadOptions", echo_options<vsr::PreloadOptions>},
    {"BenchmarkModel", echo_lone<vsr::BenchmarkModel>},
};

Napi::Value echo_record_export(const Napi::CallbackInfo& info) {
  auto env = info.Env();
  auto name = js::read_lone<std::string>(env, info[0]);
  for (const auto& e : kEchoes)
    if (e.name == name) return Napi::String::New(env, e.echo(env, info[1]));
  throw js::ConvError(napi_invalid_arg, "no record named " + name);
}

}  // namespace

void register_test_hook_exports(ExportRegistry& r) { r.test_function("__test_echo_record", echo_record_export); }

}  // namespace kavlo::desktop
