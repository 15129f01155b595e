// Dictation configuration and context records as the front end sends them.
// Texts are kept exactly as given; an absent optional value stays distinct
// from an empty text or list. What an absent value means is decided by the
// dictation engine, not here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vantro/session_runtime/records/enums.hpp"

namespace vantro::session_runtime {

// Selection and cursor within the focused field's content.
struct DictationTextSelection {
  std::optional<std::string> selected_text;
  std::optional<std::string> before_cursor;
  std::optional<std::string> after_cursor;
  bool operator==(const DictationTextSelection&) const = default;
};

struct DictationTextContext {
  std::string current_value;  // whole content of the focused field
  std::optional<DictationTextSelection> selection;
  bool operator==(const DictationTextContext&) const = default;
};

struct DictationActionItem {
  std::string title;
  std::optional<std::string> note;
  std::optional<std::string> deadline;  // free text
  std::optional<std::string> status;    // free text
  std::optional<std::string> owner;
  std::optional<std::vector<std::string>> related_people;
  bool operator==(const DictationActionItem&) const = default;
};

struct DictationActionItemContext {
  DictationActionItem current_value;
  bool operator==(const DictationActionItemContext&) const = default;
};

// What the user is editing. `type` does not force the matching sub-record.
struct DictationContext {
  DictationContextType type = DictationContextType::Text;
  std::optional<DictationTextContext> text;
  std::optional<DictationActionItemContext> action_item;
  std::optional<bool> is_editing_wiki;
  std::optional<std::string> wiki_person_name;
  std::optional<int64_t> version;
  bool operator==(const DictationContext&) const = default;
};

struct UserContext {
  std::optional<std::string> user_name;
  std::optional<std::string> local_date;
  std::optional<std::string> local_time;
  std::optional<std::string> timezone;
  bool operator==(const UserContext&) const = default;
};

struct DictationConfig {
  std::optional<std::string> grpc_url;
  std::optional<std::vector<std::string>> languages;
  std::optional<std::vector<std::string>> hot_words;
  std::optional<float> hot_words_boosting_alpha;
  std::optional<float> hot_words_context_score;
  std::optional<float> hot_words_depth_scaling;
  std::optional<DictationMode> mode;
  std::optional<DictationContext> context;
  std::optional<UserContext> user_context;
  std::optional<bool> capture_focused_text_at_start;
  std::optional<std::vector<std::string>> focused_hotword_pool;
  std::optional<std::string> audio_input_wav;  // dictate from this WAV file instead of live capture
  std::optional<std::string> checkpoint;
  bool enable_resumption = false;
  std::optional<InferenceBackend> inference_backend;
  std::optional<LocalAsrModel> local_model;
  std::optional<bool> streaming;
  std::optional<std::string> llm_prompt;
  std::optional<std::string> llm_user_prompt;
  std::optional<std::string> llm_prompt_revision;
  // NaN in a float field compares unequal, as floats do.
  bool operator==(const DictationConfig&) const = default;
};

// Changes the LLM post-processing of a running dictation session.
struct DictationConfigUpdate {
  std::string session_id;
  std::optional<LlmMode> llm_mode;
  std::optional<std::string> llm_system_prompt;
  std::optional<std::string> llm_user_prompt;
  std::optional<std::string> llm_prompt_revision;
  bool operator==(const DictationConfigUpdate&) const = default;
};

}  // namespace vantro::session_runtime
