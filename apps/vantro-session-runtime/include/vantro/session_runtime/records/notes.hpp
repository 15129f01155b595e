// Requests of the notes streams and of the dictation transform preview.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vantro/session_runtime/records/enums.hpp"

namespace vantro::session_runtime {

struct MeetingNotesRequest {
  std::string transcript;
  std::optional<std::string> template_;  // JS key "template"
  std::optional<std::string> additional_instructions;
  std::optional<std::string> language;
  bool operator==(const MeetingNotesRequest&) const = default;
};

struct VoiceNoteRequest {
  std::string transcript;
  std::optional<std::string> template_;  // JS key "template"
  std::optional<std::string> language;
  bool operator==(const VoiceNoteRequest&) const = default;
};

struct DictationTransformPreviewRequest {
  std::string transcript;
  std::optional<std::string> llm_system_prompt;
  std::optional<std::string> llm_user_prompt;
  std::optional<LlmMode> llm_mode;
  bool operator==(const DictationTransformPreviewRequest&) const = default;
};

// Argument of warm_up_models: models warmed in the given order (duplicates
// allowed) and the languages passed on to them. Absent lists are empty.
struct PreloadOptions {
  std::vector<PreloadModel> models;
  std::vector<std::string> languages;
  bool operator==(const PreloadOptions&) const = default;
};

}  // namespace vantro::session_runtime
