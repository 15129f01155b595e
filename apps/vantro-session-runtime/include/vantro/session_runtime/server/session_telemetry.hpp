// The telemetry seam of the session server: the span that covers a
// session's life, opened by the handlers and attached to the session thread.
// The default implementation opens kavlo::trace spans (parent from the
// caller's "traceparent"); tests install their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vantro/session_runtime/records/session.hpp"

namespace vantro::session_runtime {

struct SpanAttribute {
  std::string key;
  std::variant<std::string, bool, int64_t> value;
};

// A span; it ends when the last reference goes.
class SessionSpan {
 public:
  virtual ~SessionSpan() = default;
};

class SessionTelemetry {
 public:
  virtual ~SessionTelemetry() = default;
  // A span of tracer `tracer`, its parent extracted from `carrier`.
  virtual std::shared_ptr<SessionSpan> start_span(std::string_view tracer, std::string_view name,
                                                  const TextMap& carrier, std::vector<SpanAttribute> attributes) = 0;
  // Makes `span` the current context of the calling thread until the
  // returned guard is dropped.
  virtual std::shared_ptr<void> attach(const std::shared_ptr<SessionSpan>& span) = 0;
};

void set_session_telemetry(std::shared_ptr<SessionTelemetry> telemetry);  // null restores the default
std::shared_ptr<SessionTelemetry> session_telemetry();

inline constexpr std::string_view kSessionTracer = "vantro-session-runtime";

}  // namespace vantro::session_runtime
