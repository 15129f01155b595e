/*
 * Turns log events into text lines and hands them to spdlog sinks. log() packs its arguments into
 * an Event, emit() fills in what is not set and passes it to the one process-wide subscriber, and
 * FmtSubscriber formats the line once for its writers. A mutex guards the subscriber slot but is
 * not held while a subscriber handles an event. If the slot is empty, the next use installs a
 * subscriber that writes Info and above to stderr.
 */
#include "kavlo/base/log.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "kavlo/base/thread.hpp"
#include "kavlo/base/trace.hpp"

namespace kavlo::log {

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

// Ignores ASCII case, so "Warning" gives Warn. For an unknown word `out` keeps its old value.
bool parse_level(std::string_view text, Level& out) {
  std::string s;
  for (char c : text) s += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (s == "trace") out = Level::Trace;
  else if (s == "debug") out = Level::Debug;
  else if (s == "info") out = Level::Info;
  else if (s == "warn" || s == "warning") out = Level::Warn;
  else if (s == "error") out = Level::Error;
  else return false;
  return true;
}

std::string value_to_string(const Value& v) {
  struct V {
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t u) const { return std::to_string(u); }
    // fmt writes the shortest text that reads back as the same double, so 0.1 stays "0.1" where
    // std::to_string would give "0.100000".
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(const std::string& s) const { return s; }
  };
  return std::visit(V{}, v);
}

namespace {

// Tells whether a bare value would blur the k=v layout; an empty one would leave nothing after the
// equals sign.
bool needs_quotes(const std::string& s) {
  if (s.empty()) return true;
  for (char c : s)
    if (c == ' ' || c == '"' || c == '=' || c == '\n' || c == '\t') return true;
  return false;
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    // A newline becomes a backslash and an n, so the field does not break the log line in two.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  out += '"';
  return out;
}

const char* level_color(Level l) {
  switch (l) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

class SpdlogWriter : public Writer {
 public:
  explicit SpdlogWriter(std::shared_ptr<spdlog::sinks::sink> sink) : sink_(std::move(sink)) {
    // Prints the message alone, because format_event() has already put time and level into the
    // line.
    sink_->set_pattern("%v");
  }
  void write(std::string_view bytes) override {
    // The sink appends its own end of line.
    if (!bytes.empty() && bytes.back() == '\n') bytes.remove_suffix(1);
    // The message goes straight to the sink without an spdlog logger. The fixed info level never
    // shows, and filtering has been done by the subscriber.
    spdlog::details::log_msg msg(spdlog::source_loc{}, "", spdlog::level::info,
                                 spdlog::string_view_t(bytes.data(), bytes.size()));
    sink_->log(msg);
  }
  void flush() override { sink_->flush(); }

 private:
  std::shared_ptr<spdlog::sinks::sink> sink_;
};

// Never destroyed: detached threads (device and power monitors, keepalive)
// may still log while the process exits.
std::mutex& g_mu = *new std::mutex;
std::shared_ptr<Subscriber>& g_subscriber = *new std::shared_ptr<Subscriber>;

std::shared_ptr<Subscriber> default_subscriber() {
  return std::make_shared<FmtSubscriber>(Level::Info,
                                         std::vector<std::shared_ptr<Writer>>{stderr_writer()},
                                         stderr_is_terminal());
}

}  // namespace

std::shared_ptr<Writer> stderr_writer() {
  // Never destroyed, like the subscriber slot.
  static auto* w = new std::shared_ptr<Writer>(
      std::make_shared<SpdlogWriter>(std::make_shared<spdlog::sinks::stderr_sink_mt>()));
  return *w;
}

std::shared_ptr<Writer> file_writer(const std::string& path) {
  try {
    // Appends to an existing file. spdlog throws when the file cannot be opened; the caller then
    // gets null, an entry that FmtSubscriber skips.
    return std::make_shared<SpdlogWriter>(
        std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, /*truncate=*/false));
  } catch (...) {
    return nullptr;
  }
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

namespace {

// " k=v k2=v2", or "k=v k2=v2" without the leading space.
void append_fields(std::string& out, const std::vector<Field>& fields, bool leading_space) {
  bool first = true;
  for (const auto& f : fields) {
    if (!first || leading_space) out += ' ';
    first = false;
    out += f.name;
    out += '=';
    std::string v = value_to_string(f.value);
    // Only string values are ever quoted: the number 3 gives n=3, the text "a b" gives s="a b".
    out += std::holds_alternative<std::string>(f.value) && needs_quotes(v) ? quoted(v) : v;
  }
}

}  // namespace

// Builds one line, for example "2024-01-02T03:04:05.000006Z  INFO load{id=7}: app: ready n=3",
// ended by a newline. Spans run from outermost to innermost, each with its fields in braces if it
// has some.
std::string format_event(const Event& e, bool color, bool thread_name) {
  int64_t secs = e.unix_nanos / 1'000'000'000;
  int64_t nanos = e.unix_nanos % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1 ns gives
  // 0 s and -1 ns, corrected here to -1 s and 999,999,999 ns.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  std::string out;
  if (gmtime_r(&t, &tm) != nullptr && tm.tm_year + 1900 >= 0 && tm.tm_year + 1900 <= 9999)
    out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nanos / 1000);
  else
    out = "<unknown time> ";
  std::string_view lvl = level_name(e.level);
  // Pads the four-letter names so that INFO and WARN line up with the five-letter ones.
  if (lvl.size() < 5) out += ' ';
  if (color) out += level_color(e.level);
  out += lvl;
  if (color) out += "\x1b[0m";
  out += ' ';
  if (thread_name && !e.thread_name.empty()) {
    out += e.thread_name;
    out += ' ';
  }
  for (const auto& span : e.spans) {
    if (!span) continue;
    out += span->name;
    // Another thread may be changing the fields through Span::set_attribute(). Code that holds
    // this mutex must therefore not log while the span is open on its thread, as the lock would be
    // taken twice.
    std::lock_guard lk(span->mu);
    if (!span->fields.empty()) {
      out += '{';
      append_fields(out, span->fields, false);
      out += '}';
    }
    out += ": ";
  }
  out += e.target;
  out += ": ";
  out += e.message;
  append_fields(out, e.fields, true);
  out += '\n';
  return out;
}

FmtSubscriber::FmtSubscriber(Level min_level, std::vector<std::shared_ptr<Writer>> writers, bool color)
    : min_level_(min_level), writers_(std::move(writers)), color_(color) {}

// Relies on the Level enumerators rising in severity; the target plays no part.
bool FmtSubscriber::enabled(std::string_view, Level level) const { return level >= min_level_; }

void FmtSubscriber::on_event(const Event& event) {
  const std::string line = format_event(event, color_);
  for (auto& w : writers_)
    if (w) w->write(line);
}

void FmtSubscriber::flush() {
  for (auto& w : writers_)
    if (w) w->flush();
}

void set_subscriber(std::shared_ptr<Subscriber> s) {
  std::lock_guard lk(g_mu);
  // A null `s` empties the slot, which brings the default back on the next use.
  g_subscriber = std::move(s);
}

std::shared_ptr<Subscriber> subscriber() {
  std::lock_guard lk(g_mu);
  if (!g_subscriber) g_subscriber = default_subscriber();
  return g_subscriber;
}

bool enabled(std::string_view target, Level level) { return subscriber()->enabled(target, level); }

void emit(Event e) {
  // Zero stands for "not set"; a time, thread name or span list that the caller supplied is kept.
  if (e.unix_nanos == 0)
    e.unix_nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  if (e.thread_name.empty()) e.thread_name = current_thread_name();
  // One copy serves both calls below, so the subscriber that was asked is the one that gets the
  // event, and it stays alive even if set_subscriber() replaces it meanwhile.
  auto s = subscriber();
  if (!s->enabled(e.target, e.level)) return;
  // Done after the level check, so a filtered event does not pay for copying the span stack.
  if (e.spans.empty()) e.spans = trace::current_spans();
  s->on_event(e);
}

void log(Level level, std::string_view target, std::string message, std::vector<Field> fields) {
  Event e;
  e.target.assign(target);
  e.level = level;
  e.message = std::move(message);
  e.fields = std::move(fields);
  emit(std::move(e));
}

void flush() { subscriber()->flush(); }

}  // namespace kavlo::log
