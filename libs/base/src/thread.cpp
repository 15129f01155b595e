/*
 * Names threads, keeping the full name in a thread-local string and giving the kernel a shortened
 * one, and starts and joins them.
 */
#include "kavlo/base/thread.hpp"

#include <pthread.h>

namespace kavlo {

namespace {
thread_local std::string t_name;
}

void set_current_thread_name(std::string_view name) {
  t_name.assign(name);
  // The kernel keeps 15 bytes plus the terminator.
  std::string os_name(name.substr(0, 15));
  pthread_setname_np(pthread_self(), os_name.c_str());
}

const std::string& current_thread_name() { return t_name; }

std::thread spawn_named(std::string name, std::function<void()> fn) {
  return std::thread([name = std::move(name), fn = std::move(fn)]() mutable {
    // Set first, so that log lines from fn carry the name.
    set_current_thread_name(name);
    fn();
  });
}

void join_quietly(std::thread& t) {
  // A thread that joined itself would get an exception.
  if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

}  // namespace kavlo
