#include "kavlo/platform/window_capture.hpp"

namespace kavlo::platform::screen_capture_access {

namespace {
std::mutex g_mu;
std::shared_ptr<WindowCapture>& slot() {
  // Never destroyed: detached threads may still use it while the process exits.
  static auto* c = new std::shared_ptr<WindowCapture>(std::make_shared<InMemoryWindowCapture>());
  return *c;
}
}  // namespace

std::shared_ptr<WindowCapture> window_capture() {
  std::lock_guard lk(g_mu);
  return slot();
}
void set_window_capture(std::shared_ptr<WindowCapture> c) {
  std::lock_guard lk(g_mu);
  slot() = c ? std::move(c) : std::make_shared<InMemoryWindowCapture>();
}

const CapturableWindow* InMemoryWindowCapture::find(uint32_t id) const {
  for (const auto& w : windows_)
    if (w.id == id) return &w;
  return nullptr;
}

std::optional<std::vector<uint32_t>> InMemoryWindowCapture::windows(std::string& error) {
  std::lock_guard lk(mu_);
  if (fail_listing_) {
    error = "shareable content unavailable";
    return std::nullopt;
  }
  std::vector<uint32_t> ids;
  for (const auto& w : windows_) ids.push_back(w.id);
  return ids;
}

std::optional<int32_t> InMemoryWindowCapture::owner_pid(uint32_t id, std::string& error) {
  std::lock_guard lk(mu_);
  const auto* w = find(id);
  if (!w || !w->owner_pid) {
    error = "window has no owning application";
    return std::nullopt;
  }
  return w->owner_pid;
}

std::optional<WindowFrame> InMemoryWindowCapture::frame(uint32_t id, std::string& error) {
  std::lock_guard lk(mu_);
  const auto* w = find(id);
  if (!w || !w->frame) {
    error = "window has no frame";
    return std::nullopt;
  }
  return w->frame;
}

std::optional<std::string> InMemoryWindowCapture::title(uint32_t id) {
  std::lock_guard lk(mu_);
  const auto* w = find(id);
  if (!w) return std::nullopt;
  return w->title;
}

std::optional<WindowImage> InMemoryWindowCapture::capture(uint32_t id, std::string& error) {
  std::lock_guard lk(mu_);
  const auto* w = find(id);
  if (!w || !w->image) {
    error = "window capture failed";
    return std::nullopt;
  }
  return w->image;
}

void InMemoryWindowCapture::set_windows(std::vector<CapturableWindow> windows) {
  std::lock_guard lk(mu_);
  windows_ = std::move(windows);
}
void InMemoryWindowCapture::set_fail_listing(bool fail) {
  std::lock_guard lk(mu_);
  fail_listing_ = fail;
}

}  // namespace kavlo::platform::screen_capture_access
