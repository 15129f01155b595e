#include "kavlo/platform/window_list.hpp"

namespace kavlo::platform::window_list {

namespace {
std::mutex g_mu;
std::shared_ptr<WindowServer>& slot() {
  // Never destroyed: detached threads may still use it while the process exits.
  static auto* s = new std::shared_ptr<WindowServer>(std::make_shared<InMemoryWindowServer>());
  return *s;
}
}  // namespace

std::shared_ptr<WindowServer> window_server() {
  std::lock_guard lk(g_mu);
  return slot();
}
void set_window_server(std::shared_ptr<WindowServer> s) {
  std::lock_guard lk(g_mu);
  slot() = s ? std::move(s) : std::make_shared<InMemoryWindowServer>();
}

std::optional<std::vector<WindowDictionary>> InMemoryWindowServer::copy_window_info(CGWindowListOption option,
                                                                                    CGWindowID) {
  std::lock_guard lk(mu_);
  ++copies_;
  if (fail_) return std::nullopt;
  if (option & kCGWindowListOptionOnScreenOnly) {
    std::vector<WindowDictionary> on;
    for (const auto& w : windows_)
      if (w.is_onscreen.value_or(false)) on.push_back(w);
    return on;
  }
  return windows_;
}
void InMemoryWindowServer::set_windows(std::vector<WindowDictionary> windows) {
  std::lock_guard lk(mu_);
  windows_ = std::move(windows);
}
void InMemoryWindowServer::set_fail(bool fail) {
  std::lock_guard lk(mu_);
  fail_ = fail;
}
int InMemoryWindowServer::copies() const {
  std::lock_guard lk(mu_);
  return copies_;
}

}  // namespace kavlo::platform::window_list
