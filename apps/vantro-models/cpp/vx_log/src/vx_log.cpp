/*
 * Builds one shared spdlog sink tree on first use and hangs the loggers made here on it, so a
 * record passes from logger to distributing sink to the echo and to the host callback. Public
 * functions reach that tree through state(), which runs the one-time setup first, so no call order
 * is needed between them. Metrics are separate: a table behind its own mutex plus an atomic flag,
 * read by the inference scopes at their start and at their end.
 */
#include "vx_log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace vx_log {

// Hands every record to the host callback, as the bare message (the base
// class's formatter is never used).
class ForwardSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // The base class holds the same mutex while it delivers a record, so callback and user pointer
  // change as a pair, and once this returns no call with the old pair is still running.
  void set_callback(LogCallback cb, void* user) {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = cb;
    user_data_ = user;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (callback_ == nullptr) return;
    // The message holds string views that need not end in a null byte; the copies give the
    // callback proper C strings.
    const std::string name(msg.logger_name.data(), msg.logger_name.size());
    const std::string text(msg.payload.data(), msg.payload.size());
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(msg.time.time_since_epoch()).count();
    // Whole microseconds scaled back to nanoseconds: a record at 1,234,567 ns is reported as
    // 1,234,000.
    callback_(static_cast<int32_t>(msg.level), name.c_str(), text.c_str(),
              static_cast<int64_t>(us) * 1000, user_data_);
  }
  void flush_() override {}

 private:
  LogCallback callback_ = nullptr;
  void* user_data_ = nullptr;
};

namespace {

struct State {
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist;
  // Kept here even while detached, so that the echo can be attached again with its pattern and
  // level intact.
  std::shared_ptr<spdlog::sinks::stderr_color_sink_mt> stderr_sink;
  std::shared_ptr<ForwardSink> forward;
  bool stderr_env_override = false;
  // Mirrors whether stderr_sink is currently in dist.
  std::atomic<bool> stderr_attached{false};
  // Serialises the lookup and registration of new loggers in get_logger.
  std::mutex logger_creation;
};

std::once_flag g_init_once;
State* g_state = nullptr;  // built once, kept for the life of the process

std::mutex g_metrics_mutex;
MetricsCallbacks g_metrics{};
// Lets a scope skip the mutex when no table is installed.
std::atomic<bool> g_metrics_enabled{false};

// Compares exact spellings, so "Off" is not in the list and counts as a value that forces the echo
// on.
bool env_turns_echo_off(const char* v) {
  static const char* const kOff[] = {"0", "false", "FALSE", "no", "NO", "off", "OFF"};
  for (const char* o : kOff)
    if (std::strcmp(v, o) == 0) return true;
  return false;
}

// Runs inside call_once, so it must not call state() or get_logger(), which would enter the same
// call_once again. g_state is set last, when the tree is complete.
void do_init() {
  auto* s = new State();
  const char* env = std::getenv("VX_LOG_STDERR");
  s->stderr_env_override = env != nullptr && env[0] != '\0';
  // The override flag is tested first, so the comparison is not reached with a null env. Unset
  // gives true, "off" gives false, "1" gives true.
  const bool echo_on = !(s->stderr_env_override && env_turns_echo_off(env));

  s->dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
  s->dist->set_level(spdlog::level::trace);

  s->stderr_sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::automatic);
  s->stderr_sink->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v");
  // Loggers and the distributing sink pass everything from trace up; this level alone keeps debug
  // records out of the echo while the host still receives them.
  s->stderr_sink->set_level(spdlog::level::info);
  if (echo_on) {
    s->dist->add_sink(s->stderr_sink);
    s->stderr_attached.store(true, std::memory_order_release);
  }

  s->forward = std::make_shared<ForwardSink>();
  s->forward->set_level(spdlog::level::trace);
  s->dist->add_sink(s->forward);

  auto def = spdlog::get("default");
  if (!def) {
    def = std::make_shared<spdlog::logger>("default", s->dist);
  } else {
    // A logger already registered under this name has its sinks replaced rather than extended, so
    // its records flow through the bridge alone.
    def->sinks().assign(1, s->dist);
  }
  def->set_level(spdlog::level::trace);
  spdlog::set_default_logger(def);
  spdlog::set_level(spdlog::level::trace);
  g_state = s;
}

State& state() {
  init();
  return *g_state;
}

}  // namespace

void init() { std::call_once(g_init_once, do_init); }

// The first lookup serves the usual case without our mutex. The second, under it, catches a thread
// that created the logger in between: registering a name twice makes spdlog throw. A null name is
// treated as the empty one.
spdlog::logger* get_logger(const char* name) {
  State& s = state();
  const std::string n = name ? name : "";
  if (auto found = spdlog::get(n)) return found.get();
  std::lock_guard<std::mutex> lock(s.logger_creation);
  if (auto found = spdlog::get(n)) return found.get();
  auto logger = std::make_shared<spdlog::logger>(n, s.dist);
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::off);
  spdlog::register_logger(logger);
  return logger.get();  // the registry keeps it alive
}

void set_log_callback(LogCallback callback, void* user_data) { state().forward->set_callback(callback, user_data); }

void install_ggml_log_callback() {
  init();
  ggml_log_set(&ggml_log_callback, nullptr);
}

void set_stderr_enabled(int enabled) {
  State& s = state();
  if (s.stderr_env_override) return;
  const bool want = enabled != 0;
  // The distributing sink does not check for duplicates; without this early return a second enable
  // would echo each line twice.
  if (want == s.stderr_attached.load(std::memory_order_acquire)) return;
  if (want)
    s.dist->add_sink(s.stderr_sink);
  else
    s.dist->remove_sink(s.stderr_sink);
  s.stderr_attached.store(want, std::memory_order_release);
}

void set_metrics_callbacks(const MetricsCallbacks* callbacks) {
  std::lock_guard<std::mutex> lock(g_metrics_mutex);
  if (callbacks) {
    g_metrics = *callbacks;
    g_metrics_enabled.store(true, std::memory_order_release);
  } else {
    g_metrics = MetricsCallbacks{};
    g_metrics_enabled.store(false, std::memory_order_release);
  }
}

// Levels other than info, warn and error, including continuation pieces, are logged as debug. A
// text of just "\n\r\n" is stripped to nothing and dropped.
void ggml_log_callback(enum ggml_log_level level, const char* text, void* /*user_data*/) {
  if (text == nullptr) return;
  spdlog::logger* logger = get_logger("ggml");
  std::string t(text);
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  if (t.empty()) return;
  spdlog::level::level_enum lvl = spdlog::level::debug;
  switch (level) {
    case GGML_LOG_LEVEL_INFO: lvl = spdlog::level::info; break;
    case GGML_LOG_LEVEL_WARN: lvl = spdlog::level::warn; break;
    case GGML_LOG_LEVEL_ERROR: lvl = spdlog::level::err; break;
    default: lvl = spdlog::level::debug; break;
  }
  // Logged as a literal: braces in ggml's text are not format fields.
  logger->log(lvl, spdlog::string_view_t(t.data(), t.size()));
}

namespace {
// A steady clock, so setting the wall clock during a call does not distort its duration.
int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

InferenceScope::InferenceScope(const char* model, const char* operation)
    : model_(model), operation_(operation), start_ns_(monotonic_ns()) {
  if (!g_metrics_enabled.load(std::memory_order_acquire)) return;
  InferenceCountCallback cb;
  void* user;
  {
    // The slots are copied under the lock and called after it is released, so a callback may
    // itself open a scope or install another table without deadlocking.
    std::lock_guard<std::mutex> lock(g_metrics_mutex);
    cb = g_metrics.inference_count;
    user = g_metrics.user_data;
  }
  if (cb) cb(1, model_, operation_, user);
}

InferenceScope::~InferenceScope() { finish(); }

// Clearing the texts first makes a later call, such as the destructor's, return at the check
// below. The flag is read afresh here, so a table installed while the scope was open still
// receives its duration, without a matching count.
void InferenceScope::finish() {
  const char* model = model_;
  const char* operation = operation_;
  model_ = nullptr;  // a scope ends once, even when finish() was called early
  operation_ = nullptr;
  if (!g_metrics_enabled.load(std::memory_order_acquire) || model == nullptr || operation == nullptr) return;
  const int64_t now = monotonic_ns();
  InferenceDurationCallback cb;
  void* user;
  {
    std::lock_guard<std::mutex> lock(g_metrics_mutex);
    cb = g_metrics.inference_duration;
    user = g_metrics.user_data;
  }
  // Nanoseconds to seconds: 250,000,000 becomes 0.25.
  if (cb) cb(model, operation, user, static_cast<double>(now - start_ns_) / 1e9);
}

}  // namespace vx_log
