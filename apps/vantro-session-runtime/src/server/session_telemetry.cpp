/*
 * Gives session launches their tracing spans through a replaceable process-wide object. The
 * built-in one starts spans on the process's own tracing and lets a thread enter them later
 * through attach. The slot is guarded by a mutex and handed out as a shared_ptr copy, so replacing
 * it does not destroy an object still in use.
 */
#include "vantro/session_runtime/server/session_telemetry.hpp"

#include <mutex>

#include "kavlo/base/trace.hpp"

namespace vantro::session_runtime {

namespace {
constexpr const char* kTarget = "vantro_session_runtime::server";

class TracedSpan final : public SessionSpan {
 public:
  explicit TracedSpan(kavlo::trace::Span s) : span(std::move(s)) {}
  kavlo::trace::Span span;  // ends with this object
};

// Session spans on the process's tracing: parent from the caller's
// "traceparent", attributes as span fields.
class TraceTelemetry final : public SessionTelemetry {
 public:
  // The first argument, the tracer name, is not used here.
  std::shared_ptr<SessionSpan> start_span(std::string_view, std::string_view name, const TextMap& carrier,
                                          std::vector<SpanAttribute> attributes) override {
    kavlo::trace::SpanOptions options;
    if (auto it = carrier.find("traceparent"); it != carrier.end())
      options.parent = kavlo::trace::parse_traceparent(it->second);
    std::vector<kavlo::log::Field> fields;
    for (const auto& a : attributes)
      std::visit([&](const auto& v) { fields.emplace_back(a.key, v); }, a.value);
    return std::make_shared<TracedSpan>(kavlo::trace::start_span(kavlo::log::Level::Info, kTarget,
                                                                 std::string(name), std::move(fields), options));
  }
  std::shared_ptr<void> attach(const std::shared_ptr<SessionSpan>& span) override {
    // A null span, or one made by another SessionTelemetry, gives null here and so gets no scope.
    auto* traced = dynamic_cast<TracedSpan*>(span.get());
    if (!traced) return nullptr;
    // The caller sees only a shared_ptr<void>, yet releasing the last copy still runs the Scope
    // destructor.
    return std::make_shared<kavlo::trace::Span::Scope>(traced->span.enter());
  }
};

std::mutex g_mu;
std::shared_ptr<SessionTelemetry>& slot() {
  static auto* s = new std::shared_ptr<SessionTelemetry>();
  return *s;
}
}  // namespace

void set_session_telemetry(std::shared_ptr<SessionTelemetry> telemetry) {
  std::lock_guard lk(g_mu);
  slot() = std::move(telemetry);
}

std::shared_ptr<SessionTelemetry> session_telemetry() {
  std::lock_guard lk(g_mu);
  // Created on first use, and again after the slot was set to null.
  if (!slot()) slot() = std::make_shared<TraceTelemetry>();
  return slot();
}

}  // namespace vantro::session_runtime
