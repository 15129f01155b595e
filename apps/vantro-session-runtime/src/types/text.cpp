#include "vantro/session_runtime/types/text.hpp"

#include <cstdint>

namespace vantro::session_runtime {

namespace {
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at s[i]; returns its length (1 for bytes
// that do not start a valid sequence, which never count as white space).
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    out = 0xFFFD;
    return 1;
  }
  char32_t c = len == 1 ? b : b & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb >> 6) != 0x2) {
      out = 0xFFFD;
      return 1;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  out = c;
  return len;
}
}  // namespace

std::string_view trim_whitespace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    char32_t c;
    std::size_t len = decode_at(s, start, c);
    if (!is_white_space(c)) break;
    start += len;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point.
    std::size_t p = end - 1;
    while (p > start && (static_cast<unsigned char>(s[p]) >> 6) == 0x2 && end - p < 4) --p;
    char32_t c;
    std::size_t len = decode_at(s, p, c);
    if (p + len != end || !is_white_space(c)) break;
    end = p;
  }
  return s.substr(start, end - start);
}

}  // namespace vantro::session_runtime
