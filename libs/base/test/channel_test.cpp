/*
 * Exercises the bounded channel from make_channel: capacity, first-in first-out order, deadlines,
 * and how each end learns that the other has gone. An end is closed by moving its handle into a
 * local of a one-line block, which destroys it there. Threads that block on the channel are joined
 * before the handles they use leave scope.
 */
#include "kavlo/base/channel.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kavlo/base/thread.hpp"

using namespace std::chrono_literals;

TEST(Channel, TrySendReportsFullAtCapacity) {
  auto [tx, rx] = kavlo::make_channel<int>(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  EXPECT_EQ(tx.try_send(3).error(), kavlo::SendError::Full);
  EXPECT_EQ(rx.try_recv().value(), 1);
  // The receive above freed one of the two slots, so the value just refused as Full now fits.
  EXPECT_TRUE(tx.try_send(3));
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.try_recv().value(), 3);
  EXPECT_EQ(rx.try_recv().error(), kavlo::RecvError::Empty);
}

TEST(Channel, DeadlineReceiveTimesOut) {
  auto [tx, rx] = kavlo::make_channel<int>(1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_timeout(30ms).error(), kavlo::RecvError::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(Channel, ReceiverDrainsThenSeesSendersGone) {
  auto [tx, rx] = kavlo::make_channel<int>(4);
  ASSERT_TRUE(tx.try_send(7));
  { auto moved = std::move(tx); }
  EXPECT_EQ(rx.recv().value(), 7);
  EXPECT_EQ(rx.recv().error(), kavlo::RecvError::Disconnected);
  EXPECT_EQ(rx.recv_timeout(1s).error(), kavlo::RecvError::Disconnected);
}

TEST(Channel, BlockedReceiverWakesWhenLastSenderGoes) {
  auto [tx, rx] = kavlo::make_channel<int>(1);
  auto tx2 = tx;
  std::thread t([&] { EXPECT_EQ(rx.recv().error(), kavlo::RecvError::Disconnected); });
  // Gives the thread time to block inside recv. If it starts late the test still passes, because
  // recv then finds both senders gone.
  std::this_thread::sleep_for(10ms);
  { auto a = std::move(tx); }
  { auto b = std::move(tx2); }
  t.join();
}

TEST(Channel, SendersSeeReceiverGone) {
  auto [tx, rx] = kavlo::make_channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  // The single slot is already taken, so send(2) has to wait, and only the loss of the receiver
  // can end that wait.
  std::thread t([&] { EXPECT_EQ(tx.send(2).error(), kavlo::SendError::Disconnected); });
  std::this_thread::sleep_for(10ms);
  { auto gone = std::move(rx); }
  t.join();
  EXPECT_TRUE(tx.is_disconnected());
  EXPECT_EQ(tx.try_send(3).error(), kavlo::SendError::Disconnected);
}

TEST(Channel, ManyProducersDeliverEverything) {
  auto [tx, rx] = kavlo::make_channel<int>(8);
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.push_back(kavlo::spawn_named("producer-" + std::to_string(p), [tx = tx] () mutable {
      for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(1));
    }));
  { auto drop = std::move(tx); }
  // The loop below ends on Disconnected, so the original tx had to go first: kept alive, it would
  // leave recv waiting after the producers finish.
  long sum = 0;
  while (auto v = rx.recv()) sum += *v;
  for (auto& t : producers) t.join();
  EXPECT_EQ(sum, 4000);
}

TEST(Thread, FullNameIsKeptPastFifteenBytes) {
  std::string seen;
  // Linux keeps at most 15 bytes of a thread name and this one has 24, so the kernel's copy would
  // come back cut.
  auto t = kavlo::spawn_named("dictation-grpc-worker-42", [&] { seen = kavlo::current_thread_name(); });
  t.join();
  EXPECT_EQ(seen, "dictation-grpc-worker-42");
}
