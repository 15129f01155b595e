// The host side of the model library's vx_log bridge: its log records become
// structured log events (target "vantro_models::cpp", field "cpp_module" =
// the library's logger name), and its per-call inference count and duration
// become measurements of two instruments of meter "vantro_models.cpp" of the
// process-wide meter provider (kavlo::metrics): the counter
// "vantro_models.inference.count" and the histogram
// "vantro_models.inference.duration", created on first use.
//
// The addon's telemetry set-up calls install_cpp_telemetry_bridge() once,
// after installing the log subscriber and the meter provider.
//
//   vantro::models::telemetry_bridge::install_cpp_telemetry_bridge();
//
// An InferenceMetricsSink set with set_inference_metrics_sink() takes the
// measurements instead of the meter (tests, tools).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vantro::models::telemetry_bridge {

inline constexpr std::string_view kLogTarget = "vantro_models::cpp";
inline constexpr std::string_view kMeterName = "vantro_models.cpp";
// Counter of unsigned 64-bit values, unit "1".
inline constexpr std::string_view kInferenceCountName = "vantro_models.inference.count";
inline constexpr std::string_view kInferenceCountUnit = "1";
// Histogram of doubles (default buckets), unit "s".
inline constexpr std::string_view kInferenceDurationName = "vantro_models.inference.duration";
inline constexpr std::string_view kInferenceDurationUnit = "s";

struct MetricAttribute {
  std::string_view key;
  std::string value;
};

// Replaces the meter's instruments as the destination of the two inference
// measurements. Attributes are exactly
// {"model", ...}, {"operation", ...} in that order. Called on the model's
// thread, possibly from several threads at once; must not throw and must not
// log through the model library.
class InferenceMetricsSink {
 public:
  virtual ~InferenceMetricsSink() = default;
  // kInferenceCountName: add `count`.
  virtual void add_inference_count(uint64_t count, std::span<const MetricAttribute> attributes) = 0;
  // kInferenceDurationName: record `seconds`.
  virtual void record_inference_duration(double seconds, std::span<const MetricAttribute> attributes) = 0;
};

// Sets the sink (nullptr: back to the meter's instruments).
void set_inference_metrics_sink(std::shared_ptr<InferenceMetricsSink> sink);

// Installs the callbacks into vx_log, once per process (later calls do
// nothing), and turns the library's own standard-error echo off unless
// VX_LOG_STDERR forces it.
void install_cpp_telemetry_bridge();

// The callbacks installed into vx_log (exposed for tests). None lets a
// failure cross back into the library.
extern "C" void forward_cpp_log_record(int32_t level, const char* logger_name, const char* message,
                                       int64_t timestamp_ns, void* user_data);
extern "C" void cpp_metric_duration(const char* model, const char* operation, void* user_data, double seconds);
extern "C" void cpp_metric_count(uint64_t count, const char* model, const char* operation, void* user_data);

}  // namespace vantro::models::telemetry_bridge
