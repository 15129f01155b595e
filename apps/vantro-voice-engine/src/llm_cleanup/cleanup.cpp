/*
 * Turns raw transcripts into cleaned text by sending prompts to an API model or to the local LLM
 * worker. The streaming entry point builds the prompt, picks the backend and returns a receiver
 * whose events have gone through the output sanitizer. The blocking call for transcripts drains
 * that same stream into one result, while a second blocking call takes ready-made prompts and goes
 * straight to the local model. The batch call skips streaming: it sends its prompts in one worker
 * request and maps the replies back to their segments.
 */
#include "vantro/voice_engine/llm_cleanup/cleanup.hpp"

#include <filesystem>
#include <thread>
#include <unordered_map>

#include "kavlo/base/log.hpp"
#include "vantro/models/llm/llm_worker.hpp"
#include "vantro/voice_engine/llm_cleanup/api_client.hpp"
#include "vantro/voice_engine/llm_cleanup/output_sanitizer.hpp"

namespace vantro::voice_engine::llm_cleanup {
namespace {

namespace llm = vantro::models::llm;
using vantro::models::LocalLlmConfig;
using vantro::models::ModelSettings;
constexpr const char* kLogTarget = "vantro_voice_engine::llm_cleanup";

const char* mode_name(std::optional<LlmMode> mode) {
  if (!mode) return "none";
  return *mode == LlmMode::OpenUrl ? "open_url" : "cleanup";
}

}  // namespace

// Tests only that the path resolves to something. It does not open the file, so a directory passes
// too.
bool model_path_readable(const std::string& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  return !ec && st.type() != std::filesystem::file_type::not_found;
}

uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start) {
  auto now = std::chrono::steady_clock::now();
  // A start later than now would give a negative difference, which the unsigned cast would turn
  // into a huge number.
  if (now < start) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so this counts code points:
  // "é" is the two bytes C3 A9 and counts as 1.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::optional<vantro::models::ApiModelCleanupConfig> current_api_cleanup_config() {
  return vantro::models::read_model_settings([](const ModelSettings& s) { return s.api_model; });
}

// Has three outcomes: CleanupSkipped when there is nothing to clean or the local model is switched
// off, an Error when a backend cannot start, and otherwise a receiver of sanitized events. A
// configured API model is checked first, so it runs even when local_llm_enabled is false.
CleanupStart start_cleanup_stream(const CleanupInputs& in, llm::CancelFlag cancel) {
  size_t input_chars = char_count(trim_unicode_whitespace(in.transcript));
  auto prompts = build_cleanup_prompt(in.transcript, in.custom_system_prompt, in.custom_user_prompt, in.context,
                                      in.mode, in.spelling);
  if (!prompts) return CleanupSkipped{};

  // One call copies all three values, so the choice of backend and its token limit come from the
  // same settings object.
  auto [api, enabled, max_tokens] = vantro::models::read_model_settings([](const ModelSettings& s) {
    return std::tuple{s.api_model, s.local_llm_enabled, s.llm_max_tokens};
  });
  if (api) {
    KLOG_INFO(kLogTarget, "LLM cleanup stream starting (API model)", {{"input_chars", input_chars}});
    auto [tx, rx] = kavlo::make_channel<llm::LlmStreamEvent>(llm::kUnbounded);
    try {
      // The job must own all it uses, because the detached thread can outlive this call. That is
      // why the prompts and the sender are moved in and the API config is copied.
      ApiCleanupJob job{std::move(tx), *api, std::move(prompts->system_prompt), std::move(prompts->user_prompt),
                        std::move(cancel), max_tokens, {}};
      // The lambda is mutable so that the job can be moved out of its capture; in a const lambda
      // std::move would ask for a copy. Starting a std::thread can throw, and the catch turns that
      // into an Error.
      std::thread([job = std::move(job)]() mutable { run_api_model_cleanup(std::move(job)); }).detach();
    } catch (const std::exception& e) {
      return kavlo::Error::fmt("Transcript cleanup disabled (API cleanup thread failed to start): {}", e.what());
    }
    return spawn_llm_output_sanitizer(std::move(rx));
  }
  if (!enabled) {
    KLOG_INFO(kLogTarget, "LLM cleanup disabled by app policy; using raw ASR result", {{"input_chars", input_chars}});
    return CleanupSkipped{};
  }
  auto config = vantro::models::resolve_local_llm_config();
  if (!config) return std::move(config.error());
  // Checked before the worker is called, so that a missing model is reported with its path and not
  // as a general worker failure.
  if (!model_path_readable(config->model_path)) {
    KLOG_WARN(kLogTarget, "Transcript cleanup disabled (model path does not exist)",
              {{"model_path", config->model_path}});
    return kavlo::Error::fmt("Transcript cleanup disabled (model path does not exist): {}", config->model_path);
  }
  KLOG_INFO(kLogTarget, "LLM cleanup stream starting",
            {{"input_chars", input_chars},
             {"prompt_chars", char_count(prompts->user_prompt)},
             {"model", config->model_path}});
  auto rx = llm::llm_chat_stream(*config, prompts->system_prompt, prompts->user_prompt, false, true, std::move(cancel));
  if (!rx) {
    std::string err = rx.error().display();
    KLOG_WARN(kLogTarget, "Transcript cleanup disabled (LLM worker unavailable)", {{"error", err}});
    return kavlo::Error::fmt("Transcript cleanup disabled (LLM worker unavailable): {}", err);
  }
  return spawn_llm_output_sanitizer(std::move(*rx));
}

// Waits for the whole stream and folds it into one value: the cleaned text, monostate when there
// is nothing to use, an Error when cleanup could not start, or CleanupStreamError when it failed
// midway. The detected language goes to the log only and does not alter the prompt.
BlockingCleanup cleanup_transcript_blocking(const std::string& transcript,
                                            const std::optional<std::string>& custom_system_prompt,
                                            const std::optional<std::string>& custom_user_prompt,
                                            const std::optional<std::string>& context, std::optional<LlmMode> mode,
                                            const std::optional<std::string>& detected_language) {
  auto start = std::chrono::steady_clock::now();
  // Counts the transcript untrimmed, while start_cleanup_stream trims first: " hi " is logged as 4
  // here and as 2 there.
  size_t input_chars = char_count(transcript);
  KLOG_DEBUG(kLogTarget, "LLM cleanup blocking: input",
             {{"input_chars", input_chars},
              {"has_prompt_override", custom_system_prompt.has_value()},
              {"has_context", context.has_value()},
              {"mode", mode_name(mode)},
              {"detected_language", detected_language.value_or("")}});
  // The cancel flag is created for this call and no copy is kept, so the caller has no handle to
  // stop it. No spelling preference is passed either.
  auto started = start_cleanup_stream(
      CleanupInputs{transcript, custom_system_prompt, custom_user_prompt, context, mode, std::nullopt},
      llm::make_cancel_flag());
  if (auto* e = std::get_if<kavlo::Error>(&started)) return std::move(*e);
  if (std::holds_alternative<CleanupSkipped>(started)) return std::monostate{};
  // Error and CleanupSkipped have been ruled out by now; std::get would throw if either were still
  // held.
  auto& rx = std::get<llm::LlmEventReceiver>(started);
  std::optional<std::string> latest;
  uint64_t first_token_ms = 0;
  while (auto ev = rx.recv()) {
    if (auto* p = std::get_if<llm::LlmPartial>(&*ev)) {
      // An empty latest marks the first partial. If the final event comes with no partial before
      // it, first_token_ms stays 0.
      if (!latest) first_token_ms = elapsed_ms_since(start);
      // Each partial replaces the one before, so the fallback after the loop is complete only if a
      // partial carries the whole text so far.
      latest = std::move(p->text);
    } else if (auto* f = std::get_if<llm::LlmFinal>(&*ev)) {
      uint64_t total_ms = elapsed_ms_since(start);
      std::string out(trim_unicode_whitespace(f->text));
      KLOG_INFO(kLogTarget, "LLM cleanup completed",
                {{"input_chars", input_chars},
                 {"output_chars", char_count(out)},
                 {"first_token_ms", first_token_ms},
                 {"total_ms", total_ms}});
      // An empty final wins over earlier partials, which are dropped. llm_blocking_cleanup differs
      // here and falls back to its last partial.
      if (out.empty()) {
        KLOG_DEBUG(kLogTarget, "LLM cleanup: sanitized output is empty, returning None", {{"input_chars", input_chars}});
        return std::monostate{};
      }
      return out;
    } else if (auto* err = std::get_if<llm::LlmError>(&*ev)) {
      KLOG_WARN(kLogTarget, "LLM cleanup error",
                {{"input_chars", input_chars}, {"total_ms", elapsed_ms_since(start)}, {"error", err->message}});
      return CleanupStreamError{err->message};
    }
  }
  // Reached when the stream closes with neither a final nor an error event. The last partial is
  // then returned as received, without the trimming a final gets.
  if (!latest) return std::monostate{};
  KLOG_INFO(kLogTarget, "LLM cleanup completed (stream ended without Final event)",
            {{"input_chars", input_chars}, {"output_chars", char_count(*latest)}, {"total_ms", elapsed_ms_since(start)}});
  return *latest;
}

// Folds failure to start, a stream error and a stream without text into the same nullopt, so
// callers cannot tell them apart; only the stream error is logged here.
std::optional<std::string> llm_blocking_cleanup(const LocalLlmConfig& config, std::string_view system_prompt,
                                                std::string_view user_prompt, bool short_output) {
  auto rx = llm::llm_chat_stream_request(config, system_prompt, user_prompt, short_output);
  if (!rx) return std::nullopt;
  auto clean = spawn_llm_output_sanitizer(std::move(*rx));
  std::optional<std::string> latest;
  while (auto ev = clean.recv()) {
    if (auto* p = std::get_if<llm::LlmPartial>(&*ev)) {
      latest = std::move(p->text);
    } else if (auto* f = std::get_if<llm::LlmFinal>(&*ev)) {
      std::string out(trim_unicode_whitespace(f->text));
      if (out.empty()) return latest;
      return out;
    } else if (auto* err = std::get_if<llm::LlmError>(&*ev)) {
      KLOG_WARN(kLogTarget, "LLM blocking call failed", {{"error", err->message}});
      return std::nullopt;
    }
  }
  return latest;
}

// Returns one slot per segment, in the same order; an empty slot means that no cleaned text was
// produced for it. It always uses the local worker and does not itself read api_model or
// local_llm_enabled, so a caller that must honour them has to check first.
std::vector<std::optional<std::string>> batch_cleanup(const std::vector<std::string>& segments,
                                                      const std::optional<std::string>& custom_system_prompt,
                                                      const std::vector<std::string>& context_lines) {
  auto context = format_markdown_bullets(context_lines);
  std::vector<std::optional<std::string>> result(segments.size());
  std::vector<size_t> index;
  std::vector<llm::PromptPair> pairs;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (is_blank(segments[i])) continue;
    auto p = build_cleanup_prompt(trim_unicode_whitespace(segments[i]), custom_system_prompt, std::nullopt, context,
                                  std::nullopt, std::nullopt);
    if (!p) continue;
    // Blank segments get no prompt, so prompt and segment numbers drift apart. For {"a", " ", "b"}
    // index becomes {0, 2}, and reply 1 is stored in result[2].
    index.push_back(i);
    pairs.push_back({std::move(p->system_prompt), std::move(p->user_prompt)});
  }
  if (pairs.empty()) return result;
  auto config = vantro::models::resolve_local_llm_config();
  if (!config) {
    KLOG_WARN(kLogTarget, "Batch cleanup: failed to read LLM config", {{"error", config.error().display()}});
    return result;
  }
  // Gives the worker one sequence per prompt, so this grows with the number of segments that are
  // not blank.
  config->n_seq_max = static_cast<uint32_t>(pairs.size());
  auto start = std::chrono::steady_clock::now();
  KLOG_INFO(kLogTarget, "Batch cleanup: starting", {{"n_requests", pairs.size()}, {"batch_sequences", pairs.size()}});
  // Saved now because pairs is moved into the request below, yet the count is still needed to
  // bound the replies.
  size_t n_pairs = pairs.size();
  // Used only before any reply is stored, so what it returns is a full-length vector of empty
  // slots.
  auto fail = [&](const std::string& error) {
    KLOG_WARN(kLogTarget, "Batch cleanup: batch inference failed", {{"error", error}});
    return result;
  };
  auto worker = llm::llm_worker_handle();
  if (!worker) return fail(worker.error().display());
  auto [reply_tx, reply_rx] = kavlo::make_channel<std::vector<kavlo::Result<std::string>>>(1);
  if (!worker->send(llm::LlmWorkerRequest{llm::LlmWorkerRequest::Batch{std::move(pairs), *config, std::move(reply_tx)}}))
    return fail("LLM worker thread unavailable");
  auto reply = reply_rx.recv();
  if (!reply) return fail("LLM worker thread response failed");
  KLOG_INFO(kLogTarget, "Batch cleanup: completed", {{"total_ms", elapsed_ms_since(start)}, {"n_results", reply->size()}});
  // Bounded by both counts, so a reply list longer than the prompts cannot index past the end of
  // index. Slots with no reply stay empty.
  for (size_t j = 0; j < reply->size() && j < n_pairs; ++j) {
    // One failed prompt leaves only its own slot empty; the other replies are still used.
    if (!(*reply)[j]) continue;
    std::string text = normalize_llm_output(*(*reply)[j]);
    if (!text.empty()) result[index[j]] = std::move(text);
  }
  return result;
}

// Blank items vanish, and newlines go only between bullets: {" a ", "", "b"} gives "- a\n- b".
// With nothing left it returns nullopt, so that the prompt gets no context heading.
std::optional<std::string> format_markdown_bullets(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    std::string_view t = trim_unicode_whitespace(item);
    if (t.empty()) continue;
    if (!out.empty()) out.push_back('\n');
    out += "- ";
    out += t;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Keys are matched exactly and are lower case, so "zh-cn" gives "Chinese (Simplified)" while
// "zh-CN", like an unknown code, comes back unchanged.
std::string language_display_name(std::string_view code) {
  static const std::unordered_map<std::string_view, std::string_view> kNames = {
      {"zh", "Chinese (Simplified)"}, {"cmn", "Chinese (Simplified)"}, {"zh-cn", "Chinese (Simplified)"},
      {"zh-hans", "Chinese (Simplified)"}, {"yue", "Chinese (Cantonese)"}, {"ja", "Japanese"}, {"ko", "Korean"},
      {"en", "English"}, {"ar", "Arabic"}, {"de", "German"}, {"fr", "French"}, {"es", "Spanish"},
      {"pt", "Portuguese"}, {"id", "Indonesian"}, {"it", "Italian"}, {"ru", "Russian"}, {"th", "Thai"},
      {"fil", "Filipino"}, {"vi", "Vietnamese"}, {"tr", "Turkish"}, {"hi", "Hindi"}, {"ms", "Malay"},
      {"nl", "Dutch"}, {"sv", "Swedish"}, {"da", "Danish"}, {"fi", "Finnish"}, {"pl", "Polish"}, {"cs", "Czech"},
      {"fa", "Persian"}, {"el", "Greek"}, {"hu", "Hungarian"}, {"mk", "Macedonian"}, {"ro", "Romanian"},
      {"bg", "Bulgarian"}, {"hr", "Croatian"}, {"et", "Estonian"}, {"lv", "Latvian"}, {"lt", "Lithuanian"},
      {"mt", "Maltese"}, {"sk", "Slovak"}, {"sl", "Slovenian"}, {"uk", "Ukrainian"}, {"bn", "Bengali"},
      {"mr", "Marathi"}, {"te", "Telugu"}, {"ur", "Urdu"},
  };
  auto it = kNames.find(code);
  return std::string(it == kNames.end() ? code : it->second);
}

}  // namespace vantro::voice_engine::llm_cleanup
