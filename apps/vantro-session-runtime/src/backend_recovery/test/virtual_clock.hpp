// A virtual AsyncClock for tests of polls and back-offs: a sleep moves the
// clock forward at once (after yielding to the runtime) and is recorded.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "vantro/session_runtime/backend_recovery/async_clock.hpp"

namespace vantro::session_runtime::testing {

class VirtualAsyncClock final : public AsyncClock {
 public:
  TimePoint now() const override {
    std::lock_guard lk(mu_);
    return origin_ + offset_;
  }
  asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
    {
      std::lock_guard lk(mu_);
      sleeps_.push_back(d);
      if (d.count() > 0) offset_ += d;
    }
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  // Moves the clock without a sleep (e.g. to stand for a slow read).
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lk(mu_);
    offset_ += d;
  }
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard lk(mu_);
    return sleeps_;
  }
  std::chrono::milliseconds elapsed() const {
    std::lock_guard lk(mu_);
    return std::chrono::duration_cast<std::chrono::milliseconds>(offset_);
  }

 private:
  mutable std::mutex mu_;
  TimePoint origin_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration offset_{};
  std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace vantro::session_runtime::testing
