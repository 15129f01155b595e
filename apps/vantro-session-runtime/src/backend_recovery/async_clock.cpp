/*
 * Gives coroutines a steady clock to read and sleep on, behind an interface and shared as one
 * process-wide instance.
 */
#include "vantro/session_runtime/backend_recovery/async_clock.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vantro::session_runtime {

namespace {
class RealAsyncClock final : public AsyncClock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
    // A zero or negative wait finishes at once, without a timer.
    if (d.count() <= 0) co_return;
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(d);
    co_await t.async_wait(asio::use_awaitable);
  }
};
}  // namespace

std::shared_ptr<AsyncClock> real_async_clock() {
  // Deliberately not deleted, so it stays usable during static destruction.
  static auto* c = new std::shared_ptr<AsyncClock>(std::make_shared<RealAsyncClock>());
  return *c;
}

}  // namespace vantro::session_runtime
