/*
 * Holds the patterns that recognise Meet's interface text, and the cleaning of text read from
 * elements. Each accessor compiles its pattern on first use into function-local statics, which C++
 * initialises once even when threads race, and aborts if the pattern is bad. The pattern objects
 * are not deleted, so the returned references stay valid until exit. is_meet_ui_noise combines
 * four of the patterns into one test.
 */
#include "kavlo/desktop/meeting_analyzer/patterns.hpp"

#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdlib>

#include "kavlo/base/log.hpp"

namespace kavlo::desktop::meeting_analyzer {

namespace {

constexpr const char* kTarget = "kavlo_desktop::meeting_analyzer";

// The patterns are constants; a failed compilation is a programming error
// that the message names.
const re2::RE2& compile_once(const re2::RE2* re, const char* message) {
  if (!re->ok()) {
    KLOG_ERROR(kTarget, message, {{"error", re->error()}});
    std::abort();
  }
  return *re;
}

re2::RE2::Options case_insensitive() {
  re2::RE2::Options o;
  o.set_case_sensitive(false);
  return o;
}

// Has no anchors or word boundaries, so a phrase counts anywhere: "Ana joined" matches, and so
// does "rejoined".
constexpr const char* kTextPrompt =
    "(\\p{Nd}+ others?|joined|others might still see|contact us|has left the meeting|something went wrong|you cannot|"
    "reducing noise|to avoid an infinity|are speaking|can now join|your presentation|presentation|your screen|"
    "your mic|your internet is|presenting|annotating|turn (on|off) camera|turn (on|off) mic)";

bool is_control(UChar32 c) { return (c >= 0 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F); }

}  // namespace

// RE2's \d is ASCII only; \p{Nd} is any Unicode decimal digit.
const re2::RE2& meeting_id_re() {
  static const re2::RE2* re = new re2::RE2("[a-z]{3}-[a-z]{4}-[a-z]{3}");
  static const re2::RE2& ok = compile_once(re, "meeting id regex should compile");
  return ok;
}
const re2::RE2& time_or_numeric_junk_re() {
  // Anchored to the whole text: "9:41" and "PM" match, "12:05 PM" does not.
  static const re2::RE2* re = new re2::RE2("^(\\p{Nd}{1,2}:\\p{Nd}{2}|PM|AM)$");
  static const re2::RE2& ok = compile_once(re, "time or numeric junk regex should compile");
  return ok;
}
const re2::RE2& numeric_junk_re() {
  // Matches "1,234.5" and also a lone space, but not empty text, because of the +.
  static const re2::RE2* re = new re2::RE2("^[\\p{Nd} \\.,]+$");
  static const re2::RE2& ok = compile_once(re, "numeric junk regex should compile");
  return ok;
}
const re2::RE2& text_prompt_re() {
  static const re2::RE2* re = new re2::RE2(kTextPrompt, case_insensitive());
  static const re2::RE2& ok = compile_once(re, "text prompt regex should compile");
  return ok;
}
const re2::RE2& directional_format_re() {
  // Invisible marks, embeddings, overrides and isolates that set text direction.
  static const re2::RE2* re = new re2::RE2("[\\x{200E}\\x{200F}\\x{202A}-\\x{202E}\\x{2066}-\\x{2069}]");
  static const re2::RE2& ok = compile_once(re, "directional format regex should compile");
  return ok;
}

bool contains_match(const re2::RE2& re, std::string_view text) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

// Returns the whole match, not a group, and an empty string when there is none. `m` points into
// `text`, so the result is copied out.
std::string first_match(const re2::RE2& re, std::string_view text) {
  re2::StringPiece m;
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), re2::RE2::UNANCHORED, &m, 1)) return {};
  return std::string(m.data(), m.size());
}

bool is_meet_ui_noise(std::string_view text) {
  return contains_match(meeting_id_re(), text) || contains_match(time_or_numeric_junk_re(), text) ||
         contains_match(numeric_junk_re(), text) || contains_match(text_prompt_re(), text);
}

// Direction characters and white space become spaces, and other control characters vanish. Spaces
// are neither merged nor trimmed: "A", U+200E, tab, "B" gives "A", two spaces, "B".
std::string clean_element_text(std::string_view text) {
  std::string marked(text);
  re2::RE2::GlobalReplace(&marked, directional_format_re(), " ");
  std::string out;
  out.reserve(marked.size());
  const auto* p = reinterpret_cast<const uint8_t*>(marked.data());
  const int32_t n = static_cast<int32_t>(marked.size());
  for (int32_t i = 0; i < n;) {
    const int32_t start = i;
    UChar32 c;
    // Moves `i` past the sequence and sets `c` negative if it is ill-formed.
    U8_NEXT(p, i, n, c);
    if (c < 0) {
      out.append("\xEF\xBF\xBD");  // an ill-formed sequence stays visible as U+FFFD
      continue;
    }
    // Must come before the control test: tab and newline are both, and would otherwise be dropped,
    // joining the words around them.
    if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
      out.push_back(' ');
    } else if (!is_control(c)) {
      out.append(marked, size_t(start), size_t(i - start));
    }
  }
  return out;
}

}  // namespace kavlo::desktop::meeting_analyzer
