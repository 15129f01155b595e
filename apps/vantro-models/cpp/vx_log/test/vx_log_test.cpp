/*
 * Tests the logging bridge and its metrics from the host's side. The echo choice is made once per
 * process, so each echo case starts this same binary again as a child with its own environment and
 * reads back what the child wrote to standard error. The forwarding and metrics tests run in the
 * parent process: they install callbacks that append to mutex-guarded global lists, then take and
 * compare the contents. Because those lists and the bridge itself are shared by the tests, each
 * group empties its list before use and uninstalls its callbacks afterwards.
 */
#include "vx_log.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gguf.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

extern char** environ;

namespace {

// Child mode: when the test binary is started with VX_LOG_TEST_CHILD set, it
// runs one echo scenario (with the VX_LOG_STDERR of its environment) before
// any test and exits. The parent reads what reached standard error.
struct ChildMode {
  // Runs as the constructor of a global, before main and so before GoogleTest starts. In the
  // parent the variable is unset and nothing happens.
  ChildMode() {
    const char* mode = std::getenv("VX_LOG_TEST_CHILD");
    if (mode == nullptr) return;
    auto* l = vx_log::get_logger("echo-test");
    l->info("first");
    // Below the echo sink's info level, so it must stay out of standard error in every case.
    l->debug("hidden-debug");
    // The three lines probe the switch: "first" in the initial state, "second" after a detach,
    // "third" after attaching again. An environment override makes both calls ineffective.
    vx_log::set_stderr_enabled(0);
    l->info("second");
    vx_log::set_stderr_enabled(1);
    vx_log::set_stderr_enabled(1);
    l->info("third");
    std::fflush(stderr);
    // Ends at once without running static destructors or returning to main, so no test runs in the
    // child; exit code 0 is what the parent checks for.
    _exit(0);
  }
} g_child_mode;

// Starts this binary in child mode and returns its standard error as text. A null env_value leaves
// VX_LOG_STDERR unset, while "" sets it to an empty string; the two are separate cases. Any
// failure to start or a bad exit is thrown, which fails the calling test.
std::string run_echo_child(const char* env_value) {
  char path[] = "/tmp/vx_log_echo_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp");
  // Only the unique name is needed; the child opens the file itself.
  close(fd);

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    // Inherited settings are dropped so that the child sees just the value under test.
    if (kv.rfind("VX_LOG_STDERR=", 0) == 0 || kv.rfind("VX_LOG_TEST_CHILD=", 0) == 0) continue;
    env.push_back(kv);
  }
  env.push_back("VX_LOG_TEST_CHILD=1");
  if (env_value) env.push_back(std::string("VX_LOG_STDERR=") + env_value);
  std::vector<char*> envp;
  // The pointers are taken only once env is complete, since a later push_back could move the
  // strings and leave them dangling.
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Opens the file as descriptor 2 in the child, so the sink there writes into it unaware.
  posix_spawn_file_actions_addopen(&fa, 2, path, O_WRONLY | O_TRUNC, 0600);
  // This link names the running executable, so the child is the same test binary wherever it was
  // built.
  char exe[] = "/proc/self/exe";
  char* argv[] = {exe, nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, exe, &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("posix_spawn");
  int status = 0;
  // The child must have ended before the file is read, or lines could be missing.
  waitpid(pid, &status, 0);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  unlink(path);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("child failed");
  return ss.str();
}

// Counts occurrences rather than mere presence, so a line echoed twice is told apart from one
// echoed once.
int count_of(const std::string& text, const std::string& word) {
  int n = 0;
  for (size_t p = text.find(word); p != std::string::npos; p = text.find(word, p + 1)) ++n;
  return n;
}

TEST(VxLogEcho, EnvironmentDecidesTheEcho) {
  struct Case {
    const char* env;  // nullptr: unset
    bool first, second, third;
  };
  // Each row lists whether "first", "second" and "third" are expected. Only the exact off
  // spellings silence the echo: "Off", "No" and "False" are other non-empty values and force it
  // on.
  const Case cases[] = {
      {nullptr, true, false, true},  // unset: on, switchable
      {"", true, false, true},       // empty counts as unset
      {"off", false, false, false}, {"0", false, false, false},   {"false", false, false, false},
      {"FALSE", false, false, false}, {"no", false, false, false}, {"NO", false, false, false},
      {"OFF", false, false, false},
      {"1", true, true, true},  // forced on: set_stderr_enabled(0) is ignored
      {"yes", true, true, true},   {"Off", true, true, true},    {"No", true, true, true},
      {"False", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? std::string("VX_LOG_STDERR=") + c.env : std::string("VX_LOG_STDERR unset"));
    const std::string out = run_echo_child(c.env);
    EXPECT_EQ(count_of(out, "first"), c.first ? 1 : 0) << out;
    EXPECT_EQ(count_of(out, "second"), c.second ? 1 : 0) << out;
    // Enabling twice attaches the sink once: the line is echoed once.
    EXPECT_EQ(count_of(out, "third"), c.third ? 1 : 0) << out;
    EXPECT_EQ(count_of(out, "hidden-debug"), 0) << out;
  }
}

TEST(VxLogEcho, EchoedLineCarriesTimeNameAndLevel) {
  const std::string out = run_echo_child(nullptr);
  std::istringstream lines(out);
  std::string first;
  std::getline(lines, first);
  // The whole line must match. Standard error is a file here, so the sink's automatic colour mode
  // adds no escape codes around the level.
  EXPECT_TRUE(std::regex_match(
      first, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[echo-test\] \[info\] first)")))
      << first;
}

struct Record {
  int32_t level;
  std::string logger;
  std::string message;
  int64_t ts;
};

std::mutex g_records_mutex;
std::vector<Record> g_records;

// Copies both texts into the record, as they are valid only during the call. A non-null user
// points to an int that is counted up, which shows that the host's pointer comes through.
void collect(int32_t level, const char* logger, const char* message, int64_t ts, void* user) {
  std::lock_guard<std::mutex> lock(g_records_mutex);
  g_records.push_back({level, logger, message, ts});
  if (user) ++*static_cast<int*>(user);
}

// Returns what was collected and leaves the list empty in one locked step, so each check sees only
// the records since the last one.
std::vector<Record> take_records() {
  std::lock_guard<std::mutex> lock(g_records_mutex);
  return std::exchange(g_records, {});
}

class VxLogForward : public ::testing::Test {
 protected:
  void SetUp() override {
    vx_log::set_stderr_enabled(0);
    // Discards anything left by an earlier test.
    take_records();
  }
  // Also runs after a failed assertion, so no callback keeps pointing at a counter that lived on
  // the test's stack.
  void TearDown() override { vx_log::set_log_callback(nullptr, nullptr); }
};

TEST_F(VxLogForward, EveryLevelReachesTheHostAsTheBareMessage) {
  int calls = 0;
  vx_log::set_log_callback(&collect, &calls);
  const auto before = std::chrono::system_clock::now();
  auto* l = vx_log::get_logger("parakeet");
  l->debug("decoded {} tokens", 12);
  l->critical("boom");
  const auto after = std::chrono::system_clock::now();
  const auto recs = take_records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(recs[0].level, vx_log::kDebug);
  EXPECT_EQ(recs[0].logger, "parakeet");
  EXPECT_EQ(recs[0].message, "decoded 12 tokens");
  EXPECT_EQ(recs[1].level, vx_log::kCritical);
  const auto ns = [](auto tp) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  };
  // The record's time is cut to whole microseconds, so the lower bound is cut too. With before at
  // 5,000,700 ns and the record at 5,000,900 ns, the timestamp is 5,000,000, which is below the
  // uncut bound.
  EXPECT_GE(recs[0].ts, ns(before) / 1000 * 1000);
  EXPECT_LE(recs[0].ts, ns(after));
  EXPECT_EQ(recs[0].ts % 1000, 0);

  vx_log::set_log_callback(nullptr, nullptr);
  l->info("not forwarded");
  EXPECT_TRUE(take_records().empty());
}

TEST_F(VxLogForward, GgmlMessagesAreTrimmedAndMapped) {
  vx_log::set_log_callback(&collect, nullptr);
  // The braces must arrive unchanged; treated as a format string, {n} would have no argument to
  // fill it.
  vx_log::ggml_log_callback(GGML_LOG_LEVEL_INFO, "loaded {n} tensors\n\n", nullptr);
  vx_log::ggml_log_callback(GGML_LOG_LEVEL_INFO, "\n\r\n", nullptr);
  vx_log::ggml_log_callback(GGML_LOG_LEVEL_WARN, "w\r", nullptr);
  vx_log::ggml_log_callback(GGML_LOG_LEVEL_ERROR, "e", nullptr);
  vx_log::ggml_log_callback(GGML_LOG_LEVEL_CONT, ".", nullptr);
  vx_log::ggml_log_callback(GGML_LOG_LEVEL_DEBUG, "d", nullptr);
  vx_log::ggml_log_callback(GGML_LOG_LEVEL_NONE, "n", nullptr);
  const auto recs = take_records();
  // Seven messages were sent, but the one made only of line ends is dropped.
  ASSERT_EQ(recs.size(), 6u);
  const std::pair<int32_t, const char*> want[] = {{vx_log::kInfo, "loaded {n} tensors"},
                                                  {vx_log::kWarn, "w"},
                                                  {vx_log::kError, "e"},
                                                  {vx_log::kDebug, "."},
                                                  {vx_log::kDebug, "d"},
                                                  {vx_log::kDebug, "n"}};
  for (size_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ(recs[i].logger, "ggml");
    EXPECT_EQ(recs[i].level, want[i].first) << i;
    EXPECT_EQ(recs[i].message, want[i].second) << i;
  }
}

TEST_F(VxLogForward, InstalledGgmlCallbackRoutesGgmlOutput) {
  vx_log::set_log_callback(&collect, nullptr);
  vx_log::install_ggml_log_callback();
  gguf_init_params p{};
  p.no_alloc = true;
  // Opening a file that does not exist makes the library log an error through its installed
  // callback.
  EXPECT_EQ(gguf_init_from_file("/nonexistent/vx_log_test.gguf", p), nullptr);
  // Gives ggml its default output back before any assertion can leave the test.
  ggml_log_set(nullptr, nullptr);
  const auto recs = take_records();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs[0].logger, "ggml");
  EXPECT_EQ(recs[0].level, vx_log::kError);
  EXPECT_NE(recs[0].message.find("failed to open"), std::string::npos) << recs[0].message;
  EXPECT_NE(recs[0].message.back(), '\n');
}

TEST(VxLogLoggers, SameLoggerFromEveryThread) {
  auto* a = vx_log::get_logger("shared-name");
  std::vector<spdlog::logger*> seen(8, nullptr);
  std::vector<std::thread> ts;
  // Eight threads race to create the same name. Each writes its own slot of a vector sized
  // beforehand, so the results need no lock.
  for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { seen[i] = vx_log::get_logger("fresh-name"); });
  for (auto& t : ts) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(vx_log::get_logger("shared-name"), a);
  EXPECT_NE(a, seen[0]);
}

struct MetricLog {
  std::mutex m;
  std::vector<std::string> events;
};
MetricLog g_metric_log;

// Writes each event as one line of text, such as "count 1 nkf/forward", with " user" added when a
// user pointer arrived, so the tests can compare whole sequences.
void on_count(uint64_t count, const char* model, const char* op, void* user) {
  std::lock_guard<std::mutex> lock(g_metric_log.m);
  g_metric_log.events.push_back("count " + std::to_string(count) + " " + model + "/" + op +
                                (user ? " user" : ""));
}
void on_duration(const char* model, const char* op, void* user, double seconds) {
  std::lock_guard<std::mutex> lock(g_metric_log.m);
  // The exact duration is unknown, so it is reduced to "ok" for 0 up to but not including 10
  // seconds.
  g_metric_log.events.push_back(std::string("duration ") + model + "/" + op + (user ? " user" : "") +
                                (seconds >= 0.0 && seconds < 10.0 ? " ok" : " bad"));
}
std::vector<std::string> take_metrics() {
  std::lock_guard<std::mutex> lock(g_metric_log.m);
  return std::exchange(g_metric_log.events, {});
}

TEST(VxLogMetrics, ScopesReportThroughTheInstalledTable) {
  take_metrics();
  { vx_log::InferenceScope s("nkf", "forward"); }
  EXPECT_TRUE(take_metrics().empty()) << "no table installed";

  int tag = 0;
  vx_log::MetricsCallbacks table{&on_duration, &on_count, &tag};
  vx_log::set_metrics_callbacks(&table);
  table.inference_count = nullptr;  // the library keeps its own copy
  {
    vx_log::InferenceScope s("silero_vad", "detect");
    // Taken while the scope is still open: the count must be there already and the duration not
    // yet. Taking it also empties the list, so the next check sees the duration alone.
    EXPECT_EQ(take_metrics(), std::vector<std::string>{"count 1 silero_vad/detect user"});
  }
  EXPECT_EQ(take_metrics(), std::vector<std::string>{"duration silero_vad/detect user ok"});

  // A scope left by an exception still reports its end.
  try {
    vx_log::InferenceScope s("gtcrn", "forward");
    // Unwinding destroys the scope before the handler is entered, so both events are recorded by
    // the time they are compared.
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(take_metrics(),
            (std::vector<std::string>{"count 1 gtcrn/forward user", "duration gtcrn/forward user ok"}));

  // An empty count slot: only durations.
  vx_log::MetricsCallbacks durations_only{&on_duration, nullptr, nullptr};
  vx_log::set_metrics_callbacks(&durations_only);
  { vx_log::InferenceScope s("nkf", "forward"); }
  EXPECT_EQ(take_metrics(), std::vector<std::string>{"duration nkf/forward ok"});

  // Emptying the table stops both reports and leaves no callbacks installed for later tests.
  vx_log::set_metrics_callbacks(nullptr);
  { vx_log::InferenceScope s("nkf", "forward"); }
  EXPECT_TRUE(take_metrics().empty());
}

}  // namespace
