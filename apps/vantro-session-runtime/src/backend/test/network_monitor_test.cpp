/*
 * Runs the network monitor against a real loopback gRPC server and watches the status it publishes
 * in a SessionRegistry; LatencyWindow is checked on its own first. The monitor lives on the shared
 * app runtime, so the tests poll with wait_for instead of stepping it. It learns the server
 * address from OSTREL_GRPC_URL, which has to be set or unset before a monitor starts. Captured log
 * lines and the server's list of received calls show what the status alone cannot.
 */
#include "vantro/session_runtime/backend/network_monitor.hpp"

#include <gtest/gtest.h>

#include <future>

#include "backend_fixture.hpp"
#include "env_guard.hpp"
#include "grpc/health/v1/health.pb.h"
#include "ostrel_test_server.hpp"
#include "vantro/session_runtime/backend/endpoint.hpp"
#include "vantro/session_runtime/backend/shared_client.hpp"
#include "vantro/session_runtime/server/server.hpp"
#include "vantro/session_runtime/test_support/log_capture.hpp"

namespace vantro::session_runtime::backend {
namespace {

using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::OstrelTestServer;
using testing::Reply;

// The expected values fit the mean absolute difference between neighbouring samples: 40, 50 gives
// 10, and adding 44 gives (10 + 6) / 2 = 8.
TEST(LatencyWindow, JitterOverTheLastSix) {
  LatencyWindow w;
  w.push(40);
  EXPECT_EQ(w.jitter(), std::nullopt);
  w.push(50);
  EXPECT_EQ(w.jitter(), 10u);
  w.push(44);
  EXPECT_EQ(w.jitter(), 8u);
  // Four more pushes make seven, so the oldest sample, 40, drops out. The differences are then 6,
  // 0, 0, 0, 0, and 6 / 5 gives 1 as a whole number.
  for (uint64_t v : {44, 44, 44, 44}) w.push(v);
  EXPECT_EQ(w.size(), 6u);  // 50 44 44 44 44 44
  EXPECT_EQ(w.jitter(), 1u);
}

// The monitor on the shared runtime, cancelled and awaited at the end.
class Monitor {
 public:
  Monitor(SessionRegistry state, NetworkMonitorSettings s) {
    init_app_runtime();
    auto done = std::make_shared<std::promise<void>>();
    finished_ = done->get_future();
    // State, settings and promise go in as parameters, not captures: a coroutine keeps its
    // parameters in its own frame, while captures would die with this temporary lambda.
    handle_ = app_runtime().spawn([](SessionRegistry st, NetworkMonitorSettings s,
                                     std::shared_ptr<std::promise<void>> done) -> asio::awaitable<void> {
      try {
        co_await run_network_monitor(std::move(st), s);
      } catch (...) {
      }
      // Reached after a normal return and after a swallowed exception. If the frame is destroyed
      // earlier, the abandoned promise makes the future ready too.
      done->set_value();
    }(std::move(state), s, done));
  }
  ~Monitor() {
    // Without the abort, wait() could block on a monitor that is still running. wait() is used
    // rather than get(), which would throw from this destructor on an abandoned promise.
    handle_.abort();
    finished_.wait();
  }

 private:
  TaskHandle handle_;
  std::future<void> finished_;
};

template <typename Pred>
bool wait_for(Pred p, std::chrono::milliseconds limit = 8000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look, so a condition that came true during the final sleep still counts.
  return p();
}

NetworkMonitorSettings fast() {
  NetworkMonitorSettings s;
  s.check_interval = 100ms;
  s.health_deadline = 1s;
  return s;
}

// gRPC itself reads the proxy variables, and an inherited Ostrel address would send the monitor
// elsewhere, so a test starts with neither.
struct Env : EnvGuard {
  Env() {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "OSTREL_GRPC_URL", "OSTREL_API_URL"}) unset(v);
  }
};

TEST(NetworkMonitor, FollowsTheServerUpAndDown) {
  Env env;
  auto server = OstrelTestServer::start({});
  const int port = server->port();
  env.set("OSTREL_GRPC_URL", server->url());
  auto state = SessionRegistry::create(nullptr);
  auto status = [&] { return state.network_status->copy(); };
  Monitor m(state, fast());
  // Jitter needs two samples, so waiting for it proves more than one successful check. The single
  // copy per poll keeps the fields from the same moment.
  ASSERT_TRUE(wait_for([&] { auto s = status(); return s && s->is_reachable && s->jitter_ms; }));
  EXPECT_TRUE(status()->latency_ms);
  EXPECT_EQ(status()->error, std::nullopt);

  server->stop();
  ASSERT_TRUE(wait_for([&] { auto s = status(); return s && !s->is_reachable; }));
  auto down = *status();
  EXPECT_TRUE(down.error && !down.error->empty());
  EXPECT_EQ(down.latency_ms, std::nullopt);
  EXPECT_EQ(down.jitter_ms, std::nullopt);

  // The same port again, because OSTREL_GRPC_URL still names it; the running monitor has to
  // recover by itself.
  server = OstrelTestServer::start({port});
  ASSERT_TRUE(server);
  ASSERT_TRUE(wait_for([&] { auto s = status(); return s && s->is_reachable; }));
}

TEST(NetworkMonitor, HealthAnswersAndFailures) {
  Env env;
  auto server = OstrelTestServer::start({});
  env.set("OSTREL_GRPC_URL", server->url());
  auto state = SessionRegistry::create(nullptr);
  auto status = [&] { return state.network_status->copy(); };
  {
    grpc::health::v1::HealthCheckResponse not_serving;
    not_serving.set_status(grpc::health::v1::HealthCheckResponse::NOT_SERVING);
    // NOT_SERVING still counts as reachable: what matters is that the peer answered.
    server->on("/grpc.health.v1.Health/Check", [&](const auto&) { return Reply{0, "", {not_serving.SerializeAsString()}}; });
    Monitor m(state, fast());
    ASSERT_TRUE(wait_for([&] { auto s = status(); return s && s->is_reachable; }));
    auto checks = server->calls_of("/grpc.health.v1.Health/Check");
    ASSERT_FALSE(checks.empty());
    EXPECT_EQ(checks[0].metadata.count("token"), 0u);
  }
  {
    // A peer that does not answer in time: the deadline ends the check.
    server->on("/grpc.health.v1.Health/Check", [](const auto&) { return Reply{0, "", {}, {}, 3000ms}; });
    // The blocks share one state, so the status starts as reachable from the block above, and the
    // wait below sees a real change.
    auto s = fast();
    s.health_deadline = 300ms;
    // Declared before the monitor, so it is destroyed after it and captures until the coroutine
    // has ended.
    test_support::LogCapture logs;
    Monitor m(state, s);
    ASSERT_TRUE(wait_for([&] { auto st = status(); return st && !st->is_reachable; }));
    EXPECT_TRUE(logs.contains("Ostrel health check failed"));
  }
  {
    env.unset("OSTREL_GRPC_URL");
    test_support::LogCapture logs;
    Monitor m(state, fast());
    ASSERT_TRUE(wait_for([&] { auto st = status(); return st && st->error == std::string(kMissingOstrelUrl); }));
    EXPECT_TRUE(logs.contains("Failed to get Ostrel gRPC URL"));
  }
  {
    const testing::ClosedPort closed;
    env.set("OSTREL_GRPC_URL", closed.url());
    test_support::LogCapture logs;
    Monitor m(state, fast());
    // The status is already unreachable from the block above, so the log line is what shows that
    // this monitor tried to connect.
    ASSERT_TRUE(wait_for([&] { return logs.contains("Failed to connect to ostrel"); }));
    EXPECT_FALSE(status()->is_reachable);
  }
}

TEST(NetworkMonitor, IdleClearsTheSharedClientAndTheStatus) {
  Env env;
  auto server = OstrelTestServer::start({});
  env.set("OSTREL_GRPC_URL", server->url());
  ASSERT_TRUE(testing::run(get_or_connect_global_client(server->url(), 3s, 20s, 20s, TlsRootMode::Auto)));
  auto state = SessionRegistry::create(nullptr);
  // Seeds a status, so that the wait below sees it being cleared and does not pass on a registry
  // that was empty from the start.
  state.network_status->set(OstrelNetworkStatus{true, 1, std::nullopt, std::nullopt, 1});
  auto s = fast();
  s.idle_timeout = 0ms;
  test_support::LogCapture logs;
  {
    Monitor m(state, s);
    ASSERT_TRUE(wait_for([&] { return !state.network_status->copy().has_value(); }));
    // About three more check intervals of 100 ms; the count of one below shows that the clearing
    // is not repeated while the idleness lasts.
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(logs.count("Clearing global ostrel client due to idle timeout"), 1u);
  EXPECT_TRUE(server->calls_of("/grpc.health.v1.Health/Check").empty());
  // Something in flight keeps it busy: the checks run.
  InFlightGuard busy;
  // Created after the guard and destroyed before it, the monitor finds work in flight for its
  // whole run, despite the zero idle timeout.
  Monitor m(state, s);
  ASSERT_TRUE(wait_for([&] { auto st = state.network_status->copy(); return st && st->is_reachable; }));
}

TEST(NetworkMonitor, EndsWithTheServer) {
  Env env;
  auto server = OstrelTestServer::start({});
  env.set("OSTREL_GRPC_URL", server->url());
  install_network_monitor();
  auto [etx, erx] = kavlo::make_channel<RuntimeEvent>(1000);
  auto [stx, srx] = kavlo::make_channel<ShutdownSignal>(1);
  Server srv = rpc_server_run(etx, std::move(srx), nullptr, true);
  ASSERT_TRUE(srv.stop_monitor);
  // Taken before srv is moved into the thread, since the test goes on reading the status.
  auto state = srv.handle.runtime;
  std::thread loop([s = std::move(srv)]() mutable { rpc_server_tick_loop(std::move(s), 100ms); });
  ASSERT_TRUE(wait_for([&] { auto st = state.network_status->copy(); return st && st->is_reachable; }));
  // The status reaches the state events.
  bool seen = false;
  while (auto ev = erx.try_recv()) {
    if (auto* st = std::get_if<State>(&*ev); st && st->ostrel_network && st->ostrel_network->is_reachable) seen = true;
  }
  EXPECT_TRUE(seen);
  (void)stx.send({});
  loop.join();
  // The loop has returned by now, so a monitor left running would raise this count during the
  // sleep.
  const auto checks = server->calls_of("/grpc.health.v1.Health/Check").size();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(server->calls_of("/grpc.health.v1.Health/Check").size(), checks);  // nothing runs after shutdown
  set_network_monitor_task(nullptr);
}

}  // namespace
}  // namespace vantro::session_runtime::backend
