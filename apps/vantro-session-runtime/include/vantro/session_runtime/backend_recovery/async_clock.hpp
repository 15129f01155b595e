// The clock the backend workers wait on: monotonic time and sleeps on the
// shared async runtime. Workers take it as a parameter so that tests can
// run polls and back-offs on a virtual clock
// (src/backend_recovery/test/virtual_clock.hpp) without waiting.
#pragma once

#include <chrono>
#include <memory>

#include <asio/awaitable.hpp>

namespace vantro::session_runtime {

class AsyncClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~AsyncClock() = default;
  virtual TimePoint now() const = 0;
  // Completes after `d` (at once for zero or negative). Cancelled with the
  // awaiting task.
  virtual asio::awaitable<void> sleep(std::chrono::milliseconds d) = 0;
};

// The steady clock and asio timers; shared, never null.
std::shared_ptr<AsyncClock> real_async_clock();

}  // namespace vantro::session_runtime
