// Collects the structured log events emitted while it exists.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "kavlo/base/log.hpp"

namespace vantro::models::test_support {

class LogCapture : public kavlo::log::Subscriber {
 public:
  static std::shared_ptr<LogCapture> install() {
    auto c = std::make_shared<LogCapture>();
    c->previous_ = kavlo::log::subscriber();
    kavlo::log::set_subscriber(c);
    return c;
  }
  ~LogCapture() override = default;
  void uninstall() { kavlo::log::set_subscriber(previous_); }

  bool enabled(std::string_view, kavlo::log::Level) const override { return true; }
  void on_event(const kavlo::log::Event& e) override {
    std::lock_guard lk(mu_);
    events_.push_back(e);
  }
  std::vector<kavlo::log::Event> events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  // Events whose target equals `target` (all when empty).
  std::vector<kavlo::log::Event> events_for(const std::string& target) const {
    std::vector<kavlo::log::Event> out;
    for (auto& e : events())
      if (target.empty() || e.target == target) out.push_back(e);
    return out;
  }
  void clear() {
    std::lock_guard lk(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<kavlo::log::Event> events_;
  std::shared_ptr<kavlo::log::Subscriber> previous_;
};

// Restores the previous subscriber when the scope ends.
struct ScopedLogCapture {
  std::shared_ptr<LogCapture> capture = LogCapture::install();
  ~ScopedLogCapture() { capture->uninstall(); }
  LogCapture* operator->() const { return capture.get(); }
};

}  // namespace vantro::models::test_support
