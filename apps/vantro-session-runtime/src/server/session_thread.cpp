/*
 * Runs a std::function on a POSIX thread with a chosen stack size. The running_ flag lets either
 * join or detach release the thread once; later calls return at once.
 */
#include "vantro/session_runtime/server/session_thread.hpp"

namespace vantro::session_runtime {

namespace {
void* trampoline(void* arg) {
  // Takes ownership of the heap copy, so it is freed when the body returns.
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}
}  // namespace

bool SessionThread::start(std::function<void()> body, SessionThread& out, std::size_t stack_size) {
  return start_or_error(std::move(body), out, stack_size) == 0;
}

int SessionThread::start_or_error(std::function<void()> body, SessionThread& out, std::size_t stack_size) {
  pthread_attr_t attr;
  if (const int rc = pthread_attr_init(&attr); rc != 0) return rc;
  pthread_attr_setstacksize(&attr, stack_size);
  auto* heap = new std::function<void()>(std::move(body));
  pthread_t id;
  int rc = pthread_create(&id, &attr, &trampoline, heap);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread exists to free the body, so it is freed here.
    delete heap;
    return rc;
  }
  out = SessionThread();
  out.id_ = id;
  out.running_ = true;
  return 0;
}

void SessionThread::join() {
  if (!running_) return;
  running_ = false;
  // A thread cannot join itself, so it is detached instead.
  if (pthread_equal(id_, pthread_self())) {
    pthread_detach(id_);
    return;
  }
  pthread_join(id_, nullptr);
}

void SessionThread::detach() {
  if (!running_) return;
  running_ = false;
  pthread_detach(id_);
}

}  // namespace vantro::session_runtime
