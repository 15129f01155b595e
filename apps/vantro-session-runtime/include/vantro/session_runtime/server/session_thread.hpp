// A joinable thread with a chosen stack size (session threads get 2 MiB).
// Destroying a thread that was neither joined nor detached detaches it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include <pthread.h>

namespace vantro::session_runtime {

inline constexpr std::size_t kSessionThreadStackSize = 2 * 1024 * 1024;

class SessionThread {
 public:
  SessionThread() = default;
  SessionThread(SessionThread&& o) noexcept : id_(o.id_), running_(o.running_) { o.running_ = false; }
  SessionThread& operator=(SessionThread&& o) noexcept {
    if (this != &o) {
      detach();
      id_ = o.id_;
      running_ = o.running_;
      o.running_ = false;
    }
    return *this;
  }
  SessionThread(const SessionThread&) = delete;
  SessionThread& operator=(const SessionThread&) = delete;
  ~SessionThread() { detach(); }

  // Starts `body` on a new thread; false when the system refuses.
  static bool start(std::function<void()> body, SessionThread& out, std::size_t stack_size = kSessionThreadStackSize);
  // As start, answering the system's error number (0 when started).
  static int start_or_error(std::function<void()> body, SessionThread& out,
                            std::size_t stack_size = kSessionThreadStackSize);

  bool joinable() const { return running_; }
  // Waits for the thread (a no-op when called on the thread itself).
  void join();
  void detach();

 private:
  pthread_t id_{};
  bool running_ = false;
};

}  // namespace vantro::session_runtime
