// The pacing of checkpoint replays: a token bucket of at most `rate`
// tokens, one added every 1/rate s, starting empty. take() waits for a
// token, so a caller runs at most `rate` steps per second on average, with
// bursts of at most `rate` steps after a stall.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

namespace vantro::session_runtime {

class RateLimiter {
 public:
  // `rate` must not be 0 (callers do not pace then).
  explicit RateLimiter(uint32_t rate)
      : interval_(std::chrono::nanoseconds(std::max<int64_t>(1, 1'000'000'000LL / std::max<uint32_t>(rate, 1)))),
        capacity_(std::max<uint32_t>(rate, 1)),
        last_(std::chrono::steady_clock::now()) {}

  void take() {
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      auto added = (now - last_) / interval_;
      if (added > 0) {
        tokens_ = std::min<uint64_t>(capacity_, tokens_ + static_cast<uint64_t>(added));
        last_ += interval_ * added;
      }
      if (tokens_ > 0) {
        --tokens_;
        return;
      }
      // sleep_until resumes by itself after an interruption.
      std::this_thread::sleep_until(last_ + interval_);
    }
  }

 private:
  std::chrono::nanoseconds interval_;
  uint64_t capacity_;
  uint64_t tokens_ = 0;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace vantro::session_runtime
