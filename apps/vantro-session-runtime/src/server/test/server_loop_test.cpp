/*
 * Follows the server from its start-up wiring to its shutdown. The first tests call rpc_server_run
 * without running the loop and check which platform hooks are called, where the power sink leads
 * and when the network monitor starts. The later ones run the tick loop on a thread, end it by a
 * signal or by dropping the sender, and check the log, the sessions and the closing of the events
 * channel.
 */
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kavlo/testing/gguf_writer.hpp"
#include "server_fixture.hpp"
#include "vantro/session_runtime/async_runtime/app_runtime.hpp"
#include "vantro/session_runtime/test_support/log_capture.hpp"

namespace vantro::session_runtime {
namespace {

using test_support::LogCapture;

TEST(ServerRun, WiresThePlatformHooksAndTheRuntimeSink) {
  LogCapture logs;
  test_support::FakePlatform fake;
  auto [etx, erx] = kavlo::make_channel<RuntimeEvent>(16);
  auto [stx, srx] = kavlo::make_channel<ShutdownSignal>(1);
  // The sender is copied in, not moved, because the second server below needs it too.
  Server server = rpc_server_run(etx, std::move(srx), fake.services(), false);
  EXPECT_TRUE(logs.contains("Starting RPC mode (in-process)"));
  EXPECT_EQ(fake.meeting->ensure_calls.load(), 1);
  // Comparing the whole vector checks the order as well: register comes before ensure.
  EXPECT_EQ(fake.power->calls, (std::vector<std::string>{"register", "ensure"}));
  // The power monitor's sink reaches the events channel.
  fake.power->sink->emit_power_event();
  auto ev = erx.try_recv();
  ASSERT_TRUE(ev);
  EXPECT_EQ(event_kind(*ev), "power_event");
  EXPECT_EQ(server.handle.connection_flag, 2);
  // Compares addresses: the runtime has to hold the very sink that the power monitor was given,
  // not an equal one.
  EXPECT_EQ(server.handle.runtime.runtime_sink->copy().get(), fake.power->sink.get());

  // Without meeting analysis the fourth hook is not called.
  test_support::FakePlatform bare;
  auto [s2tx, s2rx] = kavlo::make_channel<ShutdownSignal>(1);
  (void)rpc_server_run(etx, std::move(s2rx), bare.services(false), false);
  EXPECT_EQ(bare.meeting->ensure_calls.load(), 0);
}

TEST(ServerRun, StartsTheInstalledNetworkMonitorOnlyWhenAsked) {
  kavlo::testing::TempDir tmp;  // the runtime's start-up clean-up looks here
  setenv("TMPDIR", tmp.path().c_str(), 1);
  auto runs = std::make_shared<std::atomic<int>>(0);
  // The task writes into the registry it is handed, which shows below which of the two servers
  // started it.
  set_network_monitor_task([runs](SessionRegistry state) -> asio::awaitable<void> {
    state.network_status->set(OstrelNetworkStatus{true, 5, std::nullopt, std::nullopt, 1});
    // Counted after the status is set, so once the test sees a non-zero count the status can be
    // read.
    ++*runs;
    co_return;
  });
  test_support::FakePlatform fake;
  auto [etx, erx] = kavlo::make_channel<RuntimeEvent>(16);
  auto [s1tx, s1rx] = kavlo::make_channel<ShutdownSignal>(1);
  Server off = rpc_server_run(etx, std::move(s1rx), fake.services(), false);
  auto [s2tx, s2rx] = kavlo::make_channel<ShutdownSignal>(1);
  Server on = rpc_server_run(etx, std::move(s2rx), fake.services(), true);
  // Waits for about a second at least, 500 rounds of 2 ms, before the checks below report a task
  // that did not start.
  for (int i = 0; i < 500 && runs->load() == 0; ++i) std::this_thread::sleep_for(2ms);
  // The task is installed process-wide, so it is cleared to keep it out of later tests.
  set_network_monitor_task(nullptr);
  unsetenv("TMPDIR");
  // Two servers were started with the task installed, so a count of 1 shows that the flag decides.
  EXPECT_EQ(runs->load(), 1);
  EXPECT_TRUE(on.handle.runtime.network_status->copy().has_value());
  EXPECT_FALSE(off.handle.runtime.network_status->copy().has_value());
  EXPECT_TRUE(snapshot_state(on.handle.runtime).ostrel_network.has_value());
}

TEST(ServerLoop, TicksUntilShutdownAndEndsOnASignalOrADroppedSender) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "sender dropped" : "signal sent");
    LogCapture logs;
    test_support::FakePlatform fake;
    auto [etx, erx] = kavlo::make_channel<RuntimeEvent>(kRuntimeEventCapacity);
    auto [stx, srx] = kavlo::make_channel<ShutdownSignal>(1);
    // The capture is evaluated on this thread, so the server has its copy of the sender before the
    // test's own is cleared below.
    std::thread loop([s = rpc_server_run(etx, std::move(srx), fake.services(), false)]() mutable {
      rpc_server_tick_loop(std::move(s), 5ms);
    });
    // While the test held a sender, the channel could not close, and the final Disconnected check
    // would fail.
    etx = EventSender();
    // State events keep flowing while no session exists.
    for (int i = 0; i < 3; ++i) {
      auto ev = erx.recv_timeout(5s);
      ASSERT_TRUE(ev);
      EXPECT_EQ(event_kind(*ev), "state");
    }
    if (drop)
      stx = kavlo::Sender<ShutdownSignal>();
    else
      ASSERT_TRUE(stx.send(ShutdownSignal{}));
    loop.join();
    EXPECT_TRUE(logs.contains(drop ? "RPC server shutdown channel dropped" : "RPC server received shutdown signal"));
    auto msgs = logs.messages();
    auto waiting = std::find(msgs.begin(), msgs.end(), "Waiting for all sessions to complete...");
    ASSERT_NE(waiting, msgs.end());
    // Makes sure there is a next message before it is read below. The two must be neighbours, as
    // no session is there to be waited for in between.
    ASSERT_NE(waiting + 1, msgs.end());
    EXPECT_EQ(*(waiting + 1), "All sessions completed");
    // The power monitor outlives the server, but its sink no longer keeps
    // the events channel open: a waiting receiver ends.
    ASSERT_NE(fake.power->sink, nullptr);
    fake.power->sink->emit_power_event();
    // Takes out the queued events first, so that the next receive can report the closed channel.
    while (erx.try_recv()) {
    }
    EXPECT_EQ(erx.recv_timeout(5s).error(), kavlo::RecvError::Disconnected);
  }
}

using Shutdown = ServerFixture;

// One session is still running and one has ended by itself. Both must be joined, but only the
// running one may cause the warning and get a stop.
TEST_F(Shutdown, StopsAndJoinsActiveAndCompletedSessionsWarningOnlyForActiveOnes) {
  bodies->script("done").end_after_start = true;
  ASSERT_TRUE(start(dictation_start("live")));
  ASSERT_TRUE(start(recording_start("done")));
  ASSERT_TRUE(wait_completed("done"));
  LogCapture logs;
  // Called here and not left to TearDown, so the log and the finished runs can be checked
  // afterwards.
  stop_server();
  EXPECT_EQ(logs.count("Session still active at shutdown; requesting stop before join"), 1u);
  EXPECT_EQ(logs.field("Session still active at shutdown; requesting stop before join", "session_id"), "live");
  EXPECT_TRUE(logs.contains("Waiting for session live to finish"));
  EXPECT_TRUE(logs.contains("Waiting for session done to finish"));
  EXPECT_TRUE(bodies->wait_ended(2, 0ms));  // both threads have ended
  // Shutdown reaches the body as an ordinary stop command, sent once and without a wait_for.
  EXPECT_EQ(bodies->last_run("live")->commands, std::vector<std::string>{"Stop { reason: ManualStop, wait_for: None }"});
  EXPECT_FALSE(has_entry("live"));
}

}  // namespace
}  // namespace vantro::session_runtime
