/*
 * Rewrites English words to British or Australian spelling by table lookup and leaves all other
 * text byte for byte as it was. A regex finds candidate words, the text around each one decides
 * whether it may be touched, and a case-insensitive lookup then supplies the new form with the old
 * capitalisation put back. The preference itself is derived from the configured language codes.
 * Lookup is a binary search, so the tables must stay sorted.
 */
#include "vantro/voice_engine/llm_cleanup/english_spelling.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "kavlo/base/utf8.hpp"

namespace vantro::voice_engine::llm_cleanup {
namespace {

// Entries must be sorted by key in byte order, with keys in lower case and with the straight
// apostrophe. An entry out of order can be missed by the search without any error.
constexpr SpellingPair kMainTable[] = {
#include "english_spelling_table.inc"
};

// Consulted before the main table, under the same sorting rule. "analog's" comes before "analogs"
// because the apostrophe has a lower byte value than "s".
constexpr SpellingPair kBritishOverrides[] = {
    {"analog", "analogue"},       {"analog's", "analogue's"},   {"analogs", "analogues"},
    {"guerilla", "guerrilla"},    {"guerilla's", "guerrilla's"}, {"guerillas", "guerrillas"},
    {"inquire", "enquire"},       {"inquired", "enquired"},     {"inquires", "enquires"},
    {"inquiries", "enquiries"},   {"inquiring", "enquiring"},   {"inquiry", "enquiry"},
    {"inquiry's", "enquiry's"},   {"licorice", "liquorice"},    {"licorice's", "liquorice's"},
    {"livable", "liveable"},      {"racquet", "racket"},        {"racquet's", "racket's"},
    {"racquets", "rackets"},      {"verandah", "veranda"},      {"verandah's", "veranda's"},
    {"verandahs", "verandas"},
};

// Some pairs run opposite to the British ones: "veranda" becomes "verandah" here, while British
// turns "verandah" into "veranda".
constexpr SpellingPair kAustralianOverrides[] = {
    {"burka", "burqa"},          {"burka's", "burqa's"},          {"burkas", "burqas"},
    {"dialog", "dialogue"},      {"guerrilla", "guerilla"},       {"guerrilla's", "guerilla's"},
    {"guerrillas", "guerillas"}, {"liveable", "livable"},         {"veranda", "verandah"},
    {"veranda's", "verandah's"}, {"verandas", "verandahs"},       {"yogurt", "yoghurt"},
    {"yogurt's", "yoghurt's"},   {"yogurts", "yoghurts"},
};

constexpr std::string_view kRightQuote = "\xE2\x80\x99";  // U+2019

const RE2& token_pattern() {
  static const RE2* re = [] {
    // Letters joined by an apostrophe, straight or curly, or by a hyphen form one token.
    // "mother-in-law" is thus looked up whole and its parts are not changed one by one.
    auto* r = new RE2("[A-Za-z]+(?:['\xE2\x80\x99-][A-Za-z]+)*");
    if (!r->ok()) std::abort();  // English spelling token regex must compile
    return r;
  }();
  return *re;
}

bool is_word_char(UChar32 c) {
  return c == '_' || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
         u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// The code point that ends just before `at`, or -1 at the start or on an
// ill-formed byte; `start` is moved to its first byte.
UChar32 char_before(std::string_view s, size_t at, size_t* start = nullptr) {
  if (at == 0) return -1;
  int32_t i = static_cast<int32_t>(at);
  UChar32 c;
  U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, i, c);
  if (start) *start = static_cast<size_t>(i);
  return c;
}

UChar32 char_at(std::string_view s, size_t at, size_t* next = nullptr) {
  if (at >= s.size()) return -1;
  int32_t i = static_cast<int32_t>(at);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  if (next) *next = static_cast<size_t>(i);
  return c;
}

// Ill-formed bytes decode to -1 and do not count as space, so a span runs on through them.
bool is_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

// The token widened to the nearest white space on each side.
std::string_view span_around(std::string_view text, size_t begin, size_t end) {
  size_t b = begin;
  while (b > 0) {
    size_t prev = b;
    UChar32 c = char_before(text, b, &prev);
    if (is_space(c)) break;
    b = prev;
  }
  size_t e = end;
  while (e < text.size()) {
    size_t next = e;
    UChar32 c = char_at(text, e, &next);
    if (is_space(c)) break;
    e = next;
  }
  return text.substr(b, e - b);
}

bool ascii_lower_starts_with(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// URLs, addresses, paths, code and file or domain names keep their spelling.
bool protected_span(std::string_view span) {
  if (span.find("://") != std::string_view::npos) return true;
  if (span.find_first_of("@/\\`") != std::string_view::npos) return true;
  if (span.size() >= 4 && ascii_lower_starts_with(span, "www.")) return true;
  // Closing punctuation is stripped before the dot test, so that the end of a sentence does not
  // protect a word: "color." becomes "color" and may be rewritten, while "color.js)," becomes
  // "color.js" and is kept.
  while (!span.empty() && std::string_view(",.!?)]}\"':;").find(span.back()) != std::string_view::npos)
    span.remove_suffix(1);
  return span.find('.') != std::string_view::npos;
}

std::optional<std::string_view> lookup(std::span<const SpellingPair> table, std::string_view key) {
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const SpellingPair& p, std::string_view k) { return p.key < k; });
  if (it == table.end() || it->key != key) return std::nullopt;
  return it->value;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// The token rewritten, or nothing when it keeps its spelling.
std::optional<std::string> rewrite_token(std::string_view token, EnglishSpellingPreference preference) {
  // Table keys use the straight apostrophe, so the curly one is remembered here and restored at
  // the end. With British spelling, "Analog’s" is looked up as "analog's", becomes "analogue's"
  // and ends as "Analogue’s".
  const bool curly = token.find(kRightQuote) != std::string_view::npos;
  std::string key = replace_all(std::string(token), kRightQuote, "'");
  bool lower = true, upper = true, title = true;
  bool first = true;
  for (char& c : key) {
    const bool is_upper = c >= 'A' && c <= 'Z', is_lower = c >= 'a' && c <= 'z';
    if (!is_upper && !is_lower) continue;
    if (is_upper) lower = false;
    if (is_lower) upper = false;
    // Title case means that the first letter is a capital and no later one is, even after a
    // hyphen.
    if (first ? !is_upper : is_upper) title = false;
    first = false;
    if (is_upper) c = static_cast<char>(c - 'A' + 'a');
  }
  auto value = lookup(english_spelling_override_table(preference), key);
  if (!value) value = lookup(english_spelling_main_table(), key);
  if (!value) return std::nullopt;
  std::string out(*value);
  // The table value is already in lower case. "ANALOG" gives "ANALOGUE" and "Analog" gives
  // "Analogue", but mixed case such as "aNalog" is left alone.
  if (lower) {
  } else if (upper) {
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  } else if (title) {
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  } else {
    return std::nullopt;
  }
  if (curly) out = replace_all(std::move(out), "'", kRightQuote);
  return out;
}

}  // namespace

std::span<const SpellingPair> english_spelling_main_table() { return kMainTable; }

std::span<const SpellingPair> english_spelling_override_table(EnglishSpellingPreference preference) {
  if (preference == EnglishSpellingPreference::British) return kBritishOverrides;
  return kAustralianOverrides;
}

std::string normalize_english_spelling(std::string_view text, EnglishSpellingPreference preference) {
  // Without an ASCII letter no token can match, so the text is returned before the regex is
  // needed.
  if (std::none_of(text.begin(), text.end(),
                   [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }))
    return std::string(text);
  const RE2& re = token_pattern();
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    // The match points into the buffer of text, so subtracting the two pointers gives a byte
    // offset.
    const size_t begin = static_cast<size_t>(m.data() - text.data());
    const size_t end = begin + m.size();
    out.append(text.substr(pos, begin - pos));
    std::string_view token = text.substr(begin, end - begin);
    // Moved on before the checks, so both the kept and the rewritten path resume after this token.
    pos = end;
    // The pattern knows ASCII letters only, so it finds "na" and "ve" in "naïve". The neighbouring
    // letter shows that these are fragments, and a digit or underscore beside a token rejects it
    // too.
    if (is_word_char(char_before(text, begin)) || is_word_char(char_at(text, end)) ||
        protected_span(span_around(text, begin, end))) {
      out.append(token);
      continue;
    }
    if (auto r = rewrite_token(token, preference))
      out.append(*r);
    else
      out.append(token);
  }
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

std::string apply_english_spelling(std::optional<EnglishSpellingPreference> preference, std::string_view text) {
  if (!preference) return std::string(text);
  return normalize_english_spelling(text, *preference);
}

std::optional<EnglishSpellingPreference> english_spelling_preference(const std::vector<std::string>& languages) {
  bool british = false, australian = false;
  for (const auto& l : languages) {
    std::string code(kavlo::trim_unicode_space(l));
    for (char& c : code)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (code == "en-gb" || code == "en-uk") british = true;
    if (code == "en-au") australian = true;
  }
  // Equal flags mean that neither variant was listed or that both were, and neither case gives a
  // clear choice. {"en", "en-GB"} gives British; {"en-GB", "en-AU"} gives nothing.
  if (british == australian) return std::nullopt;
  return british ? EnglishSpellingPreference::British : EnglishSpellingPreference::Australian;
}

}  // namespace vantro::voice_engine::llm_cleanup
