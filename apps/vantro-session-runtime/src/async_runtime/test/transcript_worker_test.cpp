#include "vantro/session_runtime/async_runtime/transcript_worker.hpp"

#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

using namespace vantro::session_runtime;
using namespace std::chrono_literals;

namespace {
class TranscriptWorker : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(init_app_runtime()); }
};

using Handle = TranscriptGrpcWorkerHandle<int, int>;

// Waits for the gate to close, then sums its input and reports the sum.
auto summing_worker(std::shared_ptr<AsyncReceiver<int>> gate) {
  return [gate](TranscriptWorkerConfig, int, AsyncReceiver<int> input, kavlo::Sender<int> result,
                kavlo::Sender<DoneSignal>) -> asio::awaitable<void> {
    if (gate) (void)co_await gate->async_recv(asio::use_awaitable);
    int sum = 0;
    while (auto v = co_await input.async_recv(asio::use_awaitable)) sum += *v;
    (void)result.try_send(sum);
  };
}
}  // namespace

TEST_F(TranscriptWorker, BoundedInputTakes128ItemsAndTheWorkerDrainsThemAfterTheSenderGoes) {
  auto [gate_tx, gate_rx] = make_async_channel<int>(1);
  auto gate = std::make_shared<AsyncReceiver<int>>(std::move(gate_rx));
  auto h = build_transcript_grpc_runtime<int, int>({"s1", true}, 0, summing_worker(gate));
  ASSERT_TRUE(h);
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(h->input.try_send(1)) << i;
  EXPECT_EQ(h->input.try_send(1).error(), kavlo::SendError::Full);
  gate_tx.reset();
  h->input.reset();
  EXPECT_EQ(h->result.recv_timeout(5s).value(), 128);
  h->join_thread.join();
}

TEST_F(TranscriptWorker, UnboundedInputNeverFills) {
  auto [gate_tx, gate_rx] = make_async_channel<int>(1);
  auto gate = std::make_shared<AsyncReceiver<int>>(std::move(gate_rx));
  auto h = build_transcript_grpc_runtime<int, int>({"s2", false}, 0, summing_worker(gate));
  ASSERT_TRUE(h);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(h->input.try_send(2));
  gate_tx.reset();
  h->input.reset();
  EXPECT_EQ(h->result.recv_timeout(5s).value(), 2000);
  h->join_thread.join();
}

TEST_F(TranscriptWorker, JoinThreadEndsWhenTheTaskDropsItsDoneEndWithoutSignalling) {
  auto h = build_transcript_grpc_runtime<int, int>(
      {"s3", true}, 0,
      [](TranscriptWorkerConfig, int, AsyncReceiver<int>, kavlo::Sender<int>,
         kavlo::Sender<DoneSignal>) -> asio::awaitable<void> { co_return; });
  ASSERT_TRUE(h);
  h->join_thread.join();  // would hang if the drop were not seen
  EXPECT_EQ(h->result.recv_timeout(1s).error(), kavlo::RecvError::Disconnected);
}

TEST_F(TranscriptWorker, FailingToStartTheJoinThreadIsAnErrorAndClosesTheInput) {
  auto h = build_transcript_grpc_runtime<int, int>(
      {"s4", true}, 0, summing_worker(nullptr),
      [](std::string, std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      });
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message().rfind("Failed to spawn transcript gRPC worker join thread: ", 0), 0u);
}

TEST(AsyncChannel, ReceiverDrainsQueuedItemsBeforeSeeingTheEnd) {
  ASSERT_TRUE(init_app_runtime());
  auto [tx, rx] = make_async_channel<int>(4);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  tx.reset();
  auto got = app_runtime().block_on([](AsyncReceiver<int> rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await rx.async_recv(asio::use_awaitable)) out.push_back(*v);
    co_return out;
  }(std::move(rx)));
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(AsyncChannel, ForwardingBlocksOnAFullDestinationAndStopsWhenEitherSideCloses) {
  ASSERT_TRUE(init_app_runtime());
  auto [src_tx, src_rx] = kavlo::make_channel<int>(16);
  auto [dst_tx, dst_rx] = make_async_channel<int>(2);
  std::thread fwd([rx = std::move(src_rx), tx = std::move(dst_tx)]() mutable {
    forward_to_async_channel(std::move(rx), std::move(tx));
  });
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(src_tx.send(i));
  // Only two fit; the forwarder parks on the third.
  auto got = app_runtime().block_on([](AsyncReceiver<int>& rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    for (int i = 0; i < 5; ++i) out.push_back(*co_await rx.async_recv(asio::use_awaitable));
    co_return out;
  }(dst_rx));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
  // Closing the destination ends the forwarder at its next item.
  dst_rx.close();
  ASSERT_TRUE(src_tx.send(9));
  fwd.join();
  EXPECT_TRUE(src_tx.is_disconnected());
}
