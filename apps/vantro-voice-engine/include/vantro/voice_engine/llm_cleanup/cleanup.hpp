// The cleanup runner: where a transcript cleanup runs (the configured
// OpenAI-compatible endpoint, else the local LLM worker), the streamed form
// the dictation engine reads, blocking and batch forms, and helpers shared by
// the other LLM text features.
//
// Cleanup never fails a dictation: every failure is "no cleanup" or an error
// value, and the caller keeps its raw transcript.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kavlo/base/error.hpp"
#include "vantro/models/llm/llm_stream_event.hpp"
#include "vantro/models/utils/model_settings.hpp"
#include "vantro/voice_engine/llm_cleanup/cleanup_prompt.hpp"

namespace vantro::voice_engine::llm_cleanup {

struct CleanupInputs {
  std::string transcript;
  std::optional<std::string> custom_system_prompt;
  std::optional<std::string> custom_user_prompt;
  std::optional<std::string> context;
  std::optional<LlmMode> mode;
  std::optional<EnglishSpellingPreference> spelling;
};

struct CleanupSkipped {};
// A sanitized stream, skipped (blank transcript, or local LLM disabled with
// no API model), or an error.
using CleanupStart = std::variant<vantro::models::llm::LlmEventReceiver, CleanupSkipped, kavlo::Error>;

CleanupStart start_cleanup_stream(const CleanupInputs& inputs, vantro::models::llm::CancelFlag cancel);

struct CleanupStreamError {
  std::string message;
};
// The cleaned text, nothing, the message of an Error event, or the error of
// starting the stream.
using BlockingCleanup = std::variant<std::string, std::monostate, CleanupStreamError, kavlo::Error>;

BlockingCleanup cleanup_transcript_blocking(const std::string& transcript,
                                            const std::optional<std::string>& custom_system_prompt,
                                            const std::optional<std::string>& custom_user_prompt,
                                            const std::optional<std::string>& context, std::optional<LlmMode> mode,
                                            const std::optional<std::string>& detected_language);

// One generation on the local worker; the sanitized text or nothing.
std::optional<std::string> llm_blocking_cleanup(const vantro::models::LocalLlmConfig& config,
                                                std::string_view system_prompt, std::string_view user_prompt,
                                                bool short_output);

// One optional cleaned text per segment, in order.
std::vector<std::optional<std::string>> batch_cleanup(const std::vector<std::string>& segments,
                                                      const std::optional<std::string>& custom_system_prompt,
                                                      const std::vector<std::string>& context_lines);

// "- item" lines of the non-blank items, or nothing.
std::optional<std::string> format_markdown_bullets(const std::vector<std::string>& items);

// "en" -> "English"; unknown codes come back unchanged.
std::string language_display_name(std::string_view code);

// The API cleanup configuration set by the front end, if any.
std::optional<vantro::models::ApiModelCleanupConfig> current_api_cleanup_config();

// Milliseconds from `start` to now on the monotonic clock (0 if it went back).
uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start);

// Whether the model file's metadata can be read.
bool model_path_readable(const std::string& path);

// Unicode scalar values of a UTF-8 text.
size_t char_count(std::string_view s);

}  // namespace vantro::voice_engine::llm_cleanup
