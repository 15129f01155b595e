/*
 * Links the stop predicates of each thread into a list running from the innermost scope outward,
 * and a stop asked for at any level counts. Scopes must end in reverse order on the thread that
 * made them.
 */
#include "kavlo/base/stop_request.hpp"

#include <utility>

namespace kavlo {

namespace {
thread_local const StopRequestScope* t_innermost = nullptr;
}

StopRequestScope::StopRequestScope(std::function<bool()> requested)
    : requested_(std::move(requested)), outer_(t_innermost) {
  t_innermost = this;
}

StopRequestScope::~StopRequestScope() { t_innermost = outer_; }

bool StopRequestScope::asks_to_stop() const {
  for (const StopRequestScope* s = this; s; s = s->outer_)
    if (s->requested_ && s->requested_()) return true;
  return false;
}

bool stop_requested() { return t_innermost && t_innermost->asks_to_stop(); }

bool stop_request_open() { return t_innermost != nullptr; }

std::function<bool()> current_stop_request() {
  const StopRequestScope* s = t_innermost;
  if (!s) return {};
  // Holds a plain pointer, so it must not be called once the scope or one enclosing it has ended.
  return [s] { return s->asks_to_stop(); };
}

}  // namespace kavlo
