/*
 * Computes retry delays that double up to a ceiling, with a small class that counts the attempts.
 */
#include "vantro/session_runtime/backend_recovery/backoff.hpp"

#include <algorithm>
#include <limits>

namespace vantro::session_runtime {

// Base 100 and max 1000 give 100, 200, 400, 800 and then 1000 for attempts 0 to 4.
uint64_t backoff_delay_ms(uint64_t base_ms, uint64_t max_ms, uint32_t attempt) {
  const uint32_t shift = std::min<uint32_t>(attempt, 30);
  // A max below the base gives way to it: base 500 with max 200 stays at 500.
  const uint64_t cap = std::max(base_ms, max_ms);
  // base << shift, saturating.
  const uint64_t scaled =
      base_ms > (std::numeric_limits<uint64_t>::max() >> shift) ? std::numeric_limits<uint64_t>::max() : base_ms << shift;
  return std::min(scaled, cap);
}

ExponentialBackoff::ExponentialBackoff(std::chrono::milliseconds base, std::chrono::milliseconds maximum)
    : base_ms_(base.count() <= 0 ? 1 : static_cast<uint64_t>(base.count())),
      max_ms_(maximum.count() <= 0 ? 0 : static_cast<uint64_t>(maximum.count())) {}

std::chrono::milliseconds ExponentialBackoff::next() {
  const uint64_t d = backoff_delay_ms(base_ms_, max_ms_, attempt_);
  // Stops at the top, since wrapping to 0 would restart at the base delay.
  if (attempt_ != std::numeric_limits<uint32_t>::max()) ++attempt_;
  return std::chrono::milliseconds(static_cast<int64_t>(std::min<uint64_t>(d, std::numeric_limits<int64_t>::max())));
}

}  // namespace vantro::session_runtime
