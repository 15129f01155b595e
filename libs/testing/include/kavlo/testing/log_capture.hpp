// Captures log events for assertions while it lives (all levels), then
// restores the previous subscriber.
//
//   kavlo::testing::LogCapture logs;
//   ...
//   EXPECT_EQ(logs.count("Stopping microphone recorder"), 1);
//   auto* e = logs.find("Microphone audio timeout");  // first event with that message
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavlo/base/log.hpp"

namespace kavlo::testing {

class LogCapture {
 public:
  LogCapture() : prev_(kavlo::log::subscriber()), sub_(std::make_shared<Sub>()) { kavlo::log::set_subscriber(sub_); }
  ~LogCapture() {
    kavlo::log::set_subscriber(prev_);
    // Captured events hold the spans they were logged in, and a span holds
    // the subscriber that recorded it: drop the events to break that cycle.
    clear();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<kavlo::log::Event> events() const {
    std::lock_guard lk(sub_->mu);
    return sub_->events;
  }
  // Events whose target equals `target` (all when empty).
  std::vector<kavlo::log::Event> events_for(std::string_view target) const {
    std::lock_guard lk(sub_->mu);
    std::vector<kavlo::log::Event> out;
    for (const auto& e : sub_->events)
      if (target.empty() || e.target == target) out.push_back(e);
    return out;
  }
  size_t count(std::string_view message) const {
    std::lock_guard lk(sub_->mu);
    return size_t(std::count_if(sub_->events.begin(), sub_->events.end(),
                                [&](const auto& e) { return e.message == message; }));
  }
  // The first event with this message.
  std::optional<kavlo::log::Event> find(std::string_view message) const {
    std::lock_guard lk(sub_->mu);
    for (const auto& e : sub_->events)
      if (e.message == message) return e;
    return std::nullopt;
  }
  // The first event with this message, waiting up to `limit` for one
  // logged on another thread.
  std::optional<kavlo::log::Event> wait_for(std::string_view message,
                                            std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lk(sub_->mu);
    std::optional<kavlo::log::Event> hit;
    sub_->cv.wait_for(lk, limit, [&] {
      for (const auto& e : sub_->events)
        if (e.message == message) {
          hit = e;
          return true;
        }
      return false;
    });
    return hit;
  }
  // The text of a field of an event ("" when absent).
  static std::string field(const kavlo::log::Event& e, std::string_view name) {
    for (const auto& f : e.fields)
      if (f.name == name) return kavlo::log::value_to_string(f.value);
    return {};
  }
  // True when any event's message or field text contains `needle`.
  bool mentions(std::string_view needle) const {
    std::lock_guard lk(sub_->mu);
    for (const auto& e : sub_->events) {
      if (e.message.find(needle) != std::string::npos) return true;
      for (const auto& f : e.fields)
        if (kavlo::log::value_to_string(f.value).find(needle) != std::string::npos) return true;
    }
    return false;
  }
  void clear() {
    std::lock_guard lk(sub_->mu);
    sub_->events.clear();
  }

 private:
  struct Sub : kavlo::log::Subscriber {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<kavlo::log::Event> events;
    bool enabled(std::string_view, kavlo::log::Level) const override { return true; }
    void on_event(const kavlo::log::Event& e) override {
      {
        std::lock_guard lk(mu);
        events.push_back(e);
      }
      cv.notify_all();
    }
  };
  std::shared_ptr<kavlo::log::Subscriber> prev_;
  std::shared_ptr<Sub> sub_;
};

}  // namespace kavlo::testing
