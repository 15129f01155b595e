// Collects what one vx_log logger writes while the collector lives; the
// standard-error echo is off meanwhile. One collector at a time.
//
//   vx_test::LogCollector logs("nkf-net");
//   ... load a bad file ...
//   EXPECT_TRUE(logs.has("missing GGUF key: kgnet.L")) << ::testing::PrintToString(logs.lines());
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vx_log.h"

namespace vx_test {

class LogCollector {
 public:
  explicit LogCollector(std::string logger) : logger_(std::move(logger)) {
    vx_log::set_stderr_enabled(0);
    vx_log::set_log_callback(&LogCollector::collect, this);
  }
  ~LogCollector() { vx_log::set_log_callback(nullptr, nullptr); }
  LogCollector(const LogCollector&) = delete;
  LogCollector& operator=(const LogCollector&) = delete;

  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool has(std::string_view line) const {
    std::lock_guard lock(mu_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  bool has_prefix(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  }

 private:
  static void collect(int32_t, const char* name, const char* message, int64_t, void* user) {
    auto* self = static_cast<LogCollector*>(user);
    if (self->logger_ != name) return;
    std::lock_guard lock(self->mu_);
    self->lines_.push_back(message);
  }

  std::string logger_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace vx_test
