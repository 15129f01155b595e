// Plain decimal numbers as environment variables and version strings carry
// them: an optional '+', then digits only.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kavlo {

// The value of `s`, or nothing when it is empty, holds anything but digits
// (after one leading '+') or does not fit in 64 bits.
inline std::optional<uint64_t> parse_unsigned_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace kavlo
