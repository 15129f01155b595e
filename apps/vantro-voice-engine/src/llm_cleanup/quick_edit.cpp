/*
 * Runs a voice-driven document edit on the local model and returns the whole edited document.
 * quick_edit_local checks the request and the configuration, builds the prompt, sizes the context
 * window to it and opens the stream, which collect_quick_edit_result then reduces to one string or
 * an error. The context window has to be set after the tokens are counted and before the stream is
 * requested.
 */
#include "vantro/voice_engine/llm_cleanup/quick_edit.hpp"

#include "kavlo/base/log.hpp"
#include "vantro/models/llm/llm_worker.hpp"
#include "vantro/voice_engine/llm_cleanup/cleanup.hpp"
#include "vantro/voice_engine/llm_cleanup/output_sanitizer.hpp"

namespace vantro::voice_engine::llm_cleanup {
namespace {

namespace llm = vantro::models::llm;
constexpr const char* kLogTarget = "vantro_voice_engine::dictation::quick_edit_llm";

// The view points into the optional's string, which must outlive it.
std::string_view or_empty(const std::optional<std::string>& s) { return s ? std::string_view(*s) : std::string_view(); }

}  // namespace

// Rule 5 matters to the code: collect_quick_edit_result returns the model's text as the document,
// with nothing but reasoning, fences and outer whitespace removed.
const std::string_view QUICK_EDIT_SYSTEM_PROMPT =
    "You are an expert document editor assistant. Your task is to help users edit HTML documents based on their "
    "voice instructions.\n"
    "\n"
    "IMPORTANT INSTRUCTIONS:\n"
    "1. Use the current document content and the user's instruction to produce the edited document.\n"
    "2. If there is selected text, focus on editing that selection and do not modify any other part of the document "
    "unless the user explicitly requests otherwise.\n"
    "3. Formatting rules:\n"
    "- Only apply formatting changes when the user explicitly requests style modifications (e.g., \"make this H2\", "
    "\"turn this yellow\", \"bold this\").\n"
    "- In all other cases, preserve existing formatting and style.\n"
    "- Do not alter headings, colors, spacing, or other stylistic attributes unless directly requested.\n"
    "- Always use <mark> tags with the style attribute for specifying the background color of the text.\n"
    "4. Use the same language as the user's instruction.\n"
    "5. Output must be the full edited document only. Do not include explanations, analysis, or additional text.\n"
    "6. If the instruction is unclear or would result in problematic changes, return the original document "
    "unchanged.\n";

// Explains the markers that quick_edit_user_prompt writes as literals. Change both together, or
// the model is told of markers it never sees.
const std::string_view SELECTION_MARKERS_NOTE =
    "Selection markers: <<SELECTION>>...<<END_SELECTION>> wraps the selected text; <<CURSOR>> marks the cursor "
    "position when there is no selection.";

std::string quick_edit_user_prompt(const QuickEditRequest& r) {
  std::string out;
  // Puts a newline between entries but none before the first. An entry that itself starts with a
  // newline therefore gets a blank line above it.
  auto line = [&](std::string_view s) {
    if (!out.empty()) out.push_back('\n');
    out += s;
  };
  if (r.user_context && r.user_context->user_name) line("User name: " + *r.user_context->user_name);
  if (r.user_context && r.user_context->timezone) line("User's timezone: " + *r.user_context->timezone);
  line("CURRENT TASK:");
  if (r.context.is_editing_wiki && r.context.wiki_person_name)
    line("User is editing wiki on " + *r.context.wiki_person_name);
  line("User instruction: " + r.instruction);
  // Takes the place of an absent text context, so the document heading is still written, with
  // nothing under it. It must live as long as the reference below.
  const QuickEditTextContext empty_text;
  const QuickEditTextContext& text = r.context.text ? *r.context.text : empty_text;
  line("\nCurrent document content:\n" + text.current_value);
  if (text.selection) {
    // Views into the request, valid for the whole call.
    std::string_view s = or_empty(text.selection->selected_text), b = or_empty(text.selection->before_cursor),
                     a = or_empty(text.selection->after_cursor);
    const bool cursor_context = !is_blank(b) || !is_blank(a);
    std::optional<std::string> marked;
    // With nothing around the selection, markers would add no information, so it is quoted
    // plainly.
    if (!is_blank(s) && !cursor_context) {
      line("\nCurrently selected text:\n" + std::string(s));
    } else if (!is_blank(s)) {
      // For example, "Hi " before, "Bob" selected and "!" after give "Hi
      // <<SELECTION>>Bob<<END_SELECTION>>!".
      marked = std::string(b) + "<<SELECTION>>" + std::string(s) + "<<END_SELECTION>>" + std::string(a);
    } else if (cursor_context) {
      // Reached when the selection is absent or only whitespace. If the surroundings are blank
      // too, no selection section is written.
      marked = std::string(b) + "<<CURSOR>>" + std::string(a);
    }
    if (marked) line("\n" + std::string(SELECTION_MARKERS_NOTE) + "\nSelection context:\n" + *marked);
  }
  line("\nPlease output the full edited document only.");
  return out;
}

// Reads until a usable final, an error or the end of the stream. Each non-empty partial replaces
// the one kept before, so the latest one is the fallback.
kavlo::Result<std::string> collect_quick_edit_result(llm::LlmEventReceiver& stream) {
  std::optional<std::string> kept;
  while (auto ev = stream.recv()) {
    if (auto* p = std::get_if<llm::LlmPartial>(&*ev)) {
      std::string_view t = trim_unicode_whitespace(sanitize_llm_output(p->text));
      // Copied, because t points into the event, which the next recv replaces.
      if (!t.empty()) kept = std::string(t);
    } else if (auto* f = std::get_if<llm::LlmFinal>(&*ev)) {
      std::string_view t = trim_unicode_whitespace(sanitize_llm_output(f->text));
      if (!t.empty()) {
        KLOG_INFO(kLogTarget, "Local quick edit result", {{"result_len", t.size()}});
        KLOG_DEBUG(kLogTarget, "Local quick edit result text", {{"result", t}});
        return std::string(t);
      }
      // A final that sanitizes to nothing does not discard the partial text: the code after the
      // loop returns it if there is any.
      break;
    } else if (auto* e = std::get_if<llm::LlmError>(&*ev)) {
      KLOG_WARN(kLogTarget, "Local quick edit failed", {{"error", e->message}});
      // An error wins over partials already received, so a half-finished document is not returned
      // as a result.
      return kavlo::fail(std::move(e->message));
    }
  }
  if (!kept) return kavlo::fail("Local quick edit did not return output");
  KLOG_INFO(kLogTarget, "Local quick edit result", {{"result_len", kept->size()}});
  KLOG_DEBUG(kLogTarget, "Local quick edit result text", {{"result", *kept}});
  return std::move(*kept);
}

// The request is checked first, then the model, so an unsupported context fails before any
// configuration is read or tokens are counted.
kavlo::Result<std::string> quick_edit_local(const QuickEditRequest& request) {
  if (request.context.action_item) return kavlo::fail("Local quick edit is only supported for text context");
  if (!request.context.text) return kavlo::fail("Local quick edit requires text context in dictation config");
  auto config = vantro::models::resolve_local_llm_config();
  if (!config)
    return kavlo::fail(
        kavlo::Error("Local LLM is not configured for quick edit (missing model path)").caused_by(config.error()));
  if (!model_path_readable(config->model_path))
    return kavlo::failf("Local LLM model path does not exist: {}", config->model_path);

  // Built once, so the prompt that is counted is exactly the one that is sent.
  const std::string user = quick_edit_user_prompt(request);
  auto tokens = llm::llm_count_chat_prompt_tokens(*config, QUICK_EDIT_SYSTEM_PROMPT, user);
  if (!tokens)
    return kavlo::fail(kavlo::Error("Failed to count quick edit prompt tokens").caused_by(tokens.error()));
  // Takes both the prompt's size and the reply limit, since prompt and answer share the window. A
  // failure here is passed on unchanged.
  auto n_ctx = llm::adaptive_context_size(*tokens, config->max_tokens);
  if (!n_ctx) return kavlo::fail(std::move(n_ctx.error()));
  config->n_ctx = *n_ctx;
  // The document and the instruction are the user's text: only their sizes
  // go out above debug level.
  KLOG_INFO(kLogTarget, "Local quick edit request",
            {{"model", config->model_path},
             {"prompt_tokens", *tokens},
             {"max_tokens", config->max_tokens},
             {"n_ctx", config->n_ctx},
             {"system_prompt_len", QUICK_EDIT_SYSTEM_PROMPT.size()},
             {"user_prompt_len", user.size()}});
  KLOG_DEBUG(kLogTarget, "Local quick edit request prompts",
             {{"system_prompt", QUICK_EDIT_SYSTEM_PROMPT}, {"user_prompt", user}});
  auto stream = llm::llm_chat_stream_request(*config, QUICK_EDIT_SYSTEM_PROMPT, user, false);
  if (!stream) return kavlo::failf("Local LLM quick edit unavailable: {}", stream.error().display());
  return collect_quick_edit_result(*stream);
}

}  // namespace vantro::voice_engine::llm_cleanup
