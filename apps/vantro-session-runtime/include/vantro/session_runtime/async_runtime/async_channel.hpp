// A channel from plain threads (or tasks) into one task of the shared async
// runtime.
//
//   auto [tx, rx] = make_async_channel<Item>(128);     // or kUnbounded
//   tx.send(item);                  // plain thread: waits for room (never on a runtime thread)
//   tx.try_send(item);              // anywhere: Full / Disconnected
//   std::optional<Item> v = co_await rx.async_recv(asio::use_awaitable);
//
// asio's own channels drop what is buffered when they are closed; here the
// receiver drains every queued item before it sees the end (nullopt), which
// is what the backend workers rely on when a session drops its input sender.
// One receiver; any number of senders.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>

#include "kavlo/base/channel.hpp"

namespace vantro::session_runtime {

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

namespace detail {
template <typename T>
struct AsyncChannelState {
  explicit AsyncChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mu;
  std::condition_variable not_full;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
  // The parked receive of the receiver, if any, and its number.
  std::function<void(std::optional<T>)> waiting;
  uint64_t waiting_ticket = 0;
};

// The last sender ends a parked receive when nothing is left to deliver.
struct AsyncSenderSide {
  template <typename T>
  static void attach(AsyncChannelState<T>& st) {
    std::lock_guard lk(st.mu);
    ++st.senders;
  }
  template <typename T>
  static void detach(AsyncChannelState<T>& st) {
    std::function<void(std::optional<T>)> wake;
    {
      std::lock_guard lk(st.mu);
      if (--st.senders == 0 && st.queue.empty() && st.waiting) {
        wake = std::move(st.waiting);
        st.waiting = nullptr;
      }
    }
    if (wake) wake(std::nullopt);
  }
};
}  // namespace detail

template <typename T>
class AsyncSender;
template <typename T>
class AsyncReceiver;
template <typename T>
std::pair<AsyncSender<T>, AsyncReceiver<T>> make_async_channel(std::size_t capacity);

template <typename T>
class AsyncSender : public kavlo::CountedHandle<detail::AsyncChannelState<T>, detail::AsyncSenderSide> {
  using Handle = kavlo::CountedHandle<detail::AsyncChannelState<T>, detail::AsyncSenderSide>;
  using Handle::st_;

 public:
  AsyncSender() = default;

  std::expected<void, kavlo::SendError> try_send(T v) { return put(std::move(v), /*wait=*/false); }
  // Waits for room; parks the calling thread, which must not be a thread of
  // the shared runtime. Fails only when the receiver is gone.
  std::expected<void, kavlo::SendError> send(T v) { return put(std::move(v), /*wait=*/true); }

  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lk(st_->mu);
    return !st_->receiver_alive;
  }
  // Drops this handle now (the receiver sees the end once no sender remains).
  using Handle::reset;

 private:
  friend std::pair<AsyncSender<T>, AsyncReceiver<T>> make_async_channel<T>(std::size_t);
  explicit AsyncSender(std::shared_ptr<detail::AsyncChannelState<T>> st) : Handle(std::move(st)) {}
  std::expected<void, kavlo::SendError> put(T v, bool wait) {
    if (!st_) return std::unexpected(kavlo::SendError::Disconnected);
    std::function<void(std::optional<T>)> wake;
    {
      std::unique_lock lk(st_->mu);
      if (wait)
        st_->not_full.wait(lk, [&] { return !st_->receiver_alive || st_->queue.size() < st_->capacity; });
      if (!st_->receiver_alive) return std::unexpected(kavlo::SendError::Disconnected);
      if (st_->waiting) {
        // The receiver is parked on an empty queue: hand the item over directly.
        wake = std::move(st_->waiting);
        st_->waiting = nullptr;
      } else {
        if (st_->queue.size() >= st_->capacity) return std::unexpected(kavlo::SendError::Full);
        st_->queue.push_back(std::move(v));
        return {};
      }
    }
    wake(std::optional<T>(std::move(v)));
    return {};
  }
};

template <typename T>
class AsyncReceiver {
 public:
  AsyncReceiver() = default;
  AsyncReceiver(const AsyncReceiver&) = delete;
  AsyncReceiver& operator=(const AsyncReceiver&) = delete;
  AsyncReceiver(AsyncReceiver&& o) noexcept : st_(std::move(o.st_)) {}
  AsyncReceiver& operator=(AsyncReceiver&& o) noexcept {
    if (this != &o) {
      close();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~AsyncReceiver() { close(); }

  // Completes with the next item, or nullopt once every sender is gone and
  // the queue is drained. At most one receive may be pending. Cancelling the
  // awaiting task ends a parked receive with nullopt (the items stay queued).
  template <typename Token>
  auto async_recv(Token&& token) {
    return asio::async_initiate<Token, void(std::optional<T>)>(
        [st = st_](auto handler) {
          using Handler = decltype(handler);
          auto ex = asio::get_associated_executor(handler);
          auto slot = asio::get_associated_cancellation_slot(handler);
          std::optional<T> ready;  // stays empty when the channel has ended
          {
            std::unique_lock lk(st->mu);
            if (!st->queue.empty()) {
              ready.emplace(std::move(st->queue.front()));
              st->queue.pop_front();
            } else if (st->senders != 0) {
              const uint64_t ticket = ++st->waiting_ticket;
              // Assigned before the receive is parked, so that a completion
              // (which clears the slot) always comes after it.
              if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr<detail::AsyncChannelState<T>>(st), ticket](asio::cancellation_type) {
                  auto s = weak.lock();
                  if (!s) return;
                  std::function<void(std::optional<T>)> parked;
                  {
                    std::lock_guard g(s->mu);
                    if (s->waiting && s->waiting_ticket == ticket) {
                      parked = std::move(s->waiting);
                      s->waiting = nullptr;
                    }
                  }
                  if (parked) parked(std::nullopt);
                });
              }
              auto h = std::make_shared<Handler>(std::move(handler));
              st->waiting = [h, ex](std::optional<T> v) mutable {
                asio::post(ex, [h, v = std::move(v)]() mutable {
                  asio::get_associated_cancellation_slot(*h).clear();
                  std::move(*h)(std::move(v));
                });
              };
              return;
            }
          }
          st->not_full.notify_one();
          asio::post(ex, [h = std::move(handler), v = std::move(ready)]() mutable { std::move(h)(std::move(v)); });
        },
        token);
  }

  std::expected<T, kavlo::RecvError> try_recv() {
    if (!st_) return std::unexpected(kavlo::RecvError::Disconnected);
    std::unique_lock lk(st_->mu);
    if (!st_->queue.empty()) {
      T v = std::move(st_->queue.front());
      st_->queue.pop_front();
      lk.unlock();
      st_->not_full.notify_one();
      return v;
    }
    if (st_->senders == 0) return std::unexpected(kavlo::RecvError::Disconnected);
    return std::unexpected(kavlo::RecvError::Empty);
  }

  // Closes the channel for the senders; queued items are dropped.
  void close() {
    if (!st_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lk(st_->mu);
      st_->receiver_alive = false;
      dropped.swap(st_->queue);
    }
    st_->not_full.notify_all();
    st_.reset();
  }

 private:
  friend std::pair<AsyncSender<T>, AsyncReceiver<T>> make_async_channel<T>(std::size_t);
  explicit AsyncReceiver(std::shared_ptr<detail::AsyncChannelState<T>> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::AsyncChannelState<T>> st_;
};

template <typename T>
std::pair<AsyncSender<T>, AsyncReceiver<T>> make_async_channel(std::size_t capacity) {
  auto st = std::make_shared<detail::AsyncChannelState<T>>(capacity);
  return {AsyncSender<T>(st), AsyncReceiver<T>(st)};
}

}  // namespace vantro::session_runtime
