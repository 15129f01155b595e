/*
 * Renders doubles and strings as readable literals, checks UTF-8 and converts a multiword unsigned
 * integer to decimal. The public functions keep no state between calls.
 */
#include "kavlo/desktop/js_text.hpp"

#include <charconv>
#include <cstdio>
#include <cmath>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace kavlo::desktop::js {

std::string format_real(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // Fixed notation without a precision gives the shortest round-trip digits.
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  std::string out(buf, ec == std::errc() ? end : buf);
  // Keeps a whole number recognisable as a real: 3 prints as "3" and becomes "3.0".
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

namespace {

bool printable(UChar32 c) {
  if (!u_isprint(c)) return false;
  auto type = u_charType(c);
  return type != U_LINE_SEPARATOR && type != U_PARAGRAPH_SEPARATOR;
}

}  // namespace

std::string quote_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t len = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < len) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, len, c);
    switch (c) {
      // Here continue moves on to the next character of the while loop, skipping the general
      // handling below the switch.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      default: break;
    }
    if (c < 0) {  // not reached for valid input; show the byte
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", s[start]);
      out += buf;
    } else if (!printable(c)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      // U8_NEXT has moved i past the whole sequence, so a multi-byte character is copied
      // unchanged.
      out.append(text.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  int64_t len = static_cast<int64_t>(bytes.size());
  int64_t i = 0;
  while (i < len) {
    UChar32 c;
    U8_NEXT(s, i, len, c);
    if (c < 0) return false;
  }
  return true;
}

// Words come least significant first, and empty or all-zero input gives "0". For {0, 1}, which is
// 2^64, the first pass leaves quotient 1 and remainder 8446744073709551616, the second puts "1" in
// front: 18446744073709551616.
std::string decimal_of_words(std::span<const uint64_t> words) {
  std::vector<uint64_t> n(words.begin(), words.end());
  while (!n.empty() && n.back() == 0) n.pop_back();
  if (n.empty()) return "0";
  std::string digits;
  // Repeated division by 10^19, the largest power of ten in 64 bits.
  constexpr uint64_t kChunk = 10'000'000'000'000'000'000ULL;
  while (!n.empty()) {
    unsigned __int128 rem = 0;
    for (size_t i = n.size(); i-- > 0;) {
      unsigned __int128 cur = (rem << 64) | n[i];
      // The quotient fits in 64 bits because rem is always below kChunk.
      n[i] = static_cast<uint64_t>(cur / kChunk);
      rem = cur % kChunk;
    }
    while (!n.empty() && n.back() == 0) n.pop_back();
    auto part = std::to_string(static_cast<uint64_t>(rem));
    // Inner chunks need their leading zeros: 10^19 + 5 leaves remainder 5, which must become
    // eighteen zeros and a 5 before the "1" goes in front.
    if (!n.empty()) part.insert(0, 19 - part.size(), '0');
    digits.insert(0, part);
  }
  return digits;
}

}  // namespace kavlo::desktop::js
