/*
 * Runs the exporters, providers and subscriber inside the test process and checks what a local
 * Collector receives. The pipeline tests build an exporter, hand it to a provider, route log and
 * span calls to it through an installed subscriber, flush, and parse the posted body. The batch
 * timer is set to a minute, so the order of record, flush, wait and parse has to be kept.
 * Environment variables, the subscriber and the telemetry context are shared by the whole process.
 * The first two are restored by guards, but the context is not, so a test that depends on it sets
 * it first.
 */
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "collector.hpp"
#include "kavlo/base/trace.hpp"
#include "vantro/session_runtime/telemetry/env.hpp"
#include "vantro/session_runtime/telemetry/otlp.hpp"
#include "vantro/session_runtime/telemetry/subscriber.hpp"

namespace tel = vantro::session_runtime::telemetry;
namespace pb_common = opentelemetry::proto::common::v1;
using kavlo::log::Level;
using telemetry_test::Collector;

namespace {

// Changes environment variables for one test and puts them back on destruction. Passing no value
// removes the variable, which also protects a test from a setting on the developer's machine.
struct ScopedEnv {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  void set(const std::string& k, const std::optional<std::string>& v) {
    const char* old = std::getenv(k.c_str());
    // The old value is copied before the change, because the pointer from getenv may become
    // invalid with the next setenv. An absent variable is saved as nullopt and removed again
    // later.
    saved.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
    if (v)
      ::setenv(k.c_str(), v->c_str(), 1);
    else
      ::unsetenv(k.c_str());
  }
  ~ScopedEnv() {
    // Undoing in reverse matters when a key is set twice. OtlpResource sets DEPLOYMENT_ENVIRONMENT
    // to blanks and then to "production": the blanks are put back first and the original value
    // last. Going forward would leave the blanks behind.
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }
};

std::map<std::string, std::string> attrs(const google::protobuf::RepeatedPtrField<pb_common::KeyValue>& kvs) {
  std::map<std::string, std::string> out;
  for (const auto& kv : kvs) {
    const auto& v = kv.value();
    if (v.has_string_value()) out[kv.key()] = v.string_value();
    else if (v.has_int_value()) out[kv.key()] = std::to_string(v.int_value());
    else if (v.has_bool_value()) out[kv.key()] = v.bool_value() ? "true" : "false";
    else if (v.has_double_value()) out[kv.key()] = std::to_string(v.double_value());
  }
  return out;
}

// Reports a failed build with its error text and returns a null pointer. EXPECT is used because
// the ASSERT macros need a function returning void, so a caller that goes on to use the exporter
// has to check it.
std::unique_ptr<tel::HttpExporter> exporter(tel::Signal s, const std::string& endpoint, const std::string& auth = "") {
  auto e = tel::HttpExporter::create(s, endpoint, auth);
  EXPECT_TRUE(e) << (e ? "" : e.error().display());
  return e ? std::move(*e) : nullptr;
}

tel::BatchConfig quick_batch() {
  tel::BatchConfig c;
  c.schedule_delay = std::chrono::milliseconds(60000);  // only flushes export
  c.export_timeout = std::chrono::milliseconds(10000);
  return c;
}

// Unpacks one gzip body in a single step. 15 is the largest window size and adding 16 makes zlib
// accept only the gzip format, so a body in plain zlib format would not unpack and the caller's
// comparison would fail.
std::string gunzip(const std::string& in) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  // One call of inflate needs room for the whole result, so this size, 1,048,576 bytes, is the
  // limit for a test body. The string is cut to the real length afterwards.
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// Takes the place of the console and keeps everything written to it, in order, for the test to
// search.
struct CaptureWriter : kavlo::log::Writer {
  std::string text;
  void write(std::string_view b) override { text.append(b); }
};

// prev is initialized before the constructor body runs, so it holds the subscriber that is about
// to be replaced. Spans declared after this guard are destroyed before it and so end while the
// test's subscriber is still installed.
struct InstallSubscriber {
  std::shared_ptr<kavlo::log::Subscriber> prev = kavlo::log::subscriber();
  explicit InstallSubscriber(std::shared_ptr<kavlo::log::Subscriber> s) { kavlo::log::set_subscriber(std::move(s)); }
  ~InstallSubscriber() { kavlo::log::set_subscriber(prev); }
};

}  // namespace

TEST(OtlpHttp, PathsHeadersAndBodies) {
  Collector col;
  ScopedEnv env;
  // Both are removed so that a stream name from outside cannot add a header. Only the trace
  // request may carry one.
  env.set("OTLP_LOG_STREAM", std::nullopt);
  env.set("OTLP_METRIC_STREAM", std::nullopt);
  env.set("OTLP_TRACE_STREAM", "  trace-stream ");
  // The list is split at commas and its values are percent-decoded. The Authorization entry must
  // lose to the exporter's own value, which is empty here.
  env.set("OTEL_EXPORTER_OTLP_HEADERS", "x-extra=one%20two,Authorization=overridden");
  for (auto s : {tel::Signal::Logs, tel::Signal::Traces, tel::Signal::Metrics}) {
    auto e = exporter(s, col.endpoint() + "/");  // a trailing slash is kept
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->post(std::string("body-") + std::string(tel::signal_name(s))));
  }
  // The indexes below rely on the requests being kept in the order of the loop: logs, traces,
  // metrics.
  auto reqs = col.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "//v1/logs");
  EXPECT_EQ(reqs[1].path, "//v1/traces");
  EXPECT_EQ(reqs[2].path, "//v1/metrics");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.headers.at("content-type"), "application/x-protobuf");
    ASSERT_TRUE(r.has_header("authorization"));  // present even without OTLP_AUTH
    EXPECT_EQ(r.headers.at("authorization"), "");
    EXPECT_EQ(r.headers.at("x-extra"), "one two");
    // Compares two booleans, so it demands the header on the trace request and forbids it on the
    // other two.
    EXPECT_EQ(r.has_header("stream-name"), r.path == "//v1/traces");
  }
  EXPECT_EQ(reqs[1].headers.at("stream-name"), "trace-stream");
  EXPECT_EQ(reqs[2].body, "body-metrics");
}

// Decoding is all or nothing. An escape with wrong digits, one cut short, or a result that is not
// UTF-8 leaves the whole input as it was. %ff decodes to a byte that can never occur in UTF-8.
TEST(OtlpHttp, AuthorizationIsPercentDecodedWhenValid) {
  const std::pair<std::string, std::string> cases[] = {
      {"Bearer%20abc", "Bearer abc"},
      {"Basic%20a%2Fb", "Basic a/b"},
      {"bad%zzescape", "bad%zzescape"},
      {"cut%2", "cut%2"},
      {"not%ffutf8", "not%ffutf8"},
      {"plain", "plain"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tel::decode_header_value(in), out) << in;

  Collector col;
  auto e = exporter(tel::Signal::Logs, col.endpoint(), "Bearer%20secret");
  ASSERT_TRUE(e->post("x"));
  EXPECT_EQ(col.requests().at(0).headers.at("authorization"), "Bearer secret");
}

TEST(OtlpHttp, BuildFailuresAndRejectedRequests) {
  // Declared before any variable is changed, so the compression settings below do not leak into
  // later tests.
  ScopedEnv env;
  EXPECT_FALSE(tel::HttpExporter::create(tel::Signal::Logs, "not a url", ""));
  EXPECT_FALSE(tel::HttpExporter::create(tel::Signal::Logs, "ftp://127.0.0.1:1", ""));
  env.set("OTEL_EXPORTER_OTLP_METRICS_COMPRESSION", "zstd");
  auto bad = tel::HttpExporter::create(tel::Signal::Metrics, "http://127.0.0.1:1", "");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().display().find("zstd"), std::string::npos);
  // The metrics variable is still set here, and the logs exporter builds regardless. Nothing is
  // posted, so this does not need a server on that port.
  EXPECT_TRUE(tel::HttpExporter::create(tel::Signal::Logs, "http://127.0.0.1:1", ""));  // per signal

  Collector col;
  // The compression setting is evaluated when an exporter is created, as the failure above shows,
  // so it has to be in place before the next line.
  env.set("OTEL_EXPORTER_OTLP_COMPRESSION", "gzip");
  auto gz = exporter(tel::Signal::Logs, col.endpoint());
  ASSERT_TRUE(gz->post("compressed body"));
  EXPECT_EQ(col.requests().at(0).headers.at("content-encoding"), "gzip");
  EXPECT_EQ(gunzip(col.requests().at(0).body), "compressed body");

  col.set_status(503);
  EXPECT_FALSE(gz->post("x"));
  col.set_status(200);
  EXPECT_TRUE(gz->post("y"));  // the exporter goes on after a rejection
}

TEST(OtlpResource, FixedKeysWinOverStandardVariables) {
  ScopedEnv env;
  env.set("OTEL_SERVICE_NAME", "other-service");
  // Three outcomes in one list: service.namespace is beaten by the fixed value, team is
  // percent-decoded, and host.name passes unchanged.
  env.set("OTEL_RESOURCE_ATTRIBUTES", "service.namespace=ns,team=audio%20core,host.name=box");
  // A value of blanks counts as unset, so the resource falls back to "dev".
  env.set("DEPLOYMENT_ENVIRONMENT", "  ");
  auto r = tel::build_telemetry_resource();
  // Building a map from a range keeps the first entry of a repeated key, so a duplicate later in
  // the resource would go unnoticed here.
  std::map<std::string, std::string> m(r.begin(), r.end());
  EXPECT_EQ(m["service.name"], "vantro-voice-engine");
  EXPECT_EQ(m["service.namespace"], "client");
  EXPECT_EQ(m["deployment.environment"], "dev");
  EXPECT_EQ(m["team"], "audio core");
  EXPECT_EQ(m["host.name"], "box");
  EXPECT_EQ(m.count("telemetry.sdk.language"), 1u);
  env.set("DEPLOYMENT_ENVIRONMENT", "production");
  // The variable is read again on each call, so the second resource follows the change.
  r = tel::build_telemetry_resource();
  EXPECT_EQ((std::map<std::string, std::string>(r.begin(), r.end())["deployment.environment"]), "production");
}

TEST(OtlpHttp, PlainHttpToRemoteHost) {
  const std::pair<const char*, bool> cases[] = {
      {"http://collector.example.com:4318/v1/logs", true},
      {"http://10.0.0.5/v1/logs", true},
      {"HTTP://Collector.Example.com/v1/logs", true},
      {"https://collector.example.com/v1/logs", false},
      {"http://127.0.0.1:4318/v1/logs", false},
      {"http://localhost:4318/v1/logs", false},
      {"http://[::1]:4318/v1/logs", false},
      {"not a url", false},
  };
  for (const auto& [url, remote] : cases) EXPECT_EQ(tel::is_plain_http_to_remote(url), remote) << url;
}

TEST(BatchProcessor, ExportsOnFlushInBatchesAndDropsBeyondTheQueue) {
  tel::BatchConfig c = quick_batch();
  // A queue of 5 and batches of 2: the first five items fit without loss and need at least three
  // exports, for example 2, 2 and 1.
  c.max_queue_size = 5;
  c.max_export_batch_size = 2;
  // The mutex and both vectors are declared before the processor, so they outlive it and its
  // callback can still use them while it shuts down. The lock guards against the callback running
  // on another thread.
  std::mutex mu;
  std::vector<size_t> batches;
  std::vector<std::string> seen;
  tel::BatchProcessor<std::string> p("test-batch", c, [&](std::vector<std::string>& items) {
    std::lock_guard lk(mu);
    batches.push_back(items.size());
    seen.insert(seen.end(), items.begin(), items.end());
  });
  for (int i = 0; i < 5; ++i) p.push(std::to_string(i));
  p.force_flush();
  // Seven more items go into a queue of five. How many are lost depends on how far the queue is
  // emptied meanwhile, so the test does not expect a fixed number.
  for (int i = 5; i < 12; ++i) p.push(std::to_string(i));  // beyond a full queue some are dropped
  p.force_flush();
  // Declared after the processor, so the mutex is released before the processor is destroyed and a
  // last export cannot wait on it forever.
  std::lock_guard lk(mu);
  for (size_t b : batches) EXPECT_LE(b, 2u);
  // Every item is either exported or counted as dropped, 5 + 7 = 12 in total. Nothing may vanish
  // uncounted.
  EXPECT_EQ(seen.size() + p.dropped(), 12u);
  EXPECT_EQ(seen.front(), "0");
  EXPECT_GE(seen.size(), 5u);
}

TEST(OtlpLogs, RecordCarriesSeverityBodyFieldsContextAndTrace) {
  // Declared first and therefore destroyed last, so the collector is still there when the
  // providers are torn down.
  Collector col;
  tel::TelemetryContext ctx;
  ctx.user_id = "u-1";
  ctx.device_id = "d-1";
  tel::set_telemetry_context(ctx);
  auto logs = std::make_shared<tel::LoggerProvider>(exporter(tel::Signal::Logs, col.endpoint()),
                                                    tel::build_telemetry_resource(), quick_batch(), nullptr);
  auto traces = std::make_shared<tel::TracerProvider>(exporter(tel::Signal::Traces, col.endpoint()),
                                                      tel::build_telemetry_resource(), quick_batch(),
                                                      tel::TracerProvider::Settings{}, nullptr);
  // There is no console writer and no scrubber here, so only the exported form is tested. The
  // trace provider is present so that the span has ids for the second record to carry.
  auto sub = std::make_shared<tel::TelemetrySubscriber>(tel::LevelFilter::parse("vantro_session_runtime=debug"),
                                                        nullptr, false, logs, traces, nullptr);
  InstallSubscriber install(sub);
  KLOG_WARN("vantro_session_runtime::server", "plain", {{"count", 3}, {"ok", true}, {"name", "x"}});
  auto span = kavlo::trace::start_span(Level::Info, "vantro_session_runtime::server", "work");
  {
    // Makes the span current for this block. The record written inside takes over its ids, while
    // the one written before it has none.
    auto scope = span.enter();
    KLOG_ERROR("vantro_session_runtime::server", "inside");
  }
  // The filter names only vantro_session_runtime, so this record is discarded and two remain.
  KLOG_INFO("other::target", "filtered out");
  logs->force_flush();
  ASSERT_TRUE(col.wait_for_path("/v1/logs"));
  opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest req;
  ASSERT_TRUE(req.ParseFromString(col.on_path("/v1/logs").at(0).body));
  ASSERT_EQ(req.resource_logs_size(), 1);
  EXPECT_EQ(attrs(req.resource_logs(0).resource().attributes())["service.name"], "vantro-voice-engine");
  // The scope is named after the target of the records. Both have the same target, so they share
  // one scope entry.
  const auto& sl = req.resource_logs(0).scope_logs(0);
  EXPECT_EQ(sl.scope().name(), "vantro_session_runtime::server");
  ASSERT_EQ(sl.log_records_size(), 2);
  const auto& r0 = sl.log_records(0);
  EXPECT_EQ(r0.severity_number(), opentelemetry::proto::logs::v1::SEVERITY_NUMBER_WARN);
  EXPECT_EQ(r0.severity_text(), "WARN");
  EXPECT_EQ(r0.body().string_value(), "plain");
  auto a0 = attrs(r0.attributes());
  EXPECT_EQ(a0["count"], "3");
  EXPECT_EQ(a0["ok"], "true");
  EXPECT_EQ(a0["user_id"], "u-1");
  EXPECT_EQ(a0["device.id"], "d-1");
  EXPECT_TRUE(r0.trace_id().empty());
  const auto& r1 = sl.log_records(1);
  EXPECT_EQ(r1.severity_number(), opentelemetry::proto::logs::v1::SEVERITY_NUMBER_ERROR);
  EXPECT_EQ(r1.trace_id().size(), 16u);
  EXPECT_EQ(r1.span_id(), std::string(reinterpret_cast<const char*>(span.context().span_id.data()), 8));
}

TEST(OtlpTraces, SpansCarryParentContextSnapshotEventsAndStatus) {
  Collector col;
  auto traces = std::make_shared<tel::TracerProvider>(exporter(tel::Signal::Traces, col.endpoint()),
                                                      tel::build_telemetry_resource(), quick_batch(),
                                                      tel::TracerProvider::Settings{}, nullptr);
  auto sub = std::make_shared<tel::TelemetrySubscriber>(tel::LevelFilter::parse("vantro_session_runtime=info"),
                                                        nullptr, false, nullptr, traces, nullptr);
  InstallSubscriber install(sub);
  tel::TelemetryContext ctx;
  ctx.user_id = "before";
  tel::set_telemetry_context(ctx);
  const auto parent = kavlo::trace::parse_traceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  // The parent is given explicitly. The span copies the context now, with "before" as the user,
  // although it is ended last.
  auto first = kavlo::trace::start_span(Level::Info, "vantro_session_runtime::replay", "replay", {{"rate", 2.5}},
                                        {parent, false});
  ctx.user_id = "after";
  tel::set_telemetry_context(ctx);
  auto second = kavlo::trace::start_span(Level::Info, "vantro_session_runtime::server", "start_session");
  {
    auto scope = second.enter();
    // The subscriber has no log provider in this test. The line still reaches the trace, as an
    // event of the current span.
    KLOG_INFO("vantro_session_runtime::server", "connected", {{"attempt", 1}});
  }
  second.set_error("backend unavailable");
  // The flags of this parent are 00, not sampled, and the new span follows that decision.
  auto unsampled = kavlo::trace::start_span(
      Level::Info, "vantro_session_runtime::server", "not_sampled", {},
      {kavlo::trace::parse_traceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00"), false});
  // The spans are exported in the order in which they end. This one is left out, so the second
  // span gets index 0 and the first span index 1.
  unsampled.end();
  second.end();
  first.end();
  traces->force_flush();
  ASSERT_TRUE(col.wait_for_path("/v1/traces"));
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest req;
  ASSERT_TRUE(req.ParseFromString(col.on_path("/v1/traces").at(0).body));
  const auto& ss = req.resource_spans(0).scope_spans(0);
  // Spans use the service name as their scope, unlike log records. Their target is found in the
  // attribute code.namespace instead.
  EXPECT_EQ(ss.scope().name(), "vantro-voice-engine");
  ASSERT_EQ(ss.spans_size(), 2);  // the unsampled span is not exported
  const auto& s2 = ss.spans(0);
  const auto& s1 = ss.spans(1);
  EXPECT_EQ(s2.name(), "start_session");
  EXPECT_EQ(attrs(s2.attributes())["user_id"], "after");
  EXPECT_EQ(s2.status().code(), opentelemetry::proto::trace::v1::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(s2.status().message(), "backend unavailable");
  ASSERT_EQ(s2.events_size(), 1);
  EXPECT_EQ(s2.events(0).name(), "connected");
  EXPECT_EQ(attrs(s2.events(0).attributes())["attempt"], "1");
  EXPECT_EQ(attrs(s2.events(0).attributes())["level"], "info");
  // The first span was still open when this one started, but it was never entered, so it was not
  // current and does not become the parent.
  EXPECT_TRUE(s2.parent_span_id().empty());

  EXPECT_EQ(s1.name(), "replay");
  EXPECT_EQ(attrs(s1.attributes())["user_id"], "before");  // taken when the span started
  EXPECT_EQ(attrs(s1.attributes())["code.namespace"], "vantro_session_runtime::replay");
  EXPECT_EQ(s1.trace_id(), std::string(reinterpret_cast<const char*>(parent->trace_id.data()), 16));
  EXPECT_EQ(s1.parent_span_id(), std::string(reinterpret_cast<const char*>(parent->span_id.data()), 8));
  // In OTLP, 0x100 says that it is known whether the parent is remote and 0x200 that it is. Both
  // bits must be set.
  EXPECT_EQ(s1.flags() & 0x300u, 0x300u);  // parent is remote
  EXPECT_LE(s1.start_time_unix_nano(), s1.end_time_unix_nano());
}

TEST(OtlpMetrics, CumulativeCountersHistogramsAndGauges) {
  Collector col;
  auto provider = std::make_shared<tel::SdkMeterProvider>(exporter(tel::Signal::Metrics, col.endpoint()),
                                                          tel::build_telemetry_resource(),
                                                          std::chrono::milliseconds(60000));
  kavlo::metrics::Meter meter(provider->meter("test.meter"));
  auto counter = meter.u64_counter("runs", "inference runs", "1");
  auto hist = meter.f64_histogram("latency", "", "s");
  // Counts how often the gauge callback runs. The interval of a minute keeps the timer out of the
  // way, so the flush below causes the only run checked.
  int calls = 0;
  meter.f64_observable_gauge("cpu", "", "1", [&](kavlo::metrics::F64Observer& o) {
    ++calls;
    o.observe(0.5, {{"core", "a"}});
    o.observe(0.25, {{"core", "b"}});
  });
  meter.u64_observable_gauge("silent", "", "1", [](kavlo::metrics::U64Observer&) {});
  counter.add(2, {{"model", "vad"}});
  counter.add(3, {{"model", "vad"}});
  counter.add(1, {{"model", "asr"}});
  // The three values are chosen to land in different buckets: 3 in (0, 5], 7 in (5, 10] and 20000
  // above the last bound. Their sum is 20010.
  hist.record(3.0);
  hist.record(7.0);
  hist.record(20000.0);
  // Asking for "runs" again without description or unit returns the existing instrument. The asr
  // total becomes 2, the unit stays "1" and no further metric appears.
  meter.u64_counter("runs").add(1, {{"model", "asr"}});  // the same instrument again

  provider->force_flush();
  ASSERT_TRUE(col.wait_for_path("/v1/metrics"));
  EXPECT_EQ(calls, 1);
  opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest req;
  ASSERT_TRUE(req.ParseFromString(col.on_path("/v1/metrics").at(0).body));
  const auto& sm = req.resource_metrics(0).scope_metrics(0);
  EXPECT_EQ(sm.scope().name(), "test.meter");
  // The metrics come in the order of their creation: runs, latency, cpu.
  ASSERT_EQ(sm.metrics_size(), 3);  // the gauge that reported nothing is left out
  const auto& runs = sm.metrics(0);
  EXPECT_EQ(runs.name(), "runs");
  EXPECT_EQ(runs.unit(), "1");
  EXPECT_EQ(runs.sum().aggregation_temporality(),
            opentelemetry::proto::metrics::v1::AGGREGATION_TEMPORALITY_CUMULATIVE);
  EXPECT_TRUE(runs.sum().is_monotonic());
  ASSERT_EQ(runs.sum().data_points_size(), 2);
  // vad was added first, so it is point 0 with 2 + 3 = 5.
  EXPECT_EQ(runs.sum().data_points(0).as_int(), 5);
  EXPECT_EQ(runs.sum().data_points(1).as_int(), 2);  // asr: 1 + 1
  const auto& lat = sm.metrics(1).histogram();
  EXPECT_EQ(lat.aggregation_temporality(), opentelemetry::proto::metrics::v1::AGGREGATION_TEMPORALITY_CUMULATIVE);
  const auto& hp = lat.data_points(0);
  EXPECT_EQ(hp.count(), 3u);
  EXPECT_DOUBLE_EQ(hp.sum(), 20010.0);
  EXPECT_DOUBLE_EQ(hp.min(), 3.0);
  EXPECT_DOUBLE_EQ(hp.max(), 20000.0);
  // A list of n bounds divides the range into n + 1 buckets, the last one being open above. Bucket
  // 0 takes values up to the first bound.
  ASSERT_EQ(hp.bucket_counts_size(), hp.explicit_bounds_size() + 1);
  EXPECT_EQ(hp.bucket_counts(1), 1u);                         // (0, 5]
  EXPECT_EQ(hp.bucket_counts(2), 1u);                         // (5, 10]
  EXPECT_EQ(hp.bucket_counts(hp.bucket_counts_size() - 1), 1u);  // above the last bound
  const auto& cpu = sm.metrics(2);
  EXPECT_EQ(cpu.name(), "cpu");
  ASSERT_EQ(cpu.gauge().data_points_size(), 2);
  EXPECT_DOUBLE_EQ(cpu.gauge().data_points(1).as_double(), 0.25);
  EXPECT_EQ(attrs(cpu.gauge().data_points(1).attributes())["core"], "b");

  // Cumulative: a second collection keeps the totals.
  counter.add(1, {{"model", "vad"}});
  // collect returns the message directly, without posting it. A cumulative total gives 5 + 1 = 6,
  // where a counter reset by the first export would give 1.
  auto again = provider->collect();
  EXPECT_EQ(again.resource_metrics(0).scope_metrics(0).metrics(0).sum().data_points(0).as_int(), 6);
}

TEST(Secrets, TokenAndAuthorizationNeverReachConsoleOrExport) {
  Collector col;
  tel::TelemetryContext ctx;
  ctx.user_id = "u";
  // This token is not in the scrubber's list below. It must be redacted because it is part of the
  // current context.
  ctx.grpc_auth_token = "grpc-token-abcdef";
  tel::set_telemetry_context(ctx);
  // Both forms are listed because the key appears with its prefix in the log field and alone in
  // the span event.
  auto scrubber = std::make_shared<const tel::SecretScrubber>(std::vector<std::string>{"Bearer otlp-key-123456", "otlp-key-123456"});
  auto logs = std::make_shared<tel::LoggerProvider>(exporter(tel::Signal::Logs, col.endpoint()),
                                                    tel::build_telemetry_resource(), quick_batch(), scrubber);
  auto traces = std::make_shared<tel::TracerProvider>(exporter(tel::Signal::Traces, col.endpoint()),
                                                      tel::build_telemetry_resource(), quick_batch(),
                                                      tel::TracerProvider::Settings{}, scrubber);
  auto console = std::make_shared<CaptureWriter>();
  auto sub = std::make_shared<tel::TelemetrySubscriber>(tel::LevelFilter::parse("kavlo_desktop=info"), console,
                                                        false, logs, traces, scrubber);
  InstallSubscriber install(sub);
  {
    // The secrets are put into every place that takes text: span name, span field, event field,
    // log message and log field. The block ends the span before the flush, since an open span
    // would not be exported.
    auto span = kavlo::trace::start_span(Level::Info, "kavlo_desktop::lib", "call grpc-token-abcdef",
                                         {{"header", "token=grpc-token-abcdef"}});
    auto scope = span.enter();
    span.add_event("sent", {{"auth", "otlp-key-123456"}});
    KLOG_INFO("kavlo_desktop::lib", "token is grpc-token-abcdef",
              {{"authorization", "Bearer otlp-key-123456"}, {"count", 1}});
  }
  logs->force_flush();
  traces->force_flush();
  ASSERT_TRUE(col.wait_for_path("/v1/logs"));
  ASSERT_TRUE(col.wait_for_path("/v1/traces"));
  // Looking for the marker as well makes sure that a body passes because its secret was replaced,
  // and not because the text was missing altogether.
  for (const auto& r : col.requests()) {
    EXPECT_EQ(r.body.find("grpc-token-abcdef"), std::string::npos) << r.path;
    EXPECT_EQ(r.body.find("otlp-key-123456"), std::string::npos) << r.path;
    EXPECT_NE(r.body.find("<redacted>"), std::string::npos) << r.path;
  }
  EXPECT_EQ(console->text.find("grpc-token-abcdef"), std::string::npos);
  EXPECT_EQ(console->text.find("otlp-key-123456"), std::string::npos);
  EXPECT_NE(console->text.find("token is <redacted>"), std::string::npos) << console->text;
  // The harmless field on the same line has to survive, so redaction may not drop the rest of the
  // record.
  EXPECT_NE(console->text.find("count=1"), std::string::npos);
}
