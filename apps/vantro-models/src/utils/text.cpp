/*
 * Reads environment variables as checked text or numbers. env_utf8 is the base of the other
 * readers: it turns both an unset variable and invalid UTF-8 into nullopt, so callers cannot tell
 * them apart. Trimming is done by the readers above it, not by parse_u32.
 */
#include "vantro/models/utils/text.hpp"

#include <charconv>
#include <cstdlib>

namespace vantro::models {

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
  std::string_view t = kavlo::trim_unicode_space(*v);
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
  // All digits but too large, as 4294967296, ends here with a range error.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return out;
}

uint32_t env_u32(const char* name, uint32_t fallback) {
  auto v = env_utf8(name);
  if (!v) return fallback;
  auto n = parse_u32(kavlo::trim_unicode_space(*v));
  return n ? *n : fallback;
}

}  // namespace vantro::models
