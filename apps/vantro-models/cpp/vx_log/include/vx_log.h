// The model library's logging and metrics bridge.
//
// Every model family logs through a named spdlog logger obtained here. All
// loggers write into one distributing sink that feeds an optional coloured
// echo on standard error and a forwarding sink handing each record to the
// host's callback. ggml's own log output can be routed into the logger
// "ggml". Inference entry points open a vx_log::InferenceScope, which reports
// one call and its duration through the host's metrics callbacks.
//
// The host installs, once and early:
//   vx_log::init();
//   vx_log::set_log_callback(cb, user);
//   vx_log::install_ggml_log_callback();
//   vx_log::set_metrics_callbacks(&table);
//   vx_log::set_stderr_enabled(0);
//
// VX_LOG_STDERR, read once when the bridge initialises, forces the echo: a
// value of "0", "false", "FALSE", "no", "NO", "off" or "OFF" turns it off for
// good, any other non-empty value keeps it on for good; unset or empty leaves
// it on and under the control of set_stderr_enabled.
//
// Every function takes plain C types and may be called from any thread.
#pragma once

#include <cstdint>

#include <ggml.h>

namespace spdlog {
class logger;
}

namespace vx_log {

// Levels as the host callback receives them (spdlog's numbering).
enum : int32_t {
  kTrace = 0,
  kDebug = 1,
  kInfo = 2,
  kWarn = 3,
  kError = 4,
  kCritical = 5,
  kOff = 6,
};

// Receives every record of the library's loggers. Both texts are copies that
// live only for the duration of the call; timestamp_ns is the wall-clock time
// of the record in nanoseconds since the Unix epoch (microsecond precision).
// The callback runs with the bridge's sink locks held: it must not log through
// the library's loggers.
using LogCallback = void (*)(int32_t level, const char* logger_name, const char* message,
                             int64_t timestamp_ns, void* user_data);

using InferenceDurationCallback = void (*)(const char* model, const char* operation, void* user_data,
                                           double seconds);
using InferenceCountCallback = void (*)(uint64_t count, const char* model, const char* operation,
                                        void* user_data);

struct MetricsCallbacks {
  InferenceDurationCallback inference_duration;  // at the end of every inference scope
  InferenceCountCallback inference_count;        // at the start of every inference scope, count 1
  void* user_data;                               // handed to both
};

// Builds the process-wide state once; later calls do nothing.
void init();
// The logger of that name, created on first use and kept for the life of the
// process (the same pointer on every call, from every thread).
spdlog::logger* get_logger(const char* name);
// Stores the host callback (nullptr stops forwarding).
void set_log_callback(LogCallback callback, void* user_data);
// Makes ggml_log_callback ggml's log callback.
void install_ggml_log_callback();
// Attaches (nonzero) or detaches (0) the standard-error echo; ignored when
// VX_LOG_STDERR was set.
void set_stderr_enabled(int enabled);
// Copies the table in (nullptr empties it and stops metrics).
void set_metrics_callbacks(const MetricsCallbacks* callbacks);
// Logs one ggml message into the logger "ggml" (trailing newlines stripped,
// empty messages dropped).
void ggml_log_callback(enum ggml_log_level level, const char* text, void* user_data);

// Scope guard of one inference entry point: counts the call when constructed
// and reports its duration when destroyed (on every way out). Both texts must
// be static.
class InferenceScope {
 public:
  InferenceScope(const char* model, const char* operation);
  ~InferenceScope();
  InferenceScope(const InferenceScope&) = delete;
  InferenceScope& operator=(const InferenceScope&) = delete;

  void finish();

 private:
  const char* model_;
  const char* operation_;
  int64_t start_ns_;
};

}  // namespace vx_log
