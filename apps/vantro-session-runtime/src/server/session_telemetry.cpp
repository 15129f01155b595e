#include "vantro/session_runtime/server/session_telemetry.hpp"

#include <mutex>

#include "kavlo/base/log.hpp"

namespace vantro::session_runtime {

namespace {
constexpr const char* kTarget = "vantro_session_runtime::server";

class LoggedSpan final : public SessionSpan {
 public:
  explicit LoggedSpan(std::string name) : name_(std::move(name)) {}
  ~LoggedSpan() override { KLOG_DEBUG(kTarget, "session span ended", {{"span", name_}}); }

 private:
  std::string name_;
};

// Records span starts and ends in the log only.
class LoggingTelemetry final : public SessionTelemetry {
 public:
  std::shared_ptr<SessionSpan> start_span(std::string_view tracer, std::string_view name, const TextMap&,
                                          std::vector<SpanAttribute> attributes) override {
    if (kavlo::log::enabled(kTarget, kavlo::log::Level::Debug)) {
      kavlo::log::Event e;
      e.target = kTarget;
      e.level = kavlo::log::Level::Debug;
      e.message = "session span started";
      e.fields.emplace_back("tracer", tracer);
      e.fields.emplace_back("span", name);
      for (const auto& a : attributes)
        std::visit([&](const auto& v) { e.fields.emplace_back("span." + a.key, v); }, a.value);
      kavlo::log::emit(std::move(e));
    }
    return std::make_shared<LoggedSpan>(std::string(name));
  }
  std::shared_ptr<void> attach(const std::shared_ptr<SessionSpan>&) override { return nullptr; }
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
  if (!slot()) slot() = std::make_shared<LoggingTelemetry>();
  return slot();
}

}  // namespace vantro::session_runtime
