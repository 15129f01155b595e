// Structured logging.
//
// An event has a target (the emitting module, e.g. "kavlo_desktop::lib"), a
// level, a message and named fields. Events go to one process-wide
// Subscriber; the default writes formatted lines to standard error at INFO.
// The telemetry set-up installs its own subscriber (filter directives, log
// file tee, OTLP export) through set_subscriber.
//
//   KLOG_INFO("kavlo_desktop::lib", "runtime initialized", {{"ggml_version", v}});
//   KLOG_WARN(target, fmt::format("device {} vanished", name), {{"code", "device_lost"}});
//
// The macros skip building the message and fields when the level is off.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace kavlo::trace {
struct SpanData;
}

namespace kavlo::log {

enum class Level : uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level l);
// Case-insensitive "trace".."error" (also "warning"); false when unknown.
bool parse_level(std::string_view text, Level& out);

using Value = std::variant<bool, int64_t, uint64_t, double, std::string>;

struct Field {
  std::string name;
  Value value;

  Field(std::string n, bool v) : name(std::move(n)), value(v) {}
  Field(std::string n, const char* v) : name(std::move(n)), value(std::string(v ? v : "")) {}
  Field(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
  Field(std::string n, std::string_view v) : name(std::move(n)), value(std::string(v)) {}
  Field(std::string n, double v) : name(std::move(n)), value(v) {}
  Field(std::string n, float v) : name(std::move(n)), value(static_cast<double>(v)) {}
  template <typename I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Field(std::string n, I v) : name(std::move(n)) {
    if constexpr (std::is_signed_v<I>)
      value = static_cast<int64_t>(v);
    else
      value = static_cast<uint64_t>(v);
  }
};

// Field value as text (strings unquoted).
std::string value_to_string(const Value& v);

struct Event {
  std::string target;
  Level level = Level::Info;
  std::string message;
  std::vector<Field> fields;
  int64_t unix_nanos = 0;    // filled by emit() when 0
  std::string thread_name;   // filled by emit() when empty
  // Spans entered on the emitting thread, outermost first (filled by emit()).
  std::vector<std::shared_ptr<trace::SpanData>> spans;
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual bool enabled(std::string_view target, Level level) const = 0;
  virtual void on_event(const Event& event) = 0;
  virtual void flush() {}
  // A span passed enabled() and got its ids; the subscriber may add
  // extra_attributes before the span is handed to its caller.
  virtual void on_span_start(trace::SpanData& span) { (void)span; }
  // The span ended (end_unix_nanos set); called once.
  virtual void on_span_end(const trace::SpanData& span) { (void)span; }
};

// Where formatted lines go.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void write(std::string_view bytes) = 0;
  virtual void flush() {}
};

// Standard error (through spdlog's sink, so lines from many threads never interleave).
std::shared_ptr<Writer> stderr_writer();
// Appends to `path`; nullptr when it cannot be opened.
std::shared_ptr<Writer> file_writer(const std::string& path);
// True when standard error is a terminal.
bool stderr_is_terminal();

// One line: "2026-12-16T16:44:43.123456Z  INFO thread span{k=v}:inner: target: message key=value key2=\"two words\"\n".
// With `color`, the level is wrapped in ANSI colour codes; without
// `thread_name` the thread is left out. Entered spans are shown by name and
// fields, outermost first. A time that cannot be formatted is "<unknown time>".
std::string format_event(const Event& e, bool color, bool thread_name = true);

// The default subscriber: events at or above `min_level` formatted to every writer.
class FmtSubscriber : public Subscriber {
 public:
  FmtSubscriber(Level min_level, std::vector<std::shared_ptr<Writer>> writers, bool color);
  bool enabled(std::string_view target, Level level) const override;
  void on_event(const Event& event) override;
  void flush() override;

 private:
  Level min_level_;
  std::vector<std::shared_ptr<Writer>> writers_;
  bool color_;
};

void set_subscriber(std::shared_ptr<Subscriber> s);
std::shared_ptr<Subscriber> subscriber();

bool enabled(std::string_view target, Level level);
void emit(Event e);
void log(Level level, std::string_view target, std::string message, std::vector<Field> fields = {});
void flush();

}  // namespace kavlo::log

#define KLOG(level_, target_, ...)                                   \
  do {                                                               \
    if (::kavlo::log::enabled((target_), (level_)))                  \
      ::kavlo::log::log((level_), (target_), __VA_ARGS__);           \
  } while (0)
#define KLOG_TRACE(target_, ...) KLOG(::kavlo::log::Level::Trace, target_, __VA_ARGS__)
#define KLOG_DEBUG(target_, ...) KLOG(::kavlo::log::Level::Debug, target_, __VA_ARGS__)
#define KLOG_INFO(target_, ...) KLOG(::kavlo::log::Level::Info, target_, __VA_ARGS__)
#define KLOG_WARN(target_, ...) KLOG(::kavlo::log::Level::Warn, target_, __VA_ARGS__)
#define KLOG_ERROR(target_, ...) KLOG(::kavlo::log::Level::Error, target_, __VA_ARGS__)
