// The process-wide set-up, run in a child process per scenario so each one
// gets a fresh process, its own environment, working directory and
// standard error.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "collector.hpp"
#include "kavlo/base/trace.hpp"
#include "kavlo/testing/gguf_writer.hpp"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"

// POSIX leaves the declaration of environ to the program. run_probe walks the array up to its null
// pointer.
extern char** environ;

namespace fs = std::filesystem;
using telemetry_test::Collector;
namespace pb_common = opentelemetry::proto::common::v1;

namespace {

// Trace context handed to the probe through PROBE_TRACEPARENT: version, trace id, parent span id
// and flags, where 01 means sampled. The first test compares the ids of the exported span with the
// parsed form of this string.
constexpr const char* kParent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

// Reads in binary mode so that comparisons are byte for byte. A file that does not exist gives an
// empty string and no failure, so a caller has to check for some expected content as well.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The search goes on one character after the last hit, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// The status stays -1 unless the child exited by itself. 120 and 121 come from run_probe's own
// child code, when the working directory could not be entered or the program could not be started.
struct Probe {
  int status = -1;
  std::string out, err;
};

// Runs the probe with the test's environment less every variable the
// set-up reads, plus `env`.
enum class Stderr { File, Closed, Terminal };

// Forks, redirects the child's output, executes TELEMETRY_PROBE and polls until it ends. Strings
// and pointer arrays are all built before the fork: the child has only the forking thread, so an
// allocator lock held by another thread at that moment would never be released there. Keep
// allocation out of the child branch.
Probe run_probe(const std::string& level, const std::map<std::string, std::string>& env, const fs::path& cwd,
                Stderr stderr_kind = Stderr::File) {
  kavlo::testing::TempDir io;
  const auto out_path = io / "out.txt", err_path = io / "err.txt";
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    // The entries are whole NAME=value strings, so these are prefix matches and longer names go
    // too. Without the filter an OTLP_ENDPOINT set on the developer's machine would reach the
    // probe and change the results.
    if (v.starts_with("OTLP_") || v.starts_with("OTEL_") || v.starts_with("KAVLO_DISABLE_OTLP") ||
        v.starts_with("KAVLO_LOG_FILE_PATH") || v.starts_with("DEPLOYMENT_ENVIRONMENT") || v.starts_with("PROBE_"))
      continue;
    vars.push_back(v);
  }
  // Names filtered out above end up in the list once, with the test's value. A key outside those
  // prefixes that is already in the environment would appear twice, so a new variable used by a
  // test also needs a prefix above.
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers refer to the strings inside vars, so vars must not grow or be changed after
  // this loop.
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string exe = TELEMETRY_PROBE;
  // execve wants pointers to non-const characters but does not write through them, which makes the
  // cast on level acceptable.
  std::vector<char*> argv{exe.data(), const_cast<char*>(level.c_str()), nullptr};

  int master = -1;
  std::string slave_name;
  if (stderr_kind == Stderr::Terminal) {
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
      ADD_FAILURE() << "no pseudo terminal";
      return {};
    }
    // ptsname may return a pointer to static storage, so the name is copied, and this happens
    // before the fork so that the child only has to open it.
    slave_name = ::ptsname(master);
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The change of directory comes before the output files are opened, so a relative output path
    // would resolve against cwd. _exit is used instead of exit so the child does not run the
    // parent's exit handlers or flush its copied stream buffers.
    if (::chdir(cwd.c_str()) != 0) ::_exit(120);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    // With descriptor 2 closed, the system may give that number to a file the probe opens later,
    // which is a different situation from standard error pointing at a file that discards its
    // input.
    if (stderr_kind == Stderr::Closed) {
      ::close(2);
    } else if (stderr_kind == Stderr::Terminal) {
      // Only the child opens this side. As descriptor 2 it makes the probe see a real terminal.
      const int slave = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY);
      ::dup2(slave, 2);
    } else {
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(err, 2);
    }
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(121);
  }
  Probe r;
  std::string terminal;
  // Moves whatever the terminal holds into the string without blocking, since poll gets a timeout
  // of zero. It has to run while the child is alive: the terminal's buffer is small, and a child
  // writing into a full one would block and never exit. With no terminal it does nothing.
  auto drain = [&] {
    if (master < 0) return;
    pollfd pfd{master, POLLIN, 0};
    char buf[4096];
    while (::poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN)) {
      const ssize_t n = ::read(master, buf, sizeof buf);
      // Once the child's side is closed, Linux fails the read with an error instead of reporting
      // end of file. Both cases end the loop here.
      if (n <= 0) break;
      terminal.append(buf, static_cast<size_t>(n));
    }
  };
  // The steady clock is used so that a change of the system time cannot shorten or stretch the
  // limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int st = 0;
  // With WNOHANG the call returns 0 as long as the child is running, so each turn drains the
  // terminal, checks the deadline and sleeps for 10 ms.
  while (::waitpid(pid, &st, WNOHANG) == 0) {
    drain();
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      // The child has been killed and reaped by now, so st holds a signal and the status becomes
      // -1. The output collected so far is still returned, which helps to see where the probe
      // hung.
      ADD_FAILURE() << "probe timed out";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // WEXITSTATUS has a meaning only after a normal exit. A crash gives -1, so a test asserting 0
  // fails on it.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = read_file(out_path);
  if (master >= 0) {
    // Picks up what the child wrote between the last turn of the loop and its exit.
    drain();
    ::close(master);
    // The terminal turns "\n" into "\r\n" on output.
    for (size_t p = terminal.find("\r\n"); p != std::string::npos; p = terminal.find("\r\n", p))
      terminal.erase(p, 1);
    r.err = terminal;
  } else {
    // With Stderr::Closed this file was never created, so err is empty.
    r.err = read_file(err_path);
  }
  return r;
}

// Flattens the attributes to text so tests can compare them by key. Values of other kinds, such as
// doubles, are left out and look like a missing key. If a key occurs twice, the later value wins.
std::map<std::string, std::string> attrs(const google::protobuf::RepeatedPtrField<pb_common::KeyValue>& kvs) {
  std::map<std::string, std::string> out;
  for (const auto& kv : kvs) {
    const auto& v = kv.value();
    if (v.has_string_value()) out[kv.key()] = v.string_value();
    else if (v.has_bool_value()) out[kv.key()] = v.bool_value() ? "true" : "false";
    else if (v.has_int_value()) out[kv.key()] = std::to_string(v.int_value());
  }
  return out;
}

// Target and message of the start-up event, without its level and fields, so that a test can
// append the expected fields, as in kStartup + " service_name=...".
const std::string kStartup = "vantro_session_runtime::telemetry: Native recorder telemetry initialized";

}  // namespace

// One probe run feeds all the checks below. The collector is read right after the probe has
// exited, without waiting, so this also requires the probe to deliver everything it has queued
// before it ends.
TEST(InitTelemetry, ExportsLogsSpansAndMetricsWithResourceContextAndHeaders) {
  Collector col;
  kavlo::testing::TempDir dir;
  const auto log_path = dir / "app.log";
  // Several values are meant to change on their way: the %20 in OTLP_AUTH arrives as a space, the
  // blanks around metrics-s are trimmed, and OTEL_SERVICE_NAME loses to the fixed service name.
  auto p = run_probe("-",
                     {{"OTLP_ENDPOINT", col.endpoint()},
                      {"OTLP_AUTH", "Bearer%20otlp-secret-value"},
                      {"OTLP_LOG_STREAM", "logs-s"},
                      {"OTLP_METRIC_STREAM", " metrics-s "},
                      {"DEPLOYMENT_ENVIRONMENT", "test-env"},
                      {"OTEL_SERVICE_NAME", "ignored-name"},
                      {"KAVLO_LOG_FILE_PATH", log_path.string()},
                      {"PROBE_TRACEPARENT", kParent}},
                     dir.path());
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_NE(p.out.find("bridge_ran=1"), std::string::npos);
  EXPECT_NE(p.out.find("meter_provider=installed"), std::string::npos);
  // The comparison stops after the trace id, which must be the one from kParent. The span id that
  // follows is not fixed by the test.
  EXPECT_NE(p.out.find("traceparent=00-4bf92f3577b34da6a3ce929d0e0e4736-"), std::string::npos);

  // Console: info and above of the component targets only, span context,
  // no colour on a file, no secrets; the log file has the same bytes.
  EXPECT_NE(p.err.find(kStartup + " service_name=vantro-voice-engine otlp_configured=true log_stream=logs-s "
                                  "metric_stream=metrics-s\n"),
            std::string::npos)
      << p.err;
  // The newline right after n=1 shows that nothing else is printed behind the record's own fields,
  // so the context attributes exported later do not appear on the console.
  EXPECT_NE(p.err.find(" INFO vantro_session_runtime::server: info event n=1\n"), std::string::npos);
  EXPECT_NE(p.err.find(" WARN kavlo_desktop::lib: warn event\n"), std::string::npos);
  EXPECT_NE(p.err.find(" INFO session_start{session_id=s-1 route=local}: vantro_session_runtime::server: inside span"),
            std::string::npos);
  // "\x1b[" is the start of a terminal colour sequence. "clear text" belongs to the warning about
  // sending authorization to a remote host over plain HTTP, which must not appear for this
  // collector.
  for (const char* hidden : {"debug event", "outside event", "spdlog record", "\x1b[", "otlp-secret-value",
                             "grpc-secret-token-xyz", "clear text"})
    EXPECT_EQ(p.err.find(hidden), std::string::npos) << hidden;
  EXPECT_EQ(read_file(log_path), p.err);

  // Log records may arrive in more than one request, while spans and metrics are expected in
  // exactly one. This is why the log checks below go over all requests and the others use index 0.
  ASSERT_EQ(col.on_path("/v1/logs").size() >= 1, true);
  ASSERT_EQ(col.on_path("/v1/traces").size(), 1u);
  ASSERT_EQ(col.on_path("/v1/metrics").size(), 1u);
  for (const auto& r : col.requests()) {
    EXPECT_EQ(r.headers.at("authorization"), "Bearer otlp-secret-value");
    EXPECT_EQ(r.headers.at("content-type"), "application/x-protobuf");
    // A plain search in the body is enough, because protobuf stores strings as their raw bytes and
    // no compression is configured in this run.
    EXPECT_EQ(r.body.find("otlp-secret-value"), std::string::npos);
    EXPECT_EQ(r.body.find("grpc-secret-token-xyz"), std::string::npos);
  }
  EXPECT_EQ(col.on_path("/v1/logs")[0].headers.at("stream-name"), "logs-s");
  EXPECT_EQ(col.on_path("/v1/metrics")[0].headers.at("stream-name"), "metrics-s");
  // OTLP_TRACE_STREAM is not set, and without a stream name the header is left out instead of
  // being sent empty.
  EXPECT_FALSE(col.on_path("/v1/traces")[0].has_header("stream-name"));

  // Logs: resource, context attributes from the moment of the record.
  std::vector<opentelemetry::proto::logs::v1::LogRecord> records;
  std::map<std::string, std::string> resource;
  for (const auto& r : col.on_path("/v1/logs")) {
    opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest req;
    ASSERT_TRUE(req.ParseFromString(r.body));
    resource = attrs(req.resource_logs(0).resource().attributes());
    for (const auto& sl : req.resource_logs(0).scope_logs())
      for (const auto& rec : sl.log_records()) records.push_back(rec);
  }
  EXPECT_EQ(resource["service.name"], "vantro-voice-engine");
  EXPECT_EQ(resource["service.namespace"], "client");
  EXPECT_EQ(resource["deployment.environment"], "test-env");
  // Keyed by message so that the checks do not depend on the order of the records or on how they
  // were split into requests. Records with the same message would collapse into the last one.
  std::map<std::string, std::map<std::string, std::string>> by_body;
  for (const auto& rec : records) by_body[rec.body().string_value()] = attrs(rec.attributes());
  ASSERT_TRUE(by_body.count("Native recorder telemetry initialized"));
  EXPECT_EQ(by_body["Native recorder telemetry initialized"].count("user_id"), 0u);  // no context yet
  EXPECT_EQ(by_body["Native recorder telemetry initialized"]["otlp_configured"], "true");
  auto& info = by_body["info event"];
  EXPECT_EQ(info["user_id"], "user-1");
  EXPECT_EQ(info["device_id"], "dev-1");
  EXPECT_EQ(info["device.id"], "dev-1");
  EXPECT_EQ(info["app.version"], "1.2.3");
  EXPECT_EQ(info["deployment.environment"], "staging");  // the record's own, not the resource's
  // count does not insert the key, unlike operator[], so asking for the absent records leaves the
  // map unchanged.
  EXPECT_EQ(by_body.count("debug event") + by_body.count("outside event"), 0u);
  EXPECT_EQ(by_body["token check"]["token"], "<redacted>");

  // Spans: parent from the carrier, attributes, events.
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest traces;
  ASSERT_TRUE(traces.ParseFromString(col.on_path("/v1/traces")[0].body));
  const auto& span = traces.resource_spans(0).scope_spans(0).spans(0);
  EXPECT_EQ(span.name(), "session_start");
  auto parent = kavlo::trace::parse_traceparent(kParent);
  // The message holds ids as raw bytes, 16 for the trace and 8 for the span, where the traceparent
  // text has 32 and 16 hex digits.
  EXPECT_EQ(span.trace_id(), std::string(reinterpret_cast<const char*>(parent->trace_id.data()), 16));
  EXPECT_EQ(span.parent_span_id(), std::string(reinterpret_cast<const char*>(parent->span_id.data()), 8));
  auto sa = attrs(span.attributes());
  EXPECT_EQ(sa["session_id"], "s-1");
  EXPECT_EQ(sa["route"], "local");
  EXPECT_EQ(sa["user_id"], "user-1");
  // The log line "inside span" checked on the console above also becomes an event of the span it
  // was written in, after first_chunk.
  ASSERT_EQ(span.events_size(), 2);
  EXPECT_EQ(span.events(0).name(), "first_chunk");
  EXPECT_EQ(span.events(1).name(), "inside span");

  // Metrics: the meeting gauges fed by the sample source.
  opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest metrics;
  ASSERT_TRUE(metrics.ParseFromString(col.on_path("/v1/metrics")[0].body));
  const auto& sm = metrics.resource_metrics(0).scope_metrics(0);
  EXPECT_EQ(sm.scope().name(), "vantro-session-runtime.meeting_performance");
  ASSERT_EQ(sm.metrics_size(), 2);
  EXPECT_EQ(sm.metrics(0).name(), "vantro.meeting.native.active_sessions");
  EXPECT_EQ(sm.metrics(0).unit(), "1");
  // The session count is an integer point and the elapsed time a double point. The accessor has to
  // match, because reading the other kind gives 0.
  EXPECT_EQ(sm.metrics(0).gauge().data_points(0).as_int(), 1);
  EXPECT_EQ(attrs(sm.metrics(0).gauge().data_points(0).attributes())["session_id"], "s-1");
  EXPECT_EQ(sm.metrics(1).name(), "vantro.meeting.native.recording.elapsed");
  EXPECT_EQ(sm.metrics(1).unit(), "s");
  EXPECT_DOUBLE_EQ(sm.metrics(1).gauge().data_points(0).as_double(), 12.5);

  // The captured body decodes with the message definitions alone.
  const auto body_path = dir / "logs.bin", text_path = dir / "logs.txt";
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before protoc opens it.
  std::ofstream(body_path, std::ios::binary) << col.on_path("/v1/logs")[0].body;
  // Needs protoc on the search path. Only the first logs request is decoded, so the start-up event
  // has to be in that one. A missing program or a decoding error gives a non-zero result from
  // system.
  const std::string cmd = std::string("protoc --decode=opentelemetry.proto.collector.logs.v1.ExportLogsServiceRequest -I ") +
                          OTLP_PROTO_DIR + " opentelemetry/proto/collector/logs/v1/logs_service.proto < " +
                          body_path.string() + " > " + text_path.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string decoded = read_file(text_path);
  EXPECT_NE(decoded.find("key: \"service.name\""), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("string_value: \"vantro-voice-engine\""), std::string::npos);
  EXPECT_NE(decoded.find("severity_number: SEVERITY_NUMBER_INFO"), std::string::npos);
  EXPECT_NE(decoded.find("string_value: \"Native recorder telemetry initialized\""), std::string::npos);
}

// The start-up event is itself an INFO record, so "warn" hides it. "DEBUG" shows that case does
// not matter. "verbose" is no level: its directives are rejected one by one, which gives five
// lines, and nothing is left enabled. The last two rows add a single target to the default ones.
TEST(InitTelemetry, LevelTable) {
  struct Case {
    const char* level;
    std::vector<std::string> shown, hidden;
    size_t ignored_lines;
  } cases[] = {
      {"-", {kStartup, "info event", "warn event"}, {"debug event", "outside event"}, 0},
      {"DEBUG", {kStartup, "debug event", "info event"}, {"outside event"}, 0},
      {"warn", {"warn event"}, {kStartup, "info event"}, 0},
      {"verbose", {}, {kStartup, "info event", "warn event", "inside span"}, 5},
      {"info,hyper=debug", {kStartup, "hyper::client: outside event"}, {"debug event"}, 0},
      {"info,spdlog=info", {" INFO spdlog: spdlog record"}, {"outside event"}, 0},
  };
  kavlo::testing::TempDir dir;
  for (const auto& c : cases) {
    auto p = run_probe(c.level, {}, dir.path());
    ASSERT_EQ(p.status, 0) << c.level;
    for (const auto& s : c.shown) EXPECT_NE(p.err.find(s), std::string::npos) << c.level << ": " << s;
    for (const auto& s : c.hidden) EXPECT_EQ(p.err.find(s), std::string::npos) << c.level << ": " << s;
    EXPECT_EQ(count(p.err, "ignoring `"), c.ignored_lines) << c.level;
  }
  // The loop counts the rejected directives only by their common beginning. This run checks the
  // full text of one of them.
  auto p = run_probe("verbose", {}, dir.path());
  EXPECT_NE(p.err.find("ignoring `vantro_voice_engine=verbose`: "), std::string::npos) << p.err;
}

// The probe starts in work while .env lies one level above, so the file is found only by looking
// into parent directories. from-env beats from-dotenv, and the trace stream comes from the file
// because the environment has none. "  TRUE " shows that blanks and case are ignored in the
// switch, which wins over the valid endpoint.
TEST(InitTelemetry, DotenvFromParentEnvironmentWinsAndDisableSwitch) {
  Collector col;
  kavlo::testing::TempDir dir;
  fs::create_directories(dir / "work");
  std::ofstream(dir / ".env") << "OTLP_LOG_STREAM=from-dotenv\nOTLP_TRACE_STREAM=dotenv-trace\n"
                                 "KAVLO_DISABLE_OTLP=\"  TRUE \"\n";
  auto p = run_probe("-", {{"OTLP_ENDPOINT", col.endpoint()}, {"OTLP_LOG_STREAM", "from-env"}}, dir / "work");
  ASSERT_EQ(p.status, 0);
  EXPECT_NE(p.err.find(kStartup + " service_name=vantro-voice-engine otlp_configured=false log_stream=from-env "
                                  "trace_stream=dotenv-trace\n"),
            std::string::npos)
      << p.err;
  EXPECT_NE(p.out.find("meter_provider=none"), std::string::npos);
  EXPECT_TRUE(col.requests().empty());

  // An endpoint of blanks counts as none.
  p = run_probe("-", {{"OTLP_ENDPOINT", "   "}}, dir.path());
  EXPECT_NE(p.err.find("otlp_configured=false"), std::string::npos) << p.err;
}

TEST(InitTelemetry, ColourOnlyOnATerminalAndTheSameBytesInTheFile) {
  kavlo::testing::TempDir dir;
  const auto log_path = dir / "tty.log";
  auto p = run_probe("-", {{"KAVLO_LOG_FILE_PATH", log_path.string()}}, dir.path(), Stderr::Terminal);
  ASSERT_EQ(p.status, 0);
  // 32 is green and 33 yellow, and 0 resets the colour. The target and message after the level
  // stay uncoloured.
  EXPECT_NE(p.err.find("\x1b[32mINFO\x1b[0m vantro_session_runtime::server: info event"), std::string::npos) << p.err;
  EXPECT_NE(p.err.find("\x1b[33mWARN\x1b[0m"), std::string::npos);
  // The file receives the colour sequences as well. The comparison holds only because run_probe
  // has turned the terminal's "\r\n" back into "\n".
  EXPECT_EQ(read_file(log_path), p.err);
}

TEST(InitTelemetry, LogFileWithClosedOrUnopenableOutputs) {
  kavlo::testing::TempDir dir;
  // Standard error closed: the file still gets every line.
  const auto log_path = dir / "closed.log";
  auto p = run_probe("-", {{"KAVLO_LOG_FILE_PATH", log_path.string()}}, dir.path(), Stderr::Closed);
  ASSERT_EQ(p.status, 0);
  const std::string log = read_file(log_path);
  EXPECT_NE(log.find(kStartup), std::string::npos);
  EXPECT_NE(log.find("warn event"), std::string::npos);
  // A relative path is taken against the working directory.
  p = run_probe("-", {{"KAVLO_LOG_FILE_PATH", "relative.log"}}, dir.path());
  EXPECT_EQ(read_file(dir / "relative.log"), p.err);
  // A directory as log file: console only, and nothing said about it.
  p = run_probe("-", {{"KAVLO_LOG_FILE_PATH", dir.path().string()}}, dir.path());
  ASSERT_EQ(p.status, 0);
  // Cuts out the first line. The start-up event has to be there, so a complaint about the log file
  // ahead of it would fail the test.
  EXPECT_NE(p.err.substr(0, p.err.find('\n')).find(kStartup), std::string::npos) << p.err;
  std::istringstream lines(p.err);
  for (std::string line; std::getline(lines, line);)
    EXPECT_TRUE(line.find(" INFO ") != std::string::npos || line.find(" WARN ") != std::string::npos) << line;
}

TEST(InitTelemetry, OneExporterFailingLeavesTheOthers) {
  kavlo::testing::TempDir dir;
  // All three fail to build: three lines before the start-up event, which
  // still says OTLP is configured.
  auto p = run_probe("-", {{"OTLP_ENDPOINT", "not a url"}}, dir.path());
  ASSERT_EQ(p.status, 0);
  const size_t logs = p.err.find("telemetry: failed to init OTLP logs exporter: ");
  const size_t traces = p.err.find("telemetry: failed to init OTLP traces exporter: ");
  const size_t metrics = p.err.find("telemetry: failed to init OTLP metrics exporter: ");
  const size_t startup = p.err.find(kStartup + " service_name=vantro-voice-engine otlp_configured=true");
  ASSERT_NE(startup, std::string::npos) << p.err;
  // With startup known to be found, this chain also proves that the other three were found: npos
  // is the largest size_t value, so a missing line would break one of the comparisons.
  EXPECT_LT(logs, traces);
  EXPECT_LT(traces, metrics);
  EXPECT_LT(metrics, startup);

  // Only metrics fail: logs and spans are exported, no metric, no meter.
  Collector col;
  // The variable for one signal affects that signal alone, so the other two exporters are still
  // built.
  p = run_probe("-", {{"OTLP_ENDPOINT", col.endpoint()}, {"OTEL_EXPORTER_OTLP_METRICS_COMPRESSION", "zstd"}},
                dir.path());
  ASSERT_EQ(p.status, 0);
  EXPECT_EQ(count(p.err, "telemetry: failed to init OTLP"), 1u);
  EXPECT_NE(p.err.find("telemetry: failed to init OTLP metrics exporter: unsupported compression"), std::string::npos);
  EXPECT_NE(p.out.find("meter_provider=none"), std::string::npos);
  EXPECT_FALSE(col.on_path("/v1/logs").empty());
  EXPECT_EQ(col.on_path("/v1/traces").size(), 1u);
  EXPECT_TRUE(col.on_path("/v1/metrics").empty());
}

TEST(InitTelemetry, WarnsOnceWhenAuthorizationGoesOverPlainHttpToARemoteHost) {
  kavlo::testing::TempDir dir;
  // Exporters are kept from building (unsupported compression) so nothing
  // leaves the machine; the warning depends only on the configuration.
  std::map<std::string, std::string> env{{"OTLP_ENDPOINT", "http://collector.example.com:4318"},
                                         {"OTLP_AUTH", "remote-secret-value"},
                                         {"OTEL_EXPORTER_OTLP_COMPRESSION", "zstd"}};
  auto p = run_probe("-", env, dir.path());
  ASSERT_EQ(p.status, 0);
  EXPECT_EQ(count(p.err, "OTLP_AUTH is sent in clear text"), 1u) << p.err;
  // The exporters that fail to build write lines too. The count of one requires that none of them
  // has the form of a warning from this target.
  EXPECT_EQ(count(p.err, " WARN vantro_session_runtime::telemetry: "), 1u);
  EXPECT_EQ(p.err.find("remote-secret-value"), std::string::npos);

  // From here one condition changes at a time: first https with authorization, then plain http
  // without it. Neither may warn, so the warning needs both plain http and a value in OTLP_AUTH.
  env["OTLP_ENDPOINT"] = "https://collector.example.com:4318";
  p = run_probe("-", env, dir.path());
  EXPECT_EQ(count(p.err, "clear text"), 0u);
  env["OTLP_ENDPOINT"] = "http://collector.example.com:4318";
  env.erase("OTLP_AUTH");
  p = run_probe("-", env, dir.path());
  EXPECT_EQ(count(p.err, "clear text"), 0u);
}
