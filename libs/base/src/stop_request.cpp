#include "kavlo/base/stop_request.hpp"

#include <utility>

namespace kavlo {

namespace {
thread_local StopRequestScope* t_innermost = nullptr;
}

StopRequestScope::StopRequestScope(std::function<bool()> requested)
    : requested_(std::move(requested)), outer_(t_innermost) {
  t_innermost = this;
}

StopRequestScope::~StopRequestScope() { t_innermost = outer_; }

bool stop_requested() {
  for (const StopRequestScope* s = t_innermost; s; s = s->outer_)
    if (s->requested_ && s->requested_()) return true;
  return false;
}

bool stop_request_open() { return t_innermost != nullptr; }

}  // namespace kavlo
