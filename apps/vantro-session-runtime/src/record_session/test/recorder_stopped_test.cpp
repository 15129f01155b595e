/*
 * Checks notify_recorder_stopped with no route, with a working worker, with both routes, and with
 * routes that answer false, which must give each its own message.
 */
#include "vantro/session_runtime/record_session/recorder_stopped.hpp"

#include <gtest/gtest.h>

#include "kavlo/base/channel.hpp"

using namespace vantro::session_runtime;

TEST(NotifyRecorderStopped, ReachesTheRouteThatExistsAndNamesAClosedOne) {
  EXPECT_TRUE(notify_recorder_stopped(MeetingRouteInputs{}, 5));

  auto [worker_tx, worker_rx] = kavlo::make_channel<double>(1);
  // The lambda owns a copy of the sender and is mutable so that it can call send on it.
  MeetingRouteInputs worker{nullptr, [tx = worker_tx](double s) mutable { return tx.send(s).has_value(); }};
  ASSERT_TRUE(notify_recorder_stopped(worker, 2'500'000'000ULL));
  EXPECT_EQ(worker_rx.try_recv(), 2.5);

  // The local route wins when both exist.
  bool local_called = false;
  // The worker here still works, so the empty channel below proves that it wasn't called, rather
  // than that it failed.
  MeetingRouteInputs both{[&] { return local_called = true; }, worker.worker_recorder_stopped};
  ASSERT_TRUE(notify_recorder_stopped(both, 1));
  EXPECT_TRUE(local_called);
  EXPECT_FALSE(worker_rx.try_recv());

  auto closed_local = notify_recorder_stopped(MeetingRouteInputs{[] { return false; }, nullptr}, 1);
  ASSERT_FALSE(closed_local);
  EXPECT_EQ(closed_local.error().message(), "Failed to notify local meeting pipeline recorder stopped");
  auto closed_worker = notify_recorder_stopped(MeetingRouteInputs{nullptr, [](double) { return false; }}, 1);
  ASSERT_FALSE(closed_worker);
  EXPECT_EQ(closed_worker.error().message(), "Failed to notify meeting workflow recorder stopped");
}
