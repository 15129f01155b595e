// Quick edit: the dictated text is an instruction, and the local LLM
// rewrites the focused editor's HTML document (optionally around a selection
// or the cursor) and returns the whole edited document. Local LLM only.
//
//   auto doc = quick_edit_local(request);   // blocks until the stream ends
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kavlo/base/error.hpp"
#include "vantro/models/llm/llm_stream_event.hpp"

namespace vantro::voice_engine::llm_cleanup {

struct QuickEditSelection {
  std::optional<std::string> selected_text;
  std::optional<std::string> before_cursor;
  std::optional<std::string> after_cursor;
};

struct QuickEditTextContext {
  std::string current_value;  // the document, HTML
  std::optional<QuickEditSelection> selection;
};

struct QuickEditContext {
  bool action_item = false;  // an action-item context cannot be edited here
  std::optional<QuickEditTextContext> text;
  bool is_editing_wiki = false;
  std::optional<std::string> wiki_person_name;
};

struct QuickEditUserContext {
  std::optional<std::string> user_name;
  std::optional<std::string> timezone;
};

struct QuickEditRequest {
  QuickEditContext context;
  std::string instruction;
  std::optional<QuickEditUserContext> user_context;
};

extern const std::string_view QUICK_EDIT_SYSTEM_PROMPT;
extern const std::string_view SELECTION_MARKERS_NOTE;

// The user prompt of a request with a text context.
std::string quick_edit_user_prompt(const QuickEditRequest& request);

// The edited document, or an error whose message says why there is none.
kavlo::Result<std::string> quick_edit_local(const QuickEditRequest& request);

// Reads a quick-edit chat stream to its end: the sanitized final text, the
// last non-empty partial when the final one is empty or missing, or an error.
kavlo::Result<std::string> collect_quick_edit_result(vantro::models::llm::LlmEventReceiver& stream);

}  // namespace vantro::voice_engine::llm_cleanup
