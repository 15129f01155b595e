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

// A copyable handle on a channel's shared state that keeps count of its
// copies: `Side::attach(state)` runs for every new handle and
// `Side::detach(state)` for every one that goes (destroyed, assigned over or
// reset), each under the state's own lock. Moving hands the state on.
template <typename State, typename Side>
class CountedHandle {
 public:
  CountedHandle() = default;
  CountedHandle(const CountedHandle& o) : st_(o.st_) { attach(); }
  CountedHandle(CountedHandle&& o) noexcept : st_(std::move(o.st_)) {}
  CountedHandle& operator=(CountedHandle o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~CountedHandle() { reset(); }

  bool valid() const { return static_cast<bool>(st_); }

 protected:
  explicit CountedHandle(std::shared_ptr<State> st) : st_(std::move(st)) { attach(); }
  // Drops this handle now.
  void reset() {
    if (!st_) return;
    Side::detach(*st_);
    st_.reset();
  }
  std::shared_ptr<State> st_;

 private:
  void attach() {
    if (st_) Side::attach(*st_);
  }
};

namespace detail {
// The last sender wakes the receivers, which then see Disconnected.
struct SenderSide {
  template <typename State>
  static void attach(State& st) {
    std::lock_guard lk(st.mu);
    ++st.senders;
  }
  template <typename State>
  static void detach(State& st) {
    bool last;
    {
      std::lock_guard lk(st.mu);
      last = --st.senders == 0;
    }
    if (last) st.not_empty.notify_all();
  }
};
// The last receiver drops what is queued and wakes the senders.
struct ReceiverSide {
  template <typename State>
  static void attach(State& st) {
    std::lock_guard lk(st.mu);
    ++st.receivers;
  }
  template <typename State>
  static void detach(State& st) {
    bool last;
    decltype(st.queue) dropped;  // destroyed outside the lock
    {
      std::lock_guard lk(st.mu);
      last = --st.receivers == 0;
      if (last) dropped.swap(st.queue);
    }
    if (last) st.not_full.notify_all();
  }
};
}  // namespace detail

template <typename T>
class Sender;
template <typename T>
class Receiver;

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity);

template <typename T>
class Sender : public CountedHandle<detail::ChannelState<T>, detail::SenderSide> {
  using Handle = CountedHandle<detail::ChannelState<T>, detail::SenderSide>;
  using Handle::st_;

 public:
  Sender() = default;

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
  std::size_t len() const {
    if (!st_) return 0;
    std::lock_guard lk(st_->mu);
    return st_->queue.size();
  }
  std::size_t capacity() const { return st_ ? st_->capacity : 0; }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : Handle(std::move(st)) {}
};

template <typename T>
class Receiver : public CountedHandle<detail::ChannelState<T>, detail::ReceiverSide> {
  using Handle = CountedHandle<detail::ChannelState<T>, detail::ReceiverSide>;
  using Handle::st_;

 public:
  Receiver() = default;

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
  std::size_t len() const {
    if (!st_) return 0;
    std::lock_guard lk(st_->mu);
    return st_->queue.size();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : Handle(std::move(st)) {}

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
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto st = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace kavlo
