// How each request record is read from JS: its name (for "struct <Name>"
// messages), its fields in declaration order (also the positional order),
// each field's snake_case key and requirement class. See js_convert.hpp.
#pragma once

#include <tuple>

#include "kavlo/desktop/js_convert.hpp"
#include "vantro/session_runtime/records/records.hpp"

namespace kavlo::desktop::js {

namespace vsr = vantro::session_runtime;

// --- meeting and people -----------------------------------------------------

template <>
struct RecordSpec<vsr::RecorderAuthContext> {
  using R = vsr::RecorderAuthContext;
  static constexpr std::string_view name = "RecorderAuthContext";
  static constexpr auto fields = std::make_tuple(
      req("app_user_id", &R::app_user_id));
};

template <>
struct RecordSpec<vsr::PeopleCandidate> {
  using R = vsr::PeopleCandidate;
  static constexpr std::string_view name = "PeopleCandidate";
  static constexpr auto fields = std::make_tuple(
      req("name", &R::name),
      req("uuid", &R::uuid));
};

template <>
struct RecordSpec<vsr::PeopleLabel> {
  using R = vsr::PeopleLabel;
  static constexpr std::string_view name = "PeopleLabel";
  static constexpr auto fields = std::make_tuple(
      req("people_id", &R::people_id),
      req("speaker_id", &R::speaker_id));
};

template <>
struct RecordSpec<vsr::TranscriptSpeakerCue> {
  using R = vsr::TranscriptSpeakerCue;
  static constexpr std::string_view name = "TranscriptSpeakerCue";
  static constexpr auto fields = std::make_tuple(
      req("uuid", &R::uuid),
      req("timestamps", &R::timestamps));
};

template <>
struct RecordSpec<vsr::MeetingConfig> {
  using R = vsr::MeetingConfig;
  static constexpr std::string_view name = "MeetingConfig";
  static constexpr auto fields = std::make_tuple(
      opt("user_people_id", &R::user_people_id),
      opt_tail("people", &R::people),
      opt_tail("user_people", &R::user_people),
      opt_tail("languages", &R::languages),
      opt_tail("hot_words", &R::hot_words),
      opt_tail("llm_prompt", &R::llm_prompt),
      opt_tail("inference_backend", &R::inference_backend));
};

template <>
struct RecordSpec<vsr::MeetingConfigUpdate> {
  using R = vsr::MeetingConfigUpdate;
  static constexpr std::string_view name = "MeetingConfigUpdate";
  static constexpr auto fields = std::make_tuple(
      req("session_id", &R::session_id),
      opt_tail("people", &R::people),
      opt_tail("speaker_cues", &R::speaker_cues));
};

template <>
struct RecordSpec<vsr::LabelPeople> {
  using R = vsr::LabelPeople;
  static constexpr std::string_view name = "LabelPeople";
  static constexpr auto fields = std::make_tuple(
      req("session_id", &R::session_id),
      req("auth_context", &R::auth_context),
      req("labels", &R::labels));
};

template <>
struct RecordSpec<vsr::ResetMeetingUpload> {
  using R = vsr::ResetMeetingUpload;
  static constexpr std::string_view name = "ResetMeetingUpload";
  static constexpr auto fields = std::make_tuple(
      req("session_id", &R::session_id),
      req("workflow_intent", &R::workflow_intent),
      req("auth_context", &R::auth_context));
};

// --- dictation ----------------------------------------------------------------

template <>
struct RecordSpec<vsr::DictationTextSelection> {
  using R = vsr::DictationTextSelection;
  static constexpr std::string_view name = "DictationTextSelection";
  static constexpr auto fields = std::make_tuple(
      opt_tail("selected_text", &R::selected_text),
      opt_tail("before_cursor", &R::before_cursor),
      opt_tail("after_cursor", &R::after_cursor));
};

template <>
struct RecordSpec<vsr::DictationTextContext> {
  using R = vsr::DictationTextContext;
  static constexpr std::string_view name = "DictationTextContext";
  static constexpr auto fields = std::make_tuple(
      req("current_value", &R::current_value),
      opt_tail("selection", &R::selection));
};

template <>
struct RecordSpec<vsr::DictationActionItem> {
  using R = vsr::DictationActionItem;
  static constexpr std::string_view name = "DictationActionItem";
  static constexpr auto fields = std::make_tuple(
      req("title", &R::title),
      opt_tail("note", &R::note),
      opt_tail("deadline", &R::deadline),
      opt_tail("status", &R::status),
      opt_tail("owner", &R::owner),
      opt_tail("related_people", &R::related_people));
};

template <>
struct RecordSpec<vsr::DictationActionItemContext> {
  using R = vsr::DictationActionItemContext;
  static constexpr std::string_view name = "DictationActionItemContext";
  static constexpr auto fields = std::make_tuple(
      req("current_value", &R::current_value));
};

template <>
struct RecordSpec<vsr::DictationContext> {
  using R = vsr::DictationContext;
  static constexpr std::string_view name = "DictationContext";
  static constexpr auto fields = std::make_tuple(
      req("type", &R::type),
      opt_tail("text", &R::text),
      opt_tail("action_item", &R::action_item),
      opt_tail("is_editing_wiki", &R::is_editing_wiki),
      opt_tail("wiki_person_name", &R::wiki_person_name),
      opt_tail("version", &R::version));
};

template <>
struct RecordSpec<vsr::UserContext> {
  using R = vsr::UserContext;
  static constexpr std::string_view name = "UserContext";
  static constexpr auto fields = std::make_tuple(
      opt_tail("user_name", &R::user_name),
      opt_tail("local_date", &R::local_date),
      opt_tail("local_time", &R::local_time),
      opt_tail("timezone", &R::timezone));
};

template <>
struct RecordSpec<vsr::DictationConfig> {
  using R = vsr::DictationConfig;
  static constexpr std::string_view name = "DictationConfig";
  static constexpr auto fields = std::make_tuple(
      opt("grpc_url", &R::grpc_url),
      opt("languages", &R::languages),
      opt("hot_words", &R::hot_words),
      opt("hot_words_boosting_alpha", &R::hot_words_boosting_alpha),
      opt("hot_words_context_score", &R::hot_words_context_score),
      opt("hot_words_depth_scaling", &R::hot_words_depth_scaling),
      opt("mode", &R::mode),
      opt("context", &R::context),
      opt("user_context", &R::user_context),
      opt_tail("capture_focused_text_at_start", &R::capture_focused_text_at_start),
      opt_tail("focused_hotword_pool", &R::focused_hotword_pool),
      opt("audio_input_wav", &R::audio_input_wav),
      opt("checkpoint", &R::checkpoint),
      dflt("enable_resumption", &R::enable_resumption),
      opt("inference_backend", &R::inference_backend),
      opt("local_model", &R::local_model),
      opt_tail("streaming", &R::streaming),
      opt_tail("llm_prompt", &R::llm_prompt),
      opt_tail("llm_user_prompt", &R::llm_user_prompt),
      opt_tail("llm_prompt_revision", &R::llm_prompt_revision));
};

template <>
struct RecordSpec<vsr::DictationConfigUpdate> {
  using R = vsr::DictationConfigUpdate;
  static constexpr std::string_view name = "DictationConfigUpdate";
  static constexpr auto fields = std::make_tuple(
      req("session_id", &R::session_id),
      opt_tail("llm_mode", &R::llm_mode),
      opt_tail("llm_system_prompt", &R::llm_system_prompt),
      opt_tail("llm_user_prompt", &R::llm_user_prompt),
      opt_tail("llm_prompt_revision", &R::llm_prompt_revision));
};

// --- sessions -------------------------------------------------------------

template <>
struct RecordSpec<vsr::PluginAudioInput> {
  using R = vsr::PluginAudioInput;
  static constexpr std::string_view name = "PluginAudioInput";
  static constexpr auto fields = std::make_tuple(
      req("port", &R::port),
      req("token", &R::token),
      req("sample_rate", &R::sample_rate));
};

template <>
struct RecordSpec<vsr::Start> {
  using R = vsr::Start;
  static constexpr std::string_view name = "Start";
  static constexpr auto fields = std::make_tuple(
      req("session_id", &R::session_id),
      req("auth_context", &R::auth_context),
      opt("dictation_config", &R::dictation_config),
      opt("meeting_config", &R::meeting_config),
      opt("audio_output", &R::audio_output),
      opt("checkpoint", &R::checkpoint),
      opt("enable_meeting_analysis", &R::enable_meeting_analysis),
      opt_tail("meeting_analysis_mode", &R::meeting_analysis_mode),
      req("num_bands", &R::num_bands),
      req("otel_carrier", &R::otel_carrier),
      opt_tail("audio_input_device_name", &R::audio_input_device_name),
      opt_tail("plugin_audio_input", &R::plugin_audio_input));
};

template <>
struct RecordSpec<vsr::Replay> {
  using R = vsr::Replay;
  static constexpr std::string_view name = "Replay";
  static constexpr auto fields = std::make_tuple(
      req("session_id", &R::session_id),
      req("auth_context", &R::auth_context),
      req("workflow_intent", &R::workflow_intent),
      req("checkpoint", &R::checkpoint),
      req("num_bands", &R::num_bands),
      opt("meeting_config", &R::meeting_config),
      opt("dictation_config", &R::dictation_config),
      opt("audio_output", &R::audio_output),
      opt("rate_limit_hz", &R::rate_limit_hz),
      req("otel_carrier", &R::otel_carrier));
};

template <>
struct RecordSpec<vsr::Pause> {
  using R = vsr::Pause;
  static constexpr std::string_view name = "Pause";
  static constexpr auto fields = std::make_tuple(
      req("session_id", &R::session_id));
};

template <>
struct RecordSpec<vsr::Resume> {
  using R = vsr::Resume;
  static constexpr std::string_view name = "Resume";
  static constexpr auto fields = std::make_tuple(
      req("session_id", &R::session_id));
};

template <>
struct RecordSpec<vsr::Stop> {
  using R = vsr::Stop;
  static constexpr std::string_view name = "Stop";
  static constexpr auto fields = std::make_tuple(
      req("session_id", &R::session_id),
      req("reason", &R::reason),
      opt_tail("wait_for", &R::wait_for));
};

template <>
struct RecordSpec<vsr::SetAudioInputDevice> {
  using R = vsr::SetAudioInputDevice;
  static constexpr std::string_view name = "SetAudioInputDevice";
  static constexpr auto fields = std::make_tuple(
      req("session_id", &R::session_id),
      opt_tail("audio_input_device_name", &R::audio_input_device_name));
};

template <>
struct RecordSpec<vsr::Check> {
  using R = vsr::Check;
  static constexpr std::string_view name = "Check";
  static constexpr auto fields = std::make_tuple(
      req("session_id", &R::session_id),
      req("request_microphone_permission", &R::request_microphone_permission),
      req("request_screenshot_permission", &R::request_screenshot_permission),
      req("request_system_audio_permission", &R::request_system_audio_permission),
      req("request_accessibility_permission", &R::request_accessibility_permission));
};

// --- notes and transforms ----------------------------------------------------

template <>
struct RecordSpec<vsr::MeetingNotesRequest> {
  using R = vsr::MeetingNotesRequest;
  static constexpr std::string_view name = "MeetingNotesRequest";
  static constexpr auto fields = std::make_tuple(
      req("transcript", &R::transcript),
      opt_tail("template", &R::template_),
      opt_tail("additional_instructions", &R::additional_instructions),
      opt_tail("language", &R::language));
};

template <>
struct RecordSpec<vsr::VoiceNoteRequest> {
  using R = vsr::VoiceNoteRequest;
  static constexpr std::string_view name = "VoiceNoteRequest";
  static constexpr auto fields = std::make_tuple(
      req("transcript", &R::transcript),
      opt_tail("template", &R::template_),
      opt_tail("language", &R::language));
};

template <>
struct RecordSpec<vsr::DictationTransformPreviewRequest> {
  using R = vsr::DictationTransformPreviewRequest;
  static constexpr std::string_view name = "DictationTransformPreviewRequest";
  static constexpr auto fields = std::make_tuple(
      req("transcript", &R::transcript),
      opt_tail("llm_system_prompt", &R::llm_system_prompt),
      opt_tail("llm_user_prompt", &R::llm_user_prompt),
      opt_tail("llm_mode", &R::llm_mode));
};

}  // namespace kavlo::desktop::js
