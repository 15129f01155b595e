/*
 * Fans each log event out to a console writer, a log provider and a tracer provider, each of them
 * optional, after passing it through the scrubber if there is one. Span starts and ends go to the
 * tracer provider alone. A bridge turns spdlog messages into kavlo log events, so code using
 * spdlog's default logger reaches the same logging front end. That bridge applies a coarse level
 * limit inside spdlog first and the exact per-target check in its sink afterwards.
 */
#include "vantro/session_runtime/telemetry/subscriber.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <mutex>

namespace vantro::session_runtime::telemetry {

TelemetrySubscriber::TelemetrySubscriber(LevelFilter filter, std::shared_ptr<kavlo::log::Writer> console, bool color,
                                         std::shared_ptr<LoggerProvider> logs, std::shared_ptr<TracerProvider> traces,
                                         std::shared_ptr<const SecretScrubber> scrubber)
    : filter_(std::move(filter)),
      console_(std::move(console)),
      color_(color),
      logs_(std::move(logs)),
      traces_(std::move(traces)),
      scrubber_(std::move(scrubber)) {}

bool TelemetrySubscriber::enabled(std::string_view target, kavlo::log::Level level) const {
  return filter_.enabled(target, level);
}

void TelemetrySubscriber::on_event(const kavlo::log::Event& event) {
  // Declared at function scope because the reference below may point into it until the last
  // provider has run. Without a scrubber it stays empty and the caller's event is used uncopied.
  std::optional<kavlo::log::Event> clean;
  if (scrubber_) clean = scrubber_->scrubbed(event);
  const kavlo::log::Event& e = clean ? *clean : event;
  if (console_) {
    std::string line = kavlo::log::format_event(e, color_, /*thread_name=*/false);
    // Span fields are printed too; scrub the finished line.
    if (scrubber_) scrubber_->scrub(line);
    console_->write(line);
  }
  if (logs_) logs_->emit(e);
  if (traces_) traces_->on_event(e);
}

void TelemetrySubscriber::flush() {
  if (console_) console_->flush();
}

void TelemetrySubscriber::on_span_start(kavlo::trace::SpanData& span) {
  if (traces_) traces_->on_start(span);
}

void TelemetrySubscriber::on_span_end(const kavlo::trace::SpanData& span) {
  if (traces_) traces_->on_end(span);
}

namespace {

// spdlog's critical has no case of its own and becomes Error through the default branch.
kavlo::log::Level from_spdlog(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace: return kavlo::log::Level::Trace;
    case spdlog::level::debug: return kavlo::log::Level::Debug;
    case spdlog::level::info: return kavlo::log::Level::Info;
    case spdlog::level::warn: return kavlo::log::Level::Warn;
    default: return kavlo::log::Level::Error;
  }
}

class ForwardSink : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  // base_sink holds its non-recursive mutex during this call, so logging through this same sink
  // again from here would deadlock.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The bridge's own logger has an empty name, so its messages get the target "spdlog".
    const std::string target = msg.logger_name.size() ? std::string(msg.logger_name.data(), msg.logger_name.size())
                                                      : std::string("spdlog");
    const auto level = from_spdlog(msg.level);
    if (!kavlo::log::enabled(target, level)) return;
    kavlo::log::log(level, target, std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

}  // namespace

void install_spdlog_bridge(const LevelFilter& filter) {
  auto logger = std::make_shared<spdlog::logger>("", std::make_shared<ForwardSink>());
  // Stays off when the filter enables no level at all. With a maximum of Debug, spdlog drops trace
  // calls before they reach the sink. The level is read once, at installation.
  spdlog::level::level_enum lvl = spdlog::level::off;
  if (auto max = filter.max_level()) {
    switch (*max) {
      case kavlo::log::Level::Trace: lvl = spdlog::level::trace; break;
      case kavlo::log::Level::Debug: lvl = spdlog::level::debug; break;
      case kavlo::log::Level::Info: lvl = spdlog::level::info; break;
      case kavlo::log::Level::Warn: lvl = spdlog::level::warn; break;
      case kavlo::log::Level::Error: lvl = spdlog::level::err; break;
    }
  }
  logger->set_level(lvl);
  spdlog::set_default_logger(std::move(logger));
}

}  // namespace vantro::session_runtime::telemetry
