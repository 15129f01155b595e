// The process-wide subscriber: level filter, console line through
// LogTeeWriter, and the OTLP log and trace bridges.
#pragma once

#include <memory>

#include "kavlo/base/log.hpp"
#include "vantro/session_runtime/telemetry/filter.hpp"
#include "vantro/session_runtime/telemetry/otlp.hpp"
#include "vantro/session_runtime/telemetry/tee_writer.hpp"

namespace vantro::session_runtime::telemetry {

class TelemetrySubscriber : public kavlo::log::Subscriber {
 public:
  TelemetrySubscriber(LevelFilter filter, std::shared_ptr<kavlo::log::Writer> console, bool color,
                      std::shared_ptr<LoggerProvider> logs, std::shared_ptr<TracerProvider> traces,
                      std::shared_ptr<const SecretScrubber> scrubber);

  bool enabled(std::string_view target, kavlo::log::Level level) const override;
  void on_event(const kavlo::log::Event& event) override;
  void flush() override;
  void on_span_start(kavlo::trace::SpanData& span) override;
  void on_span_end(const kavlo::trace::SpanData& span) override;

  const LevelFilter& filter() const { return filter_; }

 private:
  LevelFilter filter_;
  std::shared_ptr<kavlo::log::Writer> console_;
  bool color_;
  std::shared_ptr<LoggerProvider> logs_;
  std::shared_ptr<TracerProvider> traces_;
  std::shared_ptr<const SecretScrubber> scrubber_;
};

// Forwards records of spdlog's default logger (the logging facade outside
// libraries use) into the installed subscriber, target = logger name or
// "spdlog"; its level follows the filter's most verbose level.
void install_spdlog_bridge(const LevelFilter& filter);

}  // namespace vantro::session_runtime::telemetry
