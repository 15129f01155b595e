#include "vantro/models/utils/text.hpp"

#include <charconv>
#include <cstdlib>

namespace vantro::models {
namespace {

// Length of the well-formed sequence starting at s[i], or 0 when the bytes
// there do not start one. `consumed` receives the length of the maximal
// ill-formed subpart in that case (at least 1).
size_t utf8_sequence(std::string_view s, size_t i, size_t& consumed) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  consumed = 1;
  if (c < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      consumed = k;
      return 0;
    }
    const unsigned char t = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (t < l || t > h) {
      consumed = k;
      return 0;
    }
  }
  return need + 1;
}

// Decodes the code point of a well-formed sequence of length n at s[i].
uint32_t decode(std::string_view s, size_t i, size_t n) {
  const auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[k])); };
  switch (n) {
    case 1: return b(i);
    case 2: return ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
    case 3: return ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    default:
      return ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
  }
}

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

std::string_view trim_unicode_ws(std::string_view s) {
  // One forward pass: the first and the last code point that is not white
  // space (an ill-formed byte counts as not white space).
  size_t i = 0, consumed = 0, first = s.size(), last_end = 0;
  while (i < s.size()) {
    size_t n = utf8_sequence(s, i, consumed);
    bool ws = false;
    if (n == 0)
      n = consumed;
    else
      ws = is_white_space(decode(s, i, n));
    if (!ws) {
      if (first == s.size()) first = i;
      last_end = i + n;
    }
    i += n;
  }
  if (first == s.size()) return s.substr(0, 0);
  return s.substr(first, last_end - first);
}

std::optional<std::string> env_utf8(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string value(v);
  if (!kavlo::is_valid_utf8(value)) return std::nullopt;
  return value;
}

std::optional<std::string> env_text(const char* name) {
  auto v = env_utf8(name);
  if (!v) return std::nullopt;
  std::string_view t = trim_unicode_ws(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint32_t out = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return out;
}

uint32_t env_u32(const char* name, uint32_t fallback) {
  auto v = env_utf8(name);
  if (!v) return fallback;
  auto n = parse_u32(trim_unicode_ws(*v));
  return n ? *n : fallback;
}

}  // namespace vantro::models
