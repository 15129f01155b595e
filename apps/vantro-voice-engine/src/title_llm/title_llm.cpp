/*
 * Asks the local model for titles and fits long transcripts into its context window. A title is a
 * single blocking request on the start of the text. A long transcript is split into token chunks:
 * every chunk but the last is folded into a running summary, one request after another, and the
 * last is kept word for word. The notes prompt is then built from that summary and the last chunk,
 * each cut from the front to the tokens still free. The functions keep no state between calls and
 * report failure as an empty optional.
 */
#include "vantro/voice_engine/title_llm/title_llm.hpp"

#include <chrono>

#include "kavlo/base/log.hpp"
#include "kavlo/base/utf8.hpp"
#include "vantro/models/llm/llm_worker.hpp"
#include "vantro/voice_engine/llm_cleanup/cleanup.hpp"
#include "vantro/voice_engine/title_llm/notes_prompts.hpp"

namespace vantro::voice_engine::title_llm {
namespace {

namespace llm = vantro::models::llm;
using llm_cleanup::language_display_name;
constexpr const char* kLogTarget = "vantro_voice_engine::title_llm";

// The longest prefix of at most `max` bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  // s[end] is the first byte to be dropped. While it is a continuation byte (10xxxxxx) the cut
  // lies inside a character, so it moves back. For "é" (C3 A9) and max 1, s[1] is A9, so end
  // becomes 0 and the result is empty.
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// Removes one matching pair of quotes and trims on both sides of that step, so a quoted " Plan "
// gives Plan. The size check keeps a lone quote mark from being taken as both ends of a pair.
std::string strip_quotes(std::string_view s) {
  s = kavlo::trim_unicode_space(s);
  if (s.size() >= 2 && ((s.front() == '"' && s.back() == '"') || (s.front() == '\'' && s.back() == '\'')))
    s = s.substr(1, s.size() - 2);
  return std::string(kavlo::trim_unicode_space(s));
}

// A failed count reads as 0, so callers then subtract nothing from their budget for that prompt.
uint64_t count_or_zero(const LocalLlmConfig& config, std::string_view system, std::string_view user) {
  auto n = llm::llm_count_chat_prompt_tokens(config, system, user);
  return n ? *n : 0;
}

}  // namespace

// Tokens left for the prompt once the generation limit and a margin of 256 are set aside. Both
// steps compare before subtracting, because the values are unsigned and would wrap to a huge
// budget: 4096 - 4096 gives 0, and 4300 - 4096 = 204 gives 0 too.
uint32_t available_ctx(const LocalLlmConfig& config) {
  uint32_t room = config.n_ctx > config.max_tokens ? config.n_ctx - config.max_tokens : 0;
  return room > 256 ? room - 256 : 0;
}

// Returns nothing for blank text, a failed request or an answer that is empty once its quotes are
// stripped. Callers can therefore treat a title as optional.
std::optional<std::string> title_prompt(std::string_view text, const std::optional<std::string>& language,
                                        LocalLlmConfig config) {
  std::string_view trimmed = kavlo::trim_unicode_space(text);
  if (trimmed.empty()) return std::nullopt;
  // At most 4000 bytes of the text are sent, cut on a character boundary so that the prompt stays
  // valid UTF-8.
  std::string user = "Text:\n" + std::string(utf8_prefix(trimmed, 4000));
  if (language)
    user += "\n\nIMPORTANT: Write the title in " + language_display_name(*language) +
            ", matching the primary language of the source text.";
  auto start = std::chrono::steady_clock::now();
  auto out = llm_cleanup::llm_blocking_cleanup(config, TITLE_SYSTEM_PROMPT, user, true);
  if (!out) return std::nullopt;
  std::string title = strip_quotes(*out);
  if (title.empty()) {
    KLOG_WARN(kLogTarget, "Title generation: model returned empty title");
    return std::nullopt;
  }
  // Only the size of the title is logged, not its words. The size is in bytes, so "é" counts as 2.
  KLOG_INFO(kLogTarget, "Title generation: produced title",
            {{"title_chars", title.size()}, {"elapsed_ms", llm_cleanup::elapsed_ms_since(start)}});
  return title;
}

// An absent summary drops its section, but an empty string would still print empty tags, so
// callers pass nullopt for the first chunk.
std::string rolling_summary_prompt(const std::optional<std::string>& summary, std::string_view chunk,
                                   const std::optional<std::string>& language) {
  std::string out;
  if (summary) {
    out += "Current summary (most recent version):\n<summary>\n";
    out += kavlo::trim_unicode_space(*summary);
    out += "\n</summary>\n\n";
  }
  out += "New transcript chunk:\n<transcript>\n";
  out += kavlo::trim_unicode_space(chunk);
  out +=
      "\n</transcript>\n\nUpdate the summary by integrating the new chunk. Keep the same language as the transcript. "
      "Output only the updated plain-text summary.";
  if (language) {
    std::string name = language_display_name(*language);
    out += "\n\nIMPORTANT: The transcript language is " + name + ". You MUST write the summary in " + name + ".";
  }
  return out;
}

// Measures the fixed cost of a summary request by counting the prompt with an empty chunk, no
// summary and no language line. If the count fails, a constant stands in so that the run can go
// on.
uint64_t rolling_summary_request(const LocalLlmConfig& config, std::string_view system_prompt) {
  auto n = llm::llm_count_chat_prompt_tokens(config, system_prompt, rolling_summary_prompt(std::nullopt, "", std::nullopt));
  return n ? *n : kDefaultSummaryOverhead;
}

// Cuts the running summary so that it, one full chunk and the fixed overhead fit together. An
// empty string means go on without a summary; nullopt means the cut itself failed, and the caller
// gives up.
std::optional<std::string> truncate_rolling_summary(const LocalLlmConfig& config, const std::string& summary,
                                                    uint64_t overhead) {
  if (summary.empty()) return std::string();
  uint64_t avail = available_ctx(config);
  uint64_t room = avail > kRollingChunkTokens ? avail - kRollingChunkTokens : 0;
  // Also catches room == 0, so the subtraction below gives at least 1. If a chunk were 4000
  // tokens, 28416 available and an overhead of 500 would leave 23916 for the summary.
  if (overhead >= room) {
    KLOG_WARN(kLogTarget, "Rolling summary budget is zero; clearing accumulated summary",
              {{"chunk_tokens", kRollingChunkTokens}, {"overhead_tokens", overhead}});
    return std::string();
  }
  uint64_t budget = room - overhead;
  // The end of the summary is kept and its beginning is lost.
  auto kept = llm::llm_keep_last_tokens(config, summary, budget);
  if (!kept) {
    KLOG_WARN(kLogTarget, "Failed to truncate rolling summary for budget", {{"error", kept.error().display()}});
    return std::nullopt;
  }
  if (kept->size() < summary.size())
    KLOG_INFO(kLogTarget, "Truncated rolling summary to fit context budget",
              {{"original_chars", summary.size()}, {"trimmed_chars", kept->size()}, {"budget_tokens", budget}});
  return std::move(*kept);
}

std::optional<std::string> build_rolling_notes_prompt(const LocalLlmConfig& config, std::string_view transcript,
                                                      uint32_t available, std::string_view notes_system_prompt,
                                                      std::string_view summary_system_prompt,
                                                      const FinalPromptBuilder& final_prompt,
                                                      const std::optional<std::string>& language,
                                                      const ProgressReporter& progress, bool detailed_logs) {
  std::string_view trimmed = kavlo::trim_unicode_space(transcript);
  if (trimmed.empty()) return std::nullopt;
  auto chunks = llm::llm_split_text_by_tokens(config, trimmed);
  if (!chunks) {
    KLOG_WARN(kLogTarget, "Failed to split transcript into token chunks", {{"error", chunks.error().display()}});
    return std::nullopt;
  }
  // Guards chunks->back() further down, which is undefined on an empty list.
  if (chunks->empty()) return std::nullopt;
  if (detailed_logs)
    KLOG_INFO(kLogTarget, "Rolling summary: split transcript into chunks",
              {{"total_chunks", chunks->size()},
               {"chunk_token_budget", kRollingChunkTokens},
               {"transcript_chars", trimmed.size()}});
  std::string summary;
  size_t n = chunks->size();
  if (n >= 2) {
    // Counted once before the loop, since the system prompt and the fixed text do not change
    // between chunks.
    uint64_t overhead = rolling_summary_request(config, summary_system_prompt);
    // Stops before the last chunk, which goes into the notes prompt as it is. A single chunk skips
    // this block, makes no summary request and reports no progress.
    for (size_t i = 0; i + 1 < n; ++i) {
      // Reported before the work on a chunk: 4 chunks give 0, 1/3 and 2/3, and the 1.0 follows
      // after the loop.
      if (progress) progress(static_cast<double>(i) / static_cast<double>(n - 1));
      // Has to run before each request, because the summary returned for the previous chunk may
      // have outgrown the budget.
      auto cut = truncate_rolling_summary(config, summary, overhead);
      if (!cut) return std::nullopt;
      summary = std::move(*cut);
      std::string prompt =
          rolling_summary_prompt(summary.empty() ? std::nullopt : std::optional(summary), (*chunks)[i], language);
      if (detailed_logs)
        KLOG_INFO(kLogTarget, "Rolling summary: processing chunk",
                  {{"chunk_idx", i}, {"chunk_chars", (*chunks)[i].size()}, {"prev_summary_chars", summary.size()}});
      auto next = llm_cleanup::llm_blocking_cleanup(config, summary_system_prompt, prompt, false);
      // One failed chunk ends the whole build, as a summary without it would silently lose part of
      // the transcript.
      if (!next) return std::nullopt;
      summary = std::move(*next);
      if (detailed_logs)
        KLOG_INFO(kLogTarget, "Rolling summary: chunk summarized", {{"chunk_idx", i}, {"summary_chars", summary.size()}});
    }
    if (progress) progress(1.0);
  }
  std::string recent = chunks->back();
  // The cost of the notes prompt with both parts empty. If that alone fills the budget, the
  // summary is dropped.
  uint64_t overhead = count_or_zero(config, notes_system_prompt, final_prompt("", ""));
  if (overhead >= available) {
    KLOG_WARN(kLogTarget, "Rolling summary overhead exceeds context budget; dropping summary",
              {{"overhead_tokens", overhead}, {"available_ctx", available}});
    summary.clear();
  } else if (!summary.empty()) {
    // A failed cut is only logged here, and the summary goes on at full length.
    auto kept = llm::llm_keep_last_tokens(config, summary, available - overhead);
    if (kept)
      summary = std::move(*kept);
    else
      KLOG_WARN(kLogTarget, "Failed to truncate rolling summary", {{"error", kept.error().display()}});
  }
  if (detailed_logs)
    KLOG_INFO(kLogTarget, "Rolling summary: final state before note generation",
              {{"final_summary_chars", summary.size()}, {"recent_transcript_chars", recent.size()}});
  // Counted again with the trimmed summary in place. The summary is served first and the recent
  // text gets the rest: 10000 available and 7000 used leave its last 3000 tokens.
  uint64_t with_summary = count_or_zero(config, notes_system_prompt, final_prompt(summary, ""));
  if (available > with_summary) {
    auto kept = llm::llm_keep_last_tokens(config, recent, available - with_summary);
    if (kept)
      recent = std::move(*kept);
    else
      KLOG_WARN(kLogTarget, "Failed to truncate recent transcript chunk", {{"error", kept.error().display()}});
  } else {
    // With an available budget of 0 both parts end up empty, and the result is the bare frame of
    // the prompt.
    recent.clear();
  }
  return final_prompt(summary, recent);
}

}  // namespace vantro::voice_engine::title_llm
