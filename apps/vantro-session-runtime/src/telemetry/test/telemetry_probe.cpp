// Runs the process-wide telemetry set-up as the addon does and then logs,
// traces and measures a fixed script, so tests can check what reaches
// standard error, the log file and the collector under a given environment.
//
//   telemetry_probe <log level | "-" for none>
//
// PROBE_TRACEPARENT: parent of the "session_start" span.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <spdlog/spdlog.h>

#include "kavlo/base/metrics.hpp"
#include "kavlo/base/trace.hpp"
#include "vantro/session_runtime/performance_metrics/performance_metrics.hpp"
#include "vantro/session_runtime/telemetry/telemetry.hpp"

namespace tel = vantro::session_runtime::telemetry;
namespace perf = vantro::session_runtime::performance_metrics;
using kavlo::log::Level;

int main(int argc, char** argv) {
  std::optional<std::string_view> level;
  if (argc > 1 && std::string(argv[1]) != "-") level = argv[1];
  bool bridge_ran = false;
  tel::init_telemetry(level, [&] { bridge_ran = true; });
  tel::init_telemetry("trace");  // a second set-up changes nothing
  std::printf("bridge_ran=%d\n", bridge_ran ? 1 : 0);
  std::printf("meter_provider=%s\n", kavlo::metrics::meter_provider() ? "installed" : "none");

  tel::TelemetryContext ctx;
  ctx.user_id = "user-1";
  ctx.device_id = "dev-1";
  ctx.app_version = "1.2.3";
  ctx.app_build = "42";
  ctx.deployment_environment = "staging";
  ctx.device_platform = "macos";
  ctx.grpc_auth_token = "grpc-secret-token-xyz";
  tel::set_telemetry_context(ctx);

  KLOG_DEBUG("vantro_session_runtime::server", "debug event");
  KLOG_INFO("vantro_session_runtime::server", "info event", {{"n", 1}});
  KLOG_WARN("kavlo_desktop::lib", "warn event");
  KLOG_INFO("hyper::client", "outside event");
  KLOG_INFO("vantro_session_runtime::server", "token check",
            {{"token", "grpc-secret-token-xyz"}, {"auth", "Bearer otlp-secret-value"}});
  spdlog::info("spdlog record");

  std::optional<kavlo::trace::SpanContext> parent;
  if (const char* tp = std::getenv("PROBE_TRACEPARENT")) parent = kavlo::trace::parse_traceparent(tp);
  {
    auto span = kavlo::trace::start_span(Level::Info, "vantro_session_runtime::server", "session_start",
                                         {{"session_id", "s-1"}}, {parent, false});
    auto scope = span.enter();
    span.set_attribute({"route", "local"});
    span.add_event("first_chunk");
    KLOG_INFO("vantro_session_runtime::server", "inside span");
    std::printf("traceparent=%s\n", span.traceparent().c_str());
  }

  perf::set_meeting_performance_sample_source([] {
    return std::vector<perf::MeetingPerformanceSample>{
        {"vantro.meeting.native.active_sessions", 1, {{"session_id", "s-1"}}},
        {"vantro.meeting.native.recording.elapsed", 12.5, {{"session_id", "s-1"}}},
    };
  });
  tel::flush_telemetry();
  std::fflush(stdout);
  return 0;
}
