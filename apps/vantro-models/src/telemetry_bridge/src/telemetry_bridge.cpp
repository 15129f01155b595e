/*
 * Carries log records and inference metrics from the C++ model library into the application's
 * logging and metrics. Installation registers the C callbacks with vx_log once per process. Log
 * records go through the level filter to the application's log, while metrics go to the installed
 * sink or, without one, to the process-wide meter. The callbacks swallow exceptions because their
 * callers sit behind a C interface.
 */
#include "vantro/models/telemetry_bridge/telemetry_bridge.hpp"

#include <atomic>
#include <mutex>

#include "kavlo/base/log.hpp"
#include "kavlo/base/metrics.hpp"
#include "kavlo/base/utf8.hpp"
#include "vx_log.h"

namespace vantro::models::telemetry_bridge {

namespace {

// Each metric call loads its own reference, so a sink replaced in the middle of a call stays alive
// until that call ends.
std::atomic<std::shared_ptr<InferenceMetricsSink>> g_sink;

// The two instruments on meter "vantro_models.cpp" of the process-wide meter
// provider, created on first use (no-ops when no provider is installed then).
struct Instruments {
  kavlo::metrics::Counter count;
  kavlo::metrics::Histogram duration;
};

// The static is initialised once, even under concurrent first calls, and later calls return the
// same pair whatever provider is set by then.
const Instruments& instruments() {
  static const Instruments i = [] {
    const auto meter = kavlo::metrics::meter(kMeterName);
    return Instruments{meter.u64_counter(std::string(kInferenceCountName), "", std::string(kInferenceCountUnit)),
                       meter.f64_histogram(std::string(kInferenceDurationName), "",
                                           std::string(kInferenceDurationUnit))};
  }();
  return i;
}

kavlo::metrics::Attributes metric_attributes(const std::string& model, const std::string& operation) {
  return {{"model", model}, {"operation", operation}};
}

// Log text is never dropped: null and invalid UTF-8 each become a visible marker.
std::string cpp_text(const char* s) {
  if (s == nullptr) return "<null>";
  const std::string_view v(s);
  return kavlo::is_valid_utf8(v) ? std::string(v) : std::string("<invalid utf8>");
}

// Takes no null, so callers check first. Invalid UTF-8 becomes an empty label, and the measurement
// is still recorded.
std::string metric_text(const char* s) {
  const std::string_view v(s);
  return kavlo::is_valid_utf8(v) ? std::string(v) : std::string();
}

// Levels 4 and 5 both map to Error, and unknown numbers such as -1 or 42 come through as Info.
kavlo::log::Level event_level(int32_t level) {
  switch (level) {
    case 0: return kavlo::log::Level::Trace;
    case 1: return kavlo::log::Level::Debug;
    case 2: return kavlo::log::Level::Info;
    case 3: return kavlo::log::Level::Warn;
    case 4:
    case 5: return kavlo::log::Level::Error;
    default: return kavlo::log::Level::Info;
  }
}

}  // namespace

void set_inference_metrics_sink(std::shared_ptr<InferenceMetricsSink> sink) { g_sink.store(std::move(sink)); }

extern "C" void forward_cpp_log_record(int32_t level, const char* logger_name, const char* message,
                                       int64_t /*timestamp_ns*/, void* /*user_data*/) {
  try {
    const kavlo::log::Level lvl = event_level(level);
    // Checked before the strings are validated and copied, so filtered records cost little.
    if (!kavlo::log::enabled(kLogTarget, lvl)) return;
    kavlo::log::log(lvl, kLogTarget, cpp_text(message), {{"cpp_module", cpp_text(logger_name)}});
  } catch (...) {
    // Nothing may unwind into the library.
  }
}

extern "C" void cpp_metric_duration(const char* model, const char* operation, void* /*user_data*/, double seconds) {
  // A measurement that lacks either name is discarded.
  if (model == nullptr || operation == nullptr) return;
  try {
    const std::string m = metric_text(model), op = metric_text(operation);
    if (auto sink = g_sink.load()) {
      // The span covers this local array, so a sink that needs the attributes later must copy
      // them.
      const MetricAttribute attrs[] = {{"model", m}, {"operation", op}};
      sink->record_inference_duration(seconds, attrs);
    } else {
      instruments().duration.record(seconds, metric_attributes(m, op));
    }
  } catch (...) {
  }
}

extern "C" void cpp_metric_count(uint64_t count, const char* model, const char* operation, void* /*user_data*/) {
  if (model == nullptr || operation == nullptr) return;
  try {
    const std::string m = metric_text(model), op = metric_text(operation);
    if (auto sink = g_sink.load()) {
      const MetricAttribute attrs[] = {{"model", m}, {"operation", op}};
      sink->add_inference_count(count, attrs);
    } else {
      instruments().count.add(count, metric_attributes(m, op));
    }
  } catch (...) {
  }
}

// Repeated and concurrent calls are harmless, as call_once runs the setup a single time.
void install_cpp_telemetry_bridge() {
  static std::once_flag once;
  std::call_once(once, [] {
    vx_log::init();
    vx_log::set_log_callback(&forward_cpp_log_record, nullptr);
    vx_log::install_ggml_log_callback();
    const vx_log::MetricsCallbacks table{&cpp_metric_duration, &cpp_metric_count, nullptr};
    vx_log::set_metrics_callbacks(&table);
    // Comes after the log callback is registered, so records already have another way out when
    // stderr goes quiet.
    vx_log::set_stderr_enabled(0);
  });
}

}  // namespace vantro::models::telemetry_bridge
