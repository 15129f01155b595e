/*
 * Picks the language hint for a speech model: the model kind decides whether a hint is given at
 * all, and for Qwen3Asr an override is tried before the language list, which counts only when it
 * holds a single entry other than "auto".
 */
#include "vantro/voice_engine/llm_cleanup/asr_language.hpp"

#include <unicode/unistr.h>

#include "kavlo/base/utf8.hpp"
#include "vantro/models/lang_id/lang_id.hpp"

namespace vantro::voice_engine::llm_cleanup {

std::string normalize_language_entry(std::string_view entry) {
  std::string_view t = kavlo::trim_unicode_space(entry);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(t.data(), static_cast<int32_t>(t.size())));
  u.toLower();
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::optional<std::string> first_explicit_language(const std::vector<std::string>& languages) {
  std::optional<std::string> candidate;
  for (const auto& entry : languages) {
    std::string n = normalize_language_entry(entry);
    if (n == "auto") continue;
    // A second entry ends the search, even a duplicate: {"auto", "EN"} gives "en", but {"en",
    // "EN"} gives nothing.
    if (candidate) return std::nullopt;
    candidate = std::move(n);
  }
  return candidate;
}

std::optional<std::string> resolve_asr_language(const std::vector<std::string>& languages, AsrModelKind kind,
                                                const std::optional<std::string>& override_language) {
  switch (kind) {
    case AsrModelKind::ParakeetTdt:
      return std::nullopt;
    case AsrModelKind::Cohere:
      return override_language;
    case AsrModelKind::Qwen3Asr:
      break;
  }
  // An override that cannot be normalised is not fatal, since the list is tried next. Cohere,
  // above, gets the override exactly as passed in.
  if (override_language)
    if (auto code = vantro::models::normalize_language_code(*override_language)) return std::string(*code);
  auto explicit_language = first_explicit_language(languages);
  if (!explicit_language) return std::nullopt;
  if (auto code = vantro::models::normalize_language_code(*explicit_language)) return std::string(*code);
  return std::nullopt;
}

}  // namespace vantro::voice_engine::llm_cleanup
