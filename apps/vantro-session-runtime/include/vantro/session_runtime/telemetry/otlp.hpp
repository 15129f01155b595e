// OTLP/HTTP export of logs, spans and metrics with protobuf bodies.
//
// Each signal has its own pipeline: an HttpExporter (one POST per batch to
// <endpoint><path>), processors and a provider. The log and span providers
// batch on a background thread; the meter provider collects and exports on
// a periodic reader thread. Nothing shuts a pipeline down: what is still
// buffered when the process ends is exported only if a timer or a flush
// sent it first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kavlo/base/error.hpp"
#include "kavlo/base/log.hpp"
#include "kavlo/base/metrics.hpp"
#include "kavlo/base/trace.hpp"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "vantro/session_runtime/telemetry/context.hpp"

namespace vantro::session_runtime::telemetry {

inline constexpr const char* kServiceName = "vantro-voice-engine";

// Resource attributes in order: service.name from OTEL_SERVICE_NAME (else
// "unknown_service"), the exporter's telemetry.sdk.* attributes, every pair of
// OTEL_RESOURCE_ATTRIBUTES; then service.name "vantro-voice-engine",
// service.namespace "client" and deployment.environment from
// DEPLOYMENT_ENVIRONMENT ("dev" when absent). A later value replaces an
// earlier one of the same key in place.
StringAttributes build_telemetry_resource();

// "Authorization" = `authorization` always; "stream-name" = the trimmed
// value of `stream_variable` when it is set.
StringAttributes build_otlp_headers(std::string_view authorization, const char* stream_variable);

// Percent-decodes a header value; a value that is not valid percent
// encoding of UTF-8 comes back unchanged.
std::string decode_header_value(std::string_view value);

enum class Signal { Logs, Traces, Metrics };
std::string_view signal_name(Signal s);  // "logs", "traces", "metrics"
std::string_view signal_path(Signal s);  // "/v1/logs", ...
const char* signal_stream_variable(Signal s);

// True for an http:// address whose host is not a loopback name or address.
bool is_plain_http_to_remote(std::string_view url);

class HttpExporter {
 public:
  struct Config {
    std::string url;
    StringAttributes headers;   // sent decoded
    std::chrono::milliseconds timeout{10000};
    bool gzip = false;
  };

  // The exporter of `signal` at `endpoint` followed directly by the signal's
  // path, with the signal's headers; timeout, extra headers and compression
  // come from the standard OTEL_EXPORTER_OTLP_* variables. Fails for an
  // address that does not parse, a compression that is not offered or an
  // HTTP client that cannot start.
  static kavlo::Result<std::unique_ptr<HttpExporter>> create(Signal signal, std::string_view endpoint,
                                                              std::string_view authorization);
  static kavlo::Result<std::unique_ptr<HttpExporter>> create(Config config);
  ~HttpExporter();
  HttpExporter(const HttpExporter&) = delete;
  HttpExporter& operator=(const HttpExporter&) = delete;

  // One POST of `body` ("application/x-protobuf"); fails on a transport
  // error or a status outside 2xx. One request at a time.
  kavlo::Status post(const std::string& body);
  const Config& config() const { return config_; }

 private:
  HttpExporter(Config config, void* curl);
  Config config_;
  void* curl_;
  std::mutex mu_;
};

// Limits of a batch processor (OTEL_BSP_* for spans, OTEL_BLRP_* for logs).
struct BatchConfig {
  size_t max_queue_size = 2048;
  size_t max_export_batch_size = 512;
  std::chrono::milliseconds schedule_delay{5000};
  std::chrono::milliseconds export_timeout{30000};
  static BatchConfig from_env(const char* prefix, std::chrono::milliseconds default_delay);
};

// Queues items and hands them in batches to `export_fn` on its own thread,
// when a batch is full, when the delay has passed, or on force_flush.
// Items beyond the queue size are dropped and counted.
template <typename Item>
class BatchProcessor {
 public:
  using ExportFn = std::function<void(std::vector<Item>&)>;
  BatchProcessor(std::string thread_name, BatchConfig config, ExportFn export_fn);
  ~BatchProcessor();
  void push(Item item);
  // Exports everything queued before the call; waits at most the export
  // timeout.
  void force_flush();
  size_t dropped() const;

 private:
  void run();
  BatchConfig config_;
  ExportFn export_fn_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<Item> queue_;
  uint64_t pushed_ = 0, exported_upto_ = 0, flush_target_ = 0;
  size_t dropped_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

// Strings found in output that must never be shown or exported: the OTLP
// authorization value (as configured and decoded, and its credential
// after the scheme) and the current gRPC auth token. Each occurrence is
// replaced by "<redacted>".
class SecretScrubber {
 public:
  explicit SecretScrubber(std::vector<std::string> fixed_secrets);
  bool contains_secret(std::string_view s) const;
  void scrub(std::string& s) const;
  void scrub(std::vector<kavlo::log::Field>& fields) const;
  // A copy of `e` with its message and fields scrubbed, or nullopt when
  // nothing in it needs that.
  std::optional<kavlo::log::Event> scrubbed(const kavlo::log::Event& e) const;

 private:
  std::vector<std::string> secrets() const;
  std::vector<std::string> fixed_;
};

// Logs: context attributes, then the batch processor.
class LoggerProvider {
 public:
  LoggerProvider(std::unique_ptr<HttpExporter> exporter, StringAttributes resource, BatchConfig batch,
                 std::shared_ptr<const SecretScrubber> scrubber);
  // Turns an event into a log record: severity from the level, body from
  // the message, the fields and then the context attributes as attributes,
  // the trace context of the innermost recorded span.
  void emit(const kavlo::log::Event& e);
  void force_flush() { batch_.force_flush(); }

 private:
  struct Item {
    std::string scope;
    opentelemetry::proto::logs::v1::LogRecord record;
  };
  void export_batch(std::vector<Item>& items);
  std::unique_ptr<HttpExporter> exporter_;
  StringAttributes resource_;
  std::shared_ptr<const SecretScrubber> scrubber_;
  BatchProcessor<Item> batch_;
};

// Spans of the tracer "vantro-voice-engine": sampler, context attributes
// at start, span events from the log events inside a span, then the batch
// processor.
class TracerProvider {
 public:
  enum class Sampler { AlwaysOn, AlwaysOff, TraceIdRatio };
  struct Settings {
    Sampler root_sampler = Sampler::AlwaysOn;
    bool parent_based = true;
    double ratio = 1.0;
    size_t attribute_count_limit = 128;
    size_t event_count_limit = 128;
    // OTEL_TRACES_SAMPLER, OTEL_TRACES_SAMPLER_ARG, OTEL_SPAN_*_COUNT_LIMIT.
    static Settings from_env();
  };

  TracerProvider(std::unique_ptr<HttpExporter> exporter, StringAttributes resource, BatchConfig batch,
                 Settings settings, std::shared_ptr<const SecretScrubber> scrubber);
  void on_start(kavlo::trace::SpanData& span);
  void on_event(const kavlo::log::Event& e);
  void on_end(const kavlo::trace::SpanData& span);
  void force_flush() { batch_.force_flush(); }

 private:
  void export_batch(std::vector<opentelemetry::proto::trace::v1::Span>& spans);
  std::unique_ptr<HttpExporter> exporter_;
  StringAttributes resource_;
  Settings settings_;
  std::shared_ptr<const SecretScrubber> scrubber_;
  BatchProcessor<opentelemetry::proto::trace::v1::Span> batch_;
};

// Meters with cumulative counters and histograms and observable gauges;
// a periodic reader collects and exports every `interval`.
class SdkMeterProvider : public kavlo::metrics::MeterProvider,
                         public std::enable_shared_from_this<SdkMeterProvider> {
 public:
  SdkMeterProvider(std::unique_ptr<HttpExporter> exporter, StringAttributes resource,
                   std::chrono::milliseconds interval);
  ~SdkMeterProvider() override;
  std::shared_ptr<kavlo::metrics::MeterBackend> meter(std::string_view name) override;
  // Collects and exports now (export result ignored).
  void force_flush() override;
  // Starts the periodic reader thread.
  void start();
  // One collection: every gauge callback runs; metrics without points are
  // left out.
  opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest collect();

  class Meter;

 private:
  void run();
  void collect_and_export();
  std::unique_ptr<HttpExporter> exporter_;
  StringAttributes resource_;
  std::chrono::milliseconds interval_;
  int64_t start_unix_nanos_;
  std::mutex meters_mu_;
  std::vector<std::pair<std::string, std::shared_ptr<Meter>>> meters_;
  std::mutex export_mu_;
  std::mutex run_mu_;
  std::condition_variable run_cv_;
  bool stop_ = false;
  std::thread thread_;
};

// Conversions used by the providers.
void set_any_value(opentelemetry::proto::common::v1::AnyValue* out, const kavlo::log::Value& v);
void add_attribute(google::protobuf::RepeatedPtrField<opentelemetry::proto::common::v1::KeyValue>* out,
                   std::string_view key, const kavlo::log::Value& v);
void fill_resource(opentelemetry::proto::resource::v1::Resource* out, const StringAttributes& attrs);

}  // namespace vantro::session_runtime::telemetry
