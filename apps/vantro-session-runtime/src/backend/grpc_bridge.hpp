// Joins gRPC's callback world to the shared asio runtime: a callback that
// gRPC invokes on one of its own threads completes a coroutine on the
// coroutine's executor.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <grpcpp/channel.h>

namespace vantro::session_runtime::backend::detail {

// Suspends the coroutine until `start` has called the function it is given
// (once, from any thread); returns the value passed. When the awaiting task
// is cancelled, `on_cancel` runs (it should make the callback come soon);
// without one the wait ends at once with T{} and the late callback is ignored.
//
// Not a coroutine itself (the awaitable is the asynchronous operation), so
// no frame holds the captures twice.
template <typename T, typename Start>
asio::awaitable<T> await_callback(Start start, std::function<void()> on_cancel = {}) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
      [start = std::move(start), on_cancel = std::move(on_cancel)](auto handler) mutable {
        using Handler = decltype(handler);
        struct Once {
          std::mutex mu;
          std::optional<Handler> h;
        };
        auto ex = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto once = std::make_shared<Once>();
        once->h.emplace(std::move(handler));
        auto complete = [once, ex](T v) {
          std::optional<Handler> h;
          {
            std::lock_guard lk(once->mu);
            if (once->h) {
              h.emplace(std::move(*once->h));
              once->h.reset();
            }
          }
          if (!h) return;
          asio::post(ex, [h = std::move(h), v = std::move(v)]() mutable {
            asio::get_associated_cancellation_slot(*h).clear();
            std::move (*h)(std::move(v));
          });
        };
        if (slot.is_connected()) {
          if (on_cancel)
            slot.assign([on_cancel](asio::cancellation_type) { on_cancel(); });
          else
            slot.assign([complete](asio::cancellation_type) { complete(T{}); });
        }
        start(complete);
      },
      asio::use_awaitable);
}

// Calls `done(changed)` once the channel's state differs from `last` or the
// deadline passed (gRPC's state notifications, served by one process-wide
// completion-queue thread).
void notify_on_state_change(const std::shared_ptr<grpc::Channel>& channel, grpc_connectivity_state last,
                            std::chrono::system_clock::time_point deadline, std::function<void(bool)> done);

}  // namespace vantro::session_runtime::backend::detail
