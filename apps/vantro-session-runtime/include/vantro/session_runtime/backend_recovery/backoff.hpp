// Exponential back-off shared by the backend workers: reconnects of the
// dictation and meeting streams, their connect phases and the bounded
// retries of idempotent reads.
//
//   ExponentialBackoff b(200ms, 10000ms);
//   sleep(b.next());   // 200, 400, 800, ... 10000, 10000 ms
//   b.reset();         // after a stream that had got going
//
// delay = min(base * 2^min(attempt, 30), max(base, maximum)) in whole
// milliseconds with saturating arithmetic; a base of 0 counts as 1 ms.
#pragma once

#include <chrono>
#include <cstdint>

namespace vantro::session_runtime {

uint64_t backoff_delay_ms(uint64_t base_ms, uint64_t max_ms, uint32_t attempt);

class ExponentialBackoff {
 public:
  ExponentialBackoff(std::chrono::milliseconds base, std::chrono::milliseconds maximum);
  // The delay of the current attempt; then the attempt count rises by one
  // (saturating).
  std::chrono::milliseconds next();
  void reset() { attempt_ = 0; }
  uint32_t attempt() const { return attempt_; }

 private:
  uint64_t base_ms_;
  uint64_t max_ms_;
  uint32_t attempt_ = 0;
};

}  // namespace vantro::session_runtime
