#include "kavlo/platform/screen_capture_access.hpp"

namespace kavlo::platform::screen_capture_access {

namespace {
std::mutex g_mu;
std::shared_ptr<Access>& slot() {
  // Never destroyed: detached threads may still use it while the process exits.
  static auto* a = new std::shared_ptr<Access>(std::make_shared<InMemoryAccess>());
  return *a;
}
}  // namespace

Access& access() {
  std::lock_guard lk(g_mu);
  return *slot();
}
void set_access(std::shared_ptr<Access> a) {
  std::lock_guard lk(g_mu);
  slot() = a ? std::move(a) : std::make_shared<InMemoryAccess>();
}

bool InMemoryAccess::preflight() {
  std::lock_guard lk(mu_);
  return granted_;
}
bool InMemoryAccess::request() {
  std::lock_guard lk(mu_);
  ++requests_;
  if (grant_on_request_) granted_ = true;
  return granted_;
}
int InMemoryAccess::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

}  // namespace kavlo::platform::screen_capture_access
