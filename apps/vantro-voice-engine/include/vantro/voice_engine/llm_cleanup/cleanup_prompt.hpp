// The prompts of transcript cleanup: system prompt and user prompt for a
// raw transcript, with optional app-supplied prompts, background context,
// the URL mode and an English spelling preference. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kavlo/base/utf8.hpp"

namespace vantro::voice_engine::llm_cleanup {

enum class LlmMode { Cleanup, OpenUrl };
enum class EnglishSpellingPreference { Australian, British };

extern const std::string_view CLEANUP_SYSTEM_PROMPT;
extern const std::string_view SOURCE_LANGUAGE_RULE;

struct CleanupPrompt {
  std::string system_prompt;
  std::string user_prompt;
};

// Nothing when the transcript is blank.
std::optional<CleanupPrompt> build_cleanup_prompt(std::string_view transcript,
                                                  const std::optional<std::string>& custom_system_prompt,
                                                  const std::optional<std::string>& custom_user_prompt,
                                                  const std::optional<std::string>& context,
                                                  std::optional<LlmMode> mode,
                                                  std::optional<EnglishSpellingPreference> spelling);

inline std::string_view trim_unicode_whitespace(std::string_view s) { return kavlo::trim_unicode_space(s); }
inline bool is_blank(std::string_view s) { return kavlo::trim_unicode_space(s).empty(); }

}  // namespace vantro::voice_engine::llm_cleanup
