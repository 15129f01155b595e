/*
 * Sets up logs, traces and metrics for the process, once, and offers a flush for them. The set-up
 * reads the environment, builds an exporter and provider per signal when an endpoint is
 * configured, then installs a subscriber that is handed the log and trace providers. The order
 * matters: the dotenv file is loaded before the variables are read, the secrets are gathered
 * before any provider exists, and the start-up event comes after the subscriber is in place.
 * Providers are published through atomic pointers, which the flush reads without a lock and skips
 * while they are null.
 */
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "kavlo/base/metrics.hpp"
#include "vantro/session_runtime/performance_metrics/performance_metrics.hpp"
#include "vantro/session_runtime/telemetry/subscriber.hpp"
#include "vantro/session_runtime/telemetry/telemetry.hpp"

namespace vantro::session_runtime::telemetry {

namespace {

// Provider slots: written once during the set-up, read afterwards. The
// providers live for the rest of the process.
std::atomic<LoggerProvider*> g_logs{nullptr};
std::atomic<TracerProvider*> g_traces{nullptr};
std::atomic<SdkMeterProvider*> g_metrics{nullptr};

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Hands the same pointer back, so a call can wrap make_shared in place. The list has no lock of
// its own: the calls come from run_setup, which runs under call_once. It is allocated with new so
// that no static destructor frees its contents at exit.
template <typename T>
std::shared_ptr<T> keep_forever(std::shared_ptr<T> p) {
  // References that are never released: the pipelines run until the
  // process ends and are never torn down under their running threads.
  static auto* kept = new std::vector<std::shared_ptr<const void>>();
  kept->push_back(p);
  return p;
}

void report_failure(Signal s, const kavlo::Error& e) {
  write_stderr_line(fmt::format("telemetry: failed to init OTLP {} exporter: {}\n", signal_name(s), e.display()));
}

// Runs at most once to completion, through init_telemetry. A failed exporter is reported on stderr
// and skipped, while an exception ends the remaining steps and is caught by the caller.
void run_setup(std::optional<std::string_view> log_level, const std::function<void()>& install_model_bridge) {
  // 1. ".env" from the working directory or a parent.
  std::error_code ec;
  // The error_code form keeps a deleted or unreadable working directory from throwing; the dotenv
  // step is then skipped.
  const auto cwd = std::filesystem::current_path(ec);
  if (!ec) load_dotenv(cwd);

  // 2. Level filter.
  std::vector<LevelFilter::Rejected> rejected;
  LevelFilter filter = LevelFilter::parse(component_directives(log_level), &rejected);
  for (const auto& r : rejected) write_stderr_line(fmt::format("ignoring `{}`: {}\n", r.directive, r.reason));

  // 3. Log file (silently left out when it cannot be opened).
  std::shared_ptr<SharedLogFile> file;
  if (auto path = env_var_trimmed("KAVLO_LOG_FILE_PATH")) file = SharedLogFile::open(*path);

  // 4. Colour.
  const bool color = ::isatty(STDERR_FILENO) == 1;

  // 5, 6. OTLP configuration and stream names.
  const auto disable = env_var_trimmed("KAVLO_DISABLE_OTLP");
  // Compared without regard to case, so "TRUE" and "Yes" disable the export too. The endpoint then
  // stays empty, which also leaves the authorization unread and step 7 without work.
  const bool disabled = disable && (lower(*disable) == "1" || lower(*disable) == "true" || lower(*disable) == "yes");
  std::optional<std::string> endpoint;
  std::string auth;
  if (!disabled) endpoint = env_var_trimmed("OTLP_ENDPOINT");
  if (endpoint) auth = env_var_trimmed("OTLP_AUTH").value_or("");
  // Read here for the start-up event; the exporters look up the same variables themselves when
  // they build their headers.
  const auto log_stream = env_var_trimmed("OTLP_LOG_STREAM");
  const auto trace_stream = env_var_trimmed("OTLP_TRACE_STREAM");
  const auto metric_stream = env_var_trimmed("OTLP_METRIC_STREAM");

  // The authorization can turn up in several forms. "Basic%20abcdef" yields three entries: the raw
  // text, the decoded "Basic abcdef" that goes on the wire, and the bare "abcdef" after the space.
  std::vector<std::string> secrets;
  if (!auth.empty()) {
    secrets.push_back(auth);
    const std::string decoded = decode_header_value(auth);
    secrets.push_back(decoded);
    if (auto sp = decoded.find(' '); sp != std::string::npos) secrets.push_back(decoded.substr(sp + 1));
  }
  auto scrubber = keep_forever(std::make_shared<const SecretScrubber>(std::move(secrets)));

  // 7. Pipelines: logs, traces, metrics; one failing leaves the others.
  std::shared_ptr<LoggerProvider> logs;
  // These stay null without an endpoint or after a failed exporter, and are passed to the
  // subscriber as they are.
  std::shared_ptr<TracerProvider> traces;
  if (endpoint) {
    if (auto exp = HttpExporter::create(Signal::Logs, *endpoint, auth)) {
      logs = keep_forever(std::make_shared<LoggerProvider>(
          std::move(*exp), build_telemetry_resource(),
          BatchConfig::from_env("OTEL_BLRP", std::chrono::milliseconds(1000)), scrubber));
      g_logs.store(logs.get());
    } else {
      report_failure(Signal::Logs, exp.error());
    }
    if (auto exp = HttpExporter::create(Signal::Traces, *endpoint, auth)) {
      traces = keep_forever(std::make_shared<TracerProvider>(
          std::move(*exp), build_telemetry_resource(),
          BatchConfig::from_env("OTEL_BSP", std::chrono::milliseconds(5000)), TracerProvider::Settings::from_env(),
          scrubber));
      g_traces.store(traces.get());
    } else {
      report_failure(Signal::Traces, exp.error());
    }
    if (auto exp = HttpExporter::create(Signal::Metrics, *endpoint, auth)) {
      auto meters = keep_forever(std::make_shared<SdkMeterProvider>(std::move(*exp), build_telemetry_resource(),
                                                                    std::chrono::milliseconds(5000)));
      meters->start();
      kavlo::metrics::set_meter_provider(meters);
      g_metrics.store(meters.get());
      performance_metrics::register_meeting_performance_metrics();
    } else {
      report_failure(Signal::Metrics, exp.error());
    }
  }

  // 8, 9. Subscriber, filter first, and the bridge for outside libraries.
  auto writer = std::make_shared<LogTeeWriter>(std::move(file));
  auto subscriber = std::make_shared<TelemetrySubscriber>(filter, writer, color, logs, traces, scrubber);
  kavlo::log::set_subscriber(subscriber);
  install_spdlog_bridge(filter);

  // 10. The model library's bridge.
  if (install_model_bridge) install_model_bridge();

  if (!auth.empty() && endpoint && is_plain_http_to_remote(*endpoint + "/v1/logs"))
    KLOG_WARN(kTelemetryTarget,
              "OTLP_AUTH is sent in clear text: OTLP_ENDPOINT is a plain http address of a non-loopback host");

  // 11. Start-up event.
  std::vector<kavlo::log::Field> fields{{"service_name", kServiceName}, {"otlp_configured", endpoint.has_value()}};
  if (log_stream) fields.emplace_back("log_stream", *log_stream);
  if (trace_stream) fields.emplace_back("trace_stream", *trace_stream);
  if (metric_stream) fields.emplace_back("metric_stream", *metric_stream);
  KLOG_INFO(kTelemetryTarget, "Native recorder telemetry initialized", std::move(fields));
}

}  // namespace

void init_telemetry(std::optional<std::string_view> log_level, const std::function<void()>& install_model_bridge) {
  static std::once_flag once;
  // Later calls return without effect and their arguments are ignored; a call made during the
  // set-up waits for it. Nothing may escape the lambda, since call_once treats an exception as not
  // done and the next call would run the set-up a second time.
  std::call_once(once, [&] {
    try {
      run_setup(log_level, install_model_bridge);
    } catch (const std::exception& e) {
      write_stderr_line(fmt::format("telemetry: set-up incomplete: {}\n", e.what()));
    } catch (...) {
      write_stderr_line("telemetry: set-up incomplete\n");
    }
  });
}

// Does nothing before the set-up or for a signal without a pipeline. The flushes run one after
// another on the calling thread, so their waiting times add up.
void flush_telemetry() {
  if (auto* t = g_traces.load()) t->force_flush();
  if (auto* m = g_metrics.load()) m->force_flush();
  if (auto* l = g_logs.load()) l->force_flush();
}

}  // namespace vantro::session_runtime::telemetry
