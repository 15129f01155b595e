// Captures every log event while alive (tests only).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavlo/base/log.hpp"

namespace vantro::session_runtime::test_support {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<kavlo::log::Event> events() const;
  std::vector<std::string> messages() const;
  std::size_t count(std::string_view message) const;
  bool contains(std::string_view message) const { return count(message) > 0; }
  std::optional<kavlo::log::Event> find(std::string_view message) const;
  // The value of `field` on the first event with `message`, as text.
  std::optional<std::string> field(std::string_view message, std::string_view field) const;
  void clear();

  // Spans seen: name, trace id (hex) and whether it has ended.
  struct SpanSeen {
    std::string name;
    std::string trace_id;
    bool ended = false;
  };
  std::vector<SpanSeen> spans() const;

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<kavlo::log::Subscriber> previous_;
};

}  // namespace vantro::session_runtime::test_support
