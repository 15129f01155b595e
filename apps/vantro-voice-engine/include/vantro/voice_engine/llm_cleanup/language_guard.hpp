// The cleanup language guard: after a cleanup, tells whether the cleaned
// text may replace the raw transcript or the model answered in another
// language. Language detection of text is CLD2's; the writing script is the
// text's dominant Unicode script (ICU).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vantro/voice_engine/llm_cleanup/cleanup_prompt.hpp"

namespace vantro::voice_engine::llm_cleanup {

enum class CleanupLanguageVerdict { Keep, EmptyOutput, LanguageChanged };

struct DetectedLanguage {
  std::string code;    // ISO 639-3 ("eng", "zho")
  std::string script;  // "Latin", "Han", "Cyrillic"
  double confidence = 0;
};

// Nothing when the text is too short or too mixed to decide.
std::optional<DetectedLanguage> detect_language(std::string_view text);

// DICTATION_CLEANUP_LANGUAGE_GUARD, read on every call: off only for
// "0", "no", "off" or "false".
bool cleanup_language_guard_enabled();

CleanupLanguageVerdict detect_text_language(std::string_view raw, std::string_view cleaned, bool guard_enabled,
                                            const std::optional<std::string>& custom_system_prompt,
                                            const std::optional<std::string>& custom_user_prompt,
                                            std::optional<LlmMode> mode);

// Verdict over detections already made (the rules after the blank and
// switch checks).
CleanupLanguageVerdict compare_detected_languages(const std::optional<DetectedLanguage>& raw,
                                                  const std::optional<DetectedLanguage>& cleaned);

using LanguageLabel = std::pair<std::string, std::string>;  // (code, script); ("und", "Unknown") when none
LanguageLabel detect_language_label(std::string_view text);
std::pair<LanguageLabel, LanguageLabel> cleanup_language_labels(std::string_view raw, std::string_view cleaned);

}  // namespace vantro::voice_engine::llm_cleanup
