/*
 * Detects the language and script of a text and decides whether a cleanup pass changed the
 * language. detect_text_language first settles the cases that need no detection, then runs
 * detect_language on both texts and hands the results to compare_detected_languages. Detection
 * pairs a CLD2 language guess with a script count made through ICU, so a differing script can be
 * trusted even where the guess is weak. A failed detection means Keep in the verdict and
 * "und"/"Unknown" in the labels.
 */
#include "vantro/voice_engine/llm_cleanup/language_guard.hpp"

#include <cld2/public/compact_lang_det.h>
#include <unicode/uloc.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include <cstdlib>
#include <map>

#include "kavlo/base/utf8.hpp"

namespace vantro::voice_engine::llm_cleanup {
namespace {

// The script most of the text's letters are written in.
std::string dominant_script(std::string_view text) {
  // Ordered by script code, so with the strict comparison below a tie goes to the lowest code on
  // each run.
  std::map<UScriptCode, size_t> counts;
  int32_t i = 0, n = static_cast<int32_t>(text.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(text.data(), i, n, c);
    // U8_NEXT yields a negative value for an ill-formed sequence and still advances i, so the loop
    // ends.
    if (c < 0) continue;
    UErrorCode err = U_ZERO_ERROR;
    UScriptCode s = uscript_getScript(c, &err);
    // Digits, punctuation, spaces and combining marks belong to no single script and would drown
    // the letters of a short text.
    if (U_FAILURE(err) || s == USCRIPT_COMMON || s == USCRIPT_INHERITED || s == USCRIPT_UNKNOWN) continue;
    ++counts[s];
  }
  if (counts.empty()) return "Unknown";
  auto best = counts.begin();
  for (auto it = counts.begin(); it != counts.end(); ++it)
    if (it->second > best->second) best = it;
  const char* name = uscript_getName(best->first);
  return name ? name : "Unknown";
}

}  // namespace

std::optional<DetectedLanguage> detect_language(std::string_view text) {
  // CLD2 and ICU take int lengths, so the size must fit before the casts here and in
  // dominant_script.
  if (!kavlo::is_valid_utf8(text) || text.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
  CLD2::Language lang3[3];
  int percent3[3];
  double score3[3];
  int text_bytes = 0;
  bool reliable = false;
  int valid_prefix = 0;
  CLD2::Language lang = CLD2::ExtDetectLanguageSummaryCheckUTF8(
      text.data(), static_cast<int>(text.size()), true, nullptr, 0, lang3, percent3, score3, nullptr, &text_bytes,
      &reliable, &valid_prefix);
  if (lang == CLD2::UNKNOWN_LANGUAGE || lang == CLD2::TG_UNKNOWN_LANGUAGE || text_bytes == 0) return std::nullopt;
  DetectedLanguage out;
  const char* code = CLD2::LanguageCode(lang);
  const char* iso3 = code ? uloc_getISO3Language(code) : "";
  // Prefers the three-letter code ("en" becomes "eng"), then CLD2's own code, then "und".
  out.code = iso3 && *iso3 ? iso3 : (code ? code : "und");
  out.script = dominant_script(text);
  // CLD2 reports the share of the text in its top language and whether it
  // trusts the result; an untrusted result never counts as confident.
  out.confidence = percent3[0] / 100.0;
  // The cap of 0.5 lies below the 0.9 that compare_detected_languages asks for.
  if (!reliable && out.confidence > 0.5) out.confidence = 0.5;
  return out;
}

bool cleanup_language_guard_enabled() {
  const char* v = std::getenv("DICTATION_CLEANUP_LANGUAGE_GUARD");
  // The guard is on unless switched off: an unset or malformed value leaves it enabled.
  if (!v || !kavlo::is_valid_utf8(v)) return true;
  std::string s(kavlo::trim_unicode_space(v));
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return !(s == "0" || s == "no" || s == "off" || s == "false");
}

CleanupLanguageVerdict compare_detected_languages(const std::optional<DetectedLanguage>& raw,
                                                  const std::optional<DetectedLanguage>& cleaned) {
  if (!raw || !cleaned) return CleanupLanguageVerdict::Keep;
  if (raw->code == cleaned->code) return CleanupLanguageVerdict::Keep;
  // A script change counts at any confidence, even 0.1 on both sides.
  if (raw->script != cleaned->script) return CleanupLanguageVerdict::LanguageChanged;
  // Within one script both must exceed 0.9: 0.95 and 0.95 report a change, 0.95 and 0.9 do not.
  return raw->confidence > 0.9 && cleaned->confidence > 0.9 ? CleanupLanguageVerdict::LanguageChanged
                                                            : CleanupLanguageVerdict::Keep;
}

CleanupLanguageVerdict detect_text_language(std::string_view raw, std::string_view cleaned, bool guard_enabled,
                                            const std::optional<std::string>& custom_system_prompt,
                                            const std::optional<std::string>& custom_user_prompt,
                                            std::optional<LlmMode> mode) {
  // Tested before the switch, so empty output is reported even with the guard off.
  if (is_blank(cleaned)) return CleanupLanguageVerdict::EmptyOutput;
  if (!guard_enabled) return CleanupLanguageVerdict::Keep;
  // A custom prompt may ask for a translation, so a new language is no error there.
  if ((custom_system_prompt && !is_blank(*custom_system_prompt)) ||
      (custom_user_prompt && !is_blank(*custom_user_prompt)))
    return CleanupLanguageVerdict::Keep;
  if (mode == LlmMode::OpenUrl) return CleanupLanguageVerdict::Keep;
  return compare_detected_languages(detect_language(raw), detect_language(cleaned));
}

LanguageLabel detect_language_label(std::string_view text) {
  auto d = detect_language(text);
  if (!d) return {"und", "Unknown"};
  return {d->code, d->script};
}

std::pair<LanguageLabel, LanguageLabel> cleanup_language_labels(std::string_view raw, std::string_view cleaned) {
  return {detect_language_label(raw), detect_language_label(cleaned)};
}

}  // namespace vantro::voice_engine::llm_cleanup
