// Meeting configuration, people and account records as the front end sends
// them. An absent optional value stays distinct from an empty text or list.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vantro/session_runtime/records/enums.hpp"
#include "vantro/voice_engine/records/meeting.hpp"

namespace vantro::session_runtime {

// The application user on whose behalf a session or a backend call runs.
struct RecorderAuthContext {
  std::string app_user_id;
  bool operator==(const RecorderAuthContext&) const = default;
};

// People, speaker cues and the meeting engine's settings are the voice
// engine's records (voice_engine/records/meeting.hpp).
using voice_engine::MeetingEngineSettings;
using voice_engine::PeopleCandidate;
using voice_engine::TranscriptSpeakerCue;

// Labels transcript speaker `speaker_id` as person `people_id`.
struct PeopleLabel {
  std::string people_id;
  std::string speaker_id;
  bool operator==(const PeopleLabel&) const = default;
};

struct MeetingConfig {
  std::optional<std::string> user_people_id;
  std::optional<std::vector<PeopleCandidate>> people;
  std::optional<std::vector<PeopleCandidate>> user_people;
  std::optional<std::vector<std::string>> languages;
  std::optional<std::vector<std::string>> hot_words;
  std::optional<std::string> llm_prompt;
  std::optional<InferenceBackend> inference_backend;
  bool operator==(const MeetingConfig&) const = default;
};

// The meeting engine's settings from a meeting's configuration.
inline MeetingEngineSettings meeting_engine_settings(const MeetingConfig& c) {
  return {c.languages, c.hot_words, c.llm_prompt, c.user_people_id, c.people, c.user_people};
}

// Change sent to a running meeting session.
struct MeetingConfigUpdate {
  std::string session_id;
  std::optional<std::vector<PeopleCandidate>> people;
  std::optional<std::vector<TranscriptSpeakerCue>> speaker_cues;
  bool operator==(const MeetingConfigUpdate&) const = default;
};

struct LabelPeople {
  std::string session_id;
  RecorderAuthContext auth_context;
  std::vector<PeopleLabel> labels;
  bool operator==(const LabelPeople&) const = default;
};

struct ResetMeetingUpload {
  std::string session_id;
  ResetWorkflowIntent workflow_intent = ResetWorkflowIntent::ManualDeleteBeforeRegenerate;
  RecorderAuthContext auth_context;
  bool operator==(const ResetMeetingUpload&) const = default;
};

}  // namespace vantro::session_runtime
