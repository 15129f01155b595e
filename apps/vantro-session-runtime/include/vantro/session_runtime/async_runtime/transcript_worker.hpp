// Runs a backend transcript worker as a task on the shared runtime and gives
// the session thread an ordinary joinable thread for it; and the forwarding
// loop from a blocking channel into an async one.
#pragma once

#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "kavlo/base/channel.hpp"
#include "kavlo/base/error.hpp"
#include "kavlo/base/thread.hpp"
#include "vantro/session_runtime/async_runtime/app_runtime.hpp"
#include "vantro/session_runtime/async_runtime/async_channel.hpp"

namespace vantro::session_runtime {

struct TranscriptWorkerConfig {
  std::string session_id;
  // Input channel of capacity 128 when true, unbounded otherwise.
  bool bounded_input = true;
};

inline constexpr std::size_t kTranscriptWorkerInputCapacity = 128;

// The worker task holds the sending end until it finishes; the join thread
// ends when a signal arrives or that end is dropped.
struct DoneSignal {};

template <typename Input, typename Output>
struct TranscriptGrpcWorkerHandle {
  AsyncSender<Input> input;
  kavlo::Receiver<Output> result;  // the worker's one final result
  std::thread join_thread;         // "transcript-grpc-worker-{session id}"
};

// `worker(config, shared, input_rx, result_tx, done_tx)` returns the task,
// an asio::awaitable<void>. `start_join_thread` is the way the join thread
// is started (replaceable so that tests can make it fail).
template <typename Input, typename Output, typename Shared, typename Worker,
          typename StartThread = decltype(&kavlo::spawn_named)>
kavlo::Result<TranscriptGrpcWorkerHandle<Input, Output>> build_transcript_grpc_runtime(
    const TranscriptWorkerConfig& config, Shared shared, Worker worker,
    StartThread start_join_thread = &kavlo::spawn_named) {
  auto [input_tx, input_rx] =
      make_async_channel<Input>(config.bounded_input ? kTranscriptWorkerInputCapacity : kUnbounded);
  auto [result_tx, result_rx] = kavlo::make_channel<Output>(1);
  auto [done_tx, done_rx] = kavlo::make_channel<DoneSignal>(1);

  // The task keeps the worker object alive, so a worker that is a coroutine
  // lambda may use its captures.
  auto run = [](std::shared_ptr<Worker> w, TranscriptWorkerConfig cfg, Shared sh, AsyncReceiver<Input> in,
                kavlo::Sender<Output> out, kavlo::Sender<DoneSignal> done) -> asio::awaitable<void> {
    co_await (*w)(std::move(cfg), std::move(sh), std::move(in), std::move(out), std::move(done));
  };
  TaskHandle task = app_runtime().spawn(run(std::make_shared<Worker>(std::move(worker)), config, std::move(shared),
                                            std::move(input_rx), std::move(result_tx), std::move(done_tx)));

  std::thread join;
  try {
    join = start_join_thread(fmt::format("transcript-grpc-worker-{}", config.session_id),
                             [done = std::move(done_rx)]() mutable { (void)done.recv(); });
  } catch (const std::system_error& e) {
    task.abort();
    return kavlo::failf("Failed to spawn transcript gRPC worker join thread: {}", e.what());
  }
  return TranscriptGrpcWorkerHandle<Input, Output>{std::move(input_tx), std::move(result_rx), std::move(join)};
}

// Moves items from `source` into `dest` until one side closes. The whole
// body of a dedicated plain thread (it parks while `dest` is full).
template <typename T>
void forward_to_async_channel(kavlo::Receiver<T> source, AsyncSender<T> dest) {
  for (;;) {
    auto item = source.recv();
    if (!item) return;
    if (!dest.send(std::move(*item))) return;
  }
}

}  // namespace vantro::session_runtime
