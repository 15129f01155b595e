/*
 * Checks, repairs, trims, converts and shortens UTF-8 text. Validation and repair step through the
 * text with sequence_length(), while trimming, counting and echoing use ICU's macros, which give a
 * negative code point for ill-formed bytes. Each step moves on by at least one byte even over bad
 * input, so the loops end on any text.
 */
#include "kavlo/base/utf8.hpp"

#include <algorithm>
#include <cstdint>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace kavlo {

namespace {

// Length of the well-formed sequence starting at s[i], or 0 when ill-formed;
// `consumed` is the maximal ill-formed subpart to skip in that case.
size_t sequence_length(std::string_view s, size_t i, size_t& consumed) {
  // char may be signed, and then a byte such as 0xC3 would compare as negative.
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  consumed = 1;
  if (c < 0x80) return 1;
  size_t len;
  uint8_t lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    // A smaller second byte would encode a value below U+0800, which belongs in two bytes. The F0
    // case below does the same for values under U+10000.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // not above U+10FFFF
  } else {
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    const uint8_t t = b(i + k);
    // Only the second byte has a narrowed range; later ones take the full 80 to BF.
    const uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (t < l || t > h) return 0;
    // Counts the good prefix. For E2 82 41 the third byte fails with consumed at 2, so
    // lossy_utf8() writes one U+FFFD and keeps the "A".
    consumed = k + 1;
  }
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t consumed;
    const size_t n = sequence_length(s, i, consumed);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t consumed;
    const size_t n = sequence_length(s, i, consumed);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += consumed;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool is_unicode_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

std::string_view trim_unicode_space(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int64_t begin = 0, end = static_cast<int64_t>(s.size());
  while (begin < end) {
    // Steps with a copy, so `begin` moves only after the character has proved to be white space.
    int64_t i = begin;
    UChar32 c;
    U8_NEXT(p, i, end, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = i;
  }
  while (end > begin) {
    // A window of the last (at most four) bytes: ICU's backward step takes
    // 32-bit offsets.
    const int64_t from = end - begin > 4 ? end - 4 : begin;
    // Four bytes hold the longest character, so the last one lies whole in the window.
    int32_t i = static_cast<int32_t>(end - from);
    UChar32 c;
    U8_PREV(p + from, 0, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    // U8_PREV leaves i at the start of the character it read: for "x" followed by C2 A0, i goes
    // from 3 to 1 and the text now ends after the "x".
    end = from + i;
  }
  return s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

std::u32string utf8_scalars(std::string_view s) {
  std::u32string out;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  // ICU's macros work here with 32-bit offsets, so bytes beyond INT32_MAX are not read.
  const int32_t n = static_cast<int32_t>(std::min<size_t>(s.size(), INT32_MAX));
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    out.push_back(c < 0 ? 0xFFFD : static_cast<char32_t>(c));
  }
  return out;
}

std::string utf8_from_scalars(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    // Replaced before encoding, so the output is well-formed for any input.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      // U+00E9 gives C3 A9: the top bits, 3, go into the lead byte and the low six, 29 hex, into
      // the next.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

size_t utf8_char_count(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(std::min<size_t>(s.size(), INT32_MAX));
  size_t count = 0;
  for (int32_t i = 0; i < n; ++count) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    (void)c;
  }
  return count;
}

std::string Echo::rest() const {
  if (!cut) return {};
  return "\xe2\x80\xa6 (" + std::to_string(chars) + " characters)";
}

Echo echo_of(std::string_view s, size_t limit) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(std::min<size_t>(s.size(), INT32_MAX));
  int32_t i = 0;
  size_t count = 0;
  // The limit counts characters, not bytes, so the cut never falls inside one.
  while (i < n && count < limit) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    (void)c;
    ++count;
  }
  Echo e;
  e.shown = s.substr(0, static_cast<size_t>(i));
  // The end was reached, so a text of exactly `limit` characters is shown whole.
  if (static_cast<size_t>(i) >= s.size()) {
    e.chars = count;
    return e;
  }
  e.cut = true;
  // Adds the characters shown to those after the cut: "abcde" with limit 3 shows "abc" and counts
  // 3 + 2 = 5.
  e.chars = count + utf8_char_count(s.substr(static_cast<size_t>(i)));
  return e;
}

std::string echo_text(std::string_view s, size_t limit) {
  const Echo e = echo_of(s, limit);
  return std::string(e.shown) + e.rest();
}

std::string unicode_lower(std::string_view s) {
  std::string out;
  // The root locale keeps the result independent of the user's language; Turkish rules, for one,
  // would turn "I" into a dotless i.
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size()))).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

}  // namespace kavlo
