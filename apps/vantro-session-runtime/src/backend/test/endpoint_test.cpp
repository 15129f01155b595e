/*
 * Checks how environment variables become the backend URL and the streaming connection settings.
 * The table-driven tests share one pattern: each row builds a fresh CleanEnv, sets a few
 * variables, calls the parser and compares the result. The guard must outlive the parser call,
 * because its destructor puts the previous environment back. Since the environment belongs to the
 * whole process, these tests must not run on parallel threads.
 */
#include "vantro/session_runtime/backend/endpoint.hpp"

#include <gtest/gtest.h>

#include "env_guard.hpp"

namespace vantro::session_runtime::backend {
namespace {

using namespace std::chrono_literals;
using testing::EnvGuard;

// Has to include each variable the tests below set or expect to be absent. A name left out could
// leak in from the developer's shell and change the expected defaults.
const char* const kAllVars[] = {
    "OSTREL_GRPC_URL", "OSTREL_API_URL", "OSTREL_CONNECT_TIMEOUT_SECONDS", "OSTREL_CONNECT_PHASE_BUDGET_SECONDS",
    "OSTREL_CONNECT_PHASE_DEADLINE_SECONDS", "OSTREL_PING_INTERVAL_MS", "OSTREL_HEARTBEAT_INTERVAL_MS",
    "OSTREL_KEEPALIVE_INTERVAL_MS", "OSTREL_KEEPALIVE_TIMEOUT_MS", "OSTREL_RECONNECT_BACKOFF_MS",
    "OSTREL_RECONNECT_BACKOFF_MAX_MS", "OSTREL_END_OF_STREAM_TIMEOUT_SECONDS", "OSTREL_OFFLINE_POLL_INTERVAL_MS",
    "OSTREL_OFFLINE_POLL_MAX_INTERVAL_MS", "OSTREL_OFFLINE_POLL_TIMEOUT_SECONDS", "OSTREL_POLL_TRANSIENT_MAX_RETRIES",
    "OSTREL_POLL_TRANSIENT_BACKOFF_MS", "OSTREL_POLL_TRANSIENT_BACKOFF_MAX_MS"};

// The base class remembers the value found before the first unset, so a later set() in the test
// does not replace what gets restored.
struct CleanEnv : EnvGuard {
  CleanEnv() {
    for (const char* v : kAllVars) unset(v);
  }
};

TEST(OstrelUrl, TrimsStripsSlashesAndDefaultsToHttp) {
  struct Case {
    std::optional<std::string> grpc, api;
    std::string want;  // "" means the missing-URL error
  } cases[] = {
      {"  https://127.0.0.1:8443/  ", std::nullopt, "https://127.0.0.1:8443"},
      {"localhost:50051", std::nullopt, "http://localhost:50051"},
      {"///", std::nullopt, ""},
      {"///", "https://localhost", "https://localhost"},
      {"http://a:1//", "http://b:2", "http://a:1"},
      {std::nullopt, " \t", ""},
      {"\xff\xfe", "b:2", "http://b:2"},  // not UTF-8 counts as unset
  };
  // Blank or slash-only values count as unset: "///" in the first variable falls through to the
  // second, and gives the error if that is absent too.
  for (const auto& c : cases) {
    CleanEnv env;
    if (c.grpc) env.set("OSTREL_GRPC_URL", *c.grpc);
    if (c.api) env.set("OSTREL_API_URL", *c.api);
    auto url = ostrel_grpc_url_from_env();
    if (c.want.empty()) {
      // ASSERT leaves the test here on an unexpected value, so error() is read only when there is
      // one.
      ASSERT_FALSE(url) << c.grpc.value_or("-");
      EXPECT_EQ(url.error().display(), kMissingOstrelUrl);
    } else {
      ASSERT_TRUE(url) << c.grpc.value_or("-");
      EXPECT_EQ(*url, c.want);
    }
  }
}

TEST(StreamingConfig, DefaultsWhenUnset) {
  CleanEnv env;
  EXPECT_EQ(streaming_connection_config_from_env(), StreamingConnectionConfig{});
}

// Numbers out of range are clamped (budget 1 gives 2s, 99 gives 12s), while text that does not
// parse, such as "9x", " 7" or a 20-digit number, falls back to the default. A rejected ping value
// of "-5" lets the heartbeat variable apply, but "+0" is a valid zero and wins over it. A maximum
// backoff of 0 becomes 1ms and pulls the plain backoff down to 1ms as well.
TEST(StreamingConfig, ParsingClampsAndFallbacks) {
  using Get = std::function<Millis(const StreamingConnectionConfig&)>;
  Get budget = [](auto& c) { return c.connect_phase_budget; };
  Get deadline = [](auto& c) { return c.connect_phase_deadline; };
  Get ping = [](auto& c) { return c.ping_interval; };
  Get keepalive = [](auto& c) { return c.keepalive_interval; };
  Get backoff = [](auto& c) { return c.poll_transient_backoff; };
  Get backoff_max = [](auto& c) { return c.poll_transient_backoff_max; };
  Get connect = [](auto& c) { return c.connect_timeout; };
  struct Case {
    std::vector<std::pair<std::string, std::string>> vars;
    Get get;
    Millis want;
  } cases[] = {
      {{{"OSTREL_CONNECT_PHASE_BUDGET_SECONDS", "1"}}, budget, 2s},
      {{{"OSTREL_CONNECT_PHASE_BUDGET_SECONDS", "99"}}, budget, 12s},
      {{{"OSTREL_CONNECT_PHASE_BUDGET_SECONDS", "9x"}}, budget, 8s},
      {{{"OSTREL_CONNECT_PHASE_BUDGET_SECONDS", "12"}}, deadline, 12s},
      {{{"OSTREL_CONNECT_PHASE_DEADLINE_SECONDS", "30"}}, deadline, 20s},
      {{{"OSTREL_PING_INTERVAL_MS", "-5"}, {"OSTREL_HEARTBEAT_INTERVAL_MS", "1000"}}, ping, 1000ms},
      {{{"OSTREL_PING_INTERVAL_MS", "+0"}, {"OSTREL_HEARTBEAT_INTERVAL_MS", "1000"}}, ping, 0ms},
      {{{"OSTREL_PING_INTERVAL_MS", " 7"}}, ping, 3000ms},
      {{{"OSTREL_KEEPALIVE_INTERVAL_MS", "1500"}}, keepalive, 1500ms},
      {{{"OSTREL_KEEPALIVE_INTERVAL_MS", "99999999999999999999"}}, keepalive, 20000ms},
      {{{"OSTREL_POLL_TRANSIENT_BACKOFF_MS", "0"}}, backoff, 1ms},
      {{{"OSTREL_POLL_TRANSIENT_BACKOFF_MS", "5000"}}, backoff, 1000ms},
      {{{"OSTREL_POLL_TRANSIENT_BACKOFF_MAX_MS", "0"}}, backoff_max, 1ms},
      {{{"OSTREL_POLL_TRANSIENT_BACKOFF_MAX_MS", "0"}}, backoff, 1ms},
      {{{"OSTREL_CONNECT_TIMEOUT_SECONDS", "0"}}, connect, 0ms},
  };
  // A new guard per row keeps one row's variables from reaching the next.
  for (const auto& c : cases) {
    CleanEnv env;
    for (auto& [k, v] : c.vars) env.set(k, v);
    EXPECT_EQ(c.get(streaming_connection_config_from_env()), c.want) << c.vars.front().first << "=" << c.vars.front().second;
  }
}

// Values above 2 are lowered and smaller ones kept. 4294967296 is 2^32, one more than uint32_t
// holds; simple truncation would yield 0 rather than the expected 2.
TEST(StreamingConfig, RetryCountIsLoweredToTwo) {
  struct Case {
    std::string v;
    uint32_t want;
  } cases[] = {{"5", 2}, {"1", 1}, {"0", 0}, {"4294967296", 2}, {"", 2}};
  for (const auto& c : cases) {
    CleanEnv env;
    env.set("OSTREL_POLL_TRANSIENT_MAX_RETRIES", c.v);
    EXPECT_EQ(streaming_connection_config_from_env().poll_transient_max_retries, c.want) << c.v;
  }
}

}  // namespace
}  // namespace vantro::session_runtime::backend
