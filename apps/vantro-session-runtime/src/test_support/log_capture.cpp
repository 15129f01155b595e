#include "vantro/session_runtime/test_support/log_capture.hpp"

#include "kavlo/base/trace.hpp"

namespace vantro::session_runtime::test_support {

struct LogCapture::Sink : kavlo::log::Subscriber {
  mutable std::mutex mu;
  std::vector<kavlo::log::Event> events;
  std::vector<SpanSeen> spans;
  bool enabled(std::string_view, kavlo::log::Level) const override { return true; }
  void on_event(const kavlo::log::Event& e) override {
    // Kept without its spans: they refer back to this subscriber.
    kavlo::log::Event copy = e;
    copy.spans.clear();
    std::lock_guard lk(mu);
    events.push_back(std::move(copy));
  }
  void on_span_start(kavlo::trace::SpanData& span) override {
    std::lock_guard lk(mu);
    spans.push_back({span.name, span.context.trace_id_hex(), false});
  }
  void on_span_end(const kavlo::trace::SpanData& span) override {
    std::lock_guard lk(mu);
    for (auto& s : spans)
      if (s.name == span.name && s.trace_id == span.context.trace_id_hex()) s.ended = true;
  }
};

std::vector<LogCapture::SpanSeen> LogCapture::spans() const {
  std::lock_guard lk(sink_->mu);
  return sink_->spans;
}

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), previous_(kavlo::log::subscriber()) {
  kavlo::log::set_subscriber(sink_);
}

LogCapture::~LogCapture() { kavlo::log::set_subscriber(previous_); }

std::vector<kavlo::log::Event> LogCapture::events() const {
  std::lock_guard lk(sink_->mu);
  return sink_->events;
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (const auto& e : events()) out.push_back(e.message);
  return out;
}

std::size_t LogCapture::count(std::string_view message) const {
  std::size_t n = 0;
  for (const auto& e : events())
    if (e.message == message) ++n;
  return n;
}

std::optional<kavlo::log::Event> LogCapture::find(std::string_view message) const {
  for (const auto& e : events())
    if (e.message == message) return e;
  return std::nullopt;
}

std::optional<std::string> LogCapture::field(std::string_view message, std::string_view field) const {
  auto e = find(message);
  if (!e) return std::nullopt;
  for (const auto& f : e->fields)
    if (f.name == field) return kavlo::log::value_to_string(f.value);
  return std::nullopt;
}

void LogCapture::clear() {
  std::lock_guard lk(sink_->mu);
  sink_->events.clear();
}

}  // namespace vantro::session_runtime::test_support
