// Bounded multi-producer, multi-consumer channel.
//
//   auto [tx, rx] = kavlo::make_channel<Event>(10000);
//   tx.try_send(ev);                       // Full when at capacity: drop and count
//   auto r = rx.recv_timeout(500ms);       // value, or RecvError::Timeout / ::Disconnected
//
// Senders and receivers are copyable handles. When the last Sender goes, the
// receivers drain what is queued and then see Disconnected; when the last
// Receiver goes, sends fail with Disconnected.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kavlo {

enum class SendError { Full, Disconnected };
enum class RecvError { Empty, Timeout, Disconnected };

inline const char* to_string(SendError e) {
  return e == SendError::Full ? "channel full" : "channel disconnected";
}
inline const char* to_string(RecvError e) {
  switch (e) {
    case RecvError::Empty: return "channel empty";
    case RecvError::Timeout: return "receive timed out";
    default: return "channel disconnected";
  }
}

namespace detail {
template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mu;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 0;
  std::size_t receivers = 0;
};
}  // namespace detail

template <typename T>
class Sender;
template <typename T>
class Receiver;

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity);

template <typename T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : st_(o.st_) { attach(); }
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() { detach(); }

  // Queues `v` unless the channel is full or has no receiver.
  std::expected<void, SendError> try_send(T v) {
    if (!st_) return std::unexpected(SendError::Disconnected);
    std::unique_lock lk(st_->mu);
    if (st_->receivers == 0) return std::unexpected(SendError::Disconnected);
    if (st_->queue.size() >= st_->capacity) return std::unexpected(SendError::Full);
    st_->queue.push_back(std::move(v));
    lk.unlock();
    st_->not_empty.notify_one();
    return {};
  }

  // Waits for room; fails only when every receiver is gone.
  std::expected<void, SendError> send(T v) {
    if (!st_) return std::unexpected(SendError::Disconnected);
    std::unique_lock lk(st_->mu);
    st_->not_full.wait(lk, [&] { return st_->receivers == 0 || st_->queue.size() < st_->capacity; });
    if (st_->receivers == 0) return std::unexpected(SendError::Disconnected);
    st_->queue.push_back(std::move(v));
    lk.unlock();
    st_->not_empty.notify_one();
    return {};
  }

  // Waits up to `timeout` for room (Full when it does not come).
  template <typename Rep, typename Period>
  std::expected<void, SendError> send_timeout(T v, std::chrono::duration<Rep, Period> timeout) {
    if (!st_) return std::unexpected(SendError::Disconnected);
    std::unique_lock lk(st_->mu);
    bool ok = st_->not_full.wait_for(
        lk, timeout, [&] { return st_->receivers == 0 || st_->queue.size() < st_->capacity; });
    if (st_->receivers == 0) return std::unexpected(SendError::Disconnected);
    if (!ok) return std::unexpected(SendError::Full);
    st_->queue.push_back(std::move(v));
    lk.unlock();
    st_->not_empty.notify_one();
    return {};
  }

  bool is_disconnected() const {
    if (!st_) return true;
    std::lock_guard lk(st_->mu);
    return st_->receivers == 0;
  }
  bool valid() const { return static_cast<bool>(st_); }
  std::size_t len() const {
    if (!st_) return 0;
    std::lock_guard lk(st_->mu);
    return st_->queue.size();
  }
  std::size_t capacity() const { return st_ ? st_->capacity : 0; }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) { attach(); }
  void attach() {
    if (!st_) return;
    std::lock_guard lk(st_->mu);
    ++st_->senders;
  }
  void detach() {
    if (!st_) return;
    bool last;
    {
      std::lock_guard lk(st_->mu);
      last = --st_->senders == 0;
    }
    if (last) st_->not_empty.notify_all();
    st_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver& o) : st_(o.st_) { attach(); }
  Receiver(Receiver&& o) noexcept : st_(std::move(o.st_)) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Receiver() { detach(); }

  std::expected<T, RecvError> try_recv() {
    if (!st_) return std::unexpected(RecvError::Disconnected);
    std::unique_lock lk(st_->mu);
    return take(lk, /*timed_out=*/false);
  }

  // Waits without limit; Disconnected once every sender is gone and the queue is drained.
  std::expected<T, RecvError> recv() {
    if (!st_) return std::unexpected(RecvError::Disconnected);
    std::unique_lock lk(st_->mu);
    st_->not_empty.wait(lk, [&] { return !st_->queue.empty() || st_->senders == 0; });
    return take(lk, false);
  }

  template <typename Clock, typename Dur>
  std::expected<T, RecvError> recv_deadline(std::chrono::time_point<Clock, Dur> deadline) {
    if (!st_) return std::unexpected(RecvError::Disconnected);
    std::unique_lock lk(st_->mu);
    bool ready = st_->not_empty.wait_until(
        lk, deadline, [&] { return !st_->queue.empty() || st_->senders == 0; });
    return take(lk, !ready);
  }

  template <typename Rep, typename Period>
  std::expected<T, RecvError> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    return recv_deadline(std::chrono::steady_clock::now() + timeout);
  }

  bool is_disconnected() const {
    if (!st_) return true;
    std::lock_guard lk(st_->mu);
    return st_->senders == 0;
  }
  bool valid() const { return static_cast<bool>(st_); }
  std::size_t len() const {
    if (!st_) return 0;
    std::lock_guard lk(st_->mu);
    return st_->queue.size();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) { attach(); }

  std::expected<T, RecvError> take(std::unique_lock<std::mutex>& lk, bool timed_out) {
    if (!st_->queue.empty()) {
      T v = std::move(st_->queue.front());
      st_->queue.pop_front();
      lk.unlock();
      st_->not_full.notify_one();
      return v;
    }
    if (st_->senders == 0) return std::unexpected(RecvError::Disconnected);
    return std::unexpected(timed_out ? RecvError::Timeout : RecvError::Empty);
  }
  void attach() {
    if (!st_) return;
    std::lock_guard lk(st_->mu);
    ++st_->receivers;
  }
  void detach() {
    if (!st_) return;
    bool last;
    std::deque<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lk(st_->mu);
      last = --st_->receivers == 0;
      if (last) dropped.swap(st_->queue);
    }
    if (last) st_->not_full.notify_all();
    st_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto st = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace kavlo
