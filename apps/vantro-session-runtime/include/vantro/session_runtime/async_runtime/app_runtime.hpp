// The process-wide async runtime shared by the backend client and the
// backend workers, and the pieces that join it to the sessions' plain
// threads.
//
//   if (auto st = init_app_runtime(); !st) ...;        // once, at initialize
//   app_runtime().spawn(run_network_monitor(state));   // a task
//   auto reply = app_runtime().block_on(call());        // from a plain thread
//
// The runtime is an asio io_context run by one named worker thread per core;
// it is never shut down before the process ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <future>
#include <optional>
#include <string_view>
#include <memory>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "kavlo/base/error.hpp"

namespace vantro::session_runtime {

// The name every worker thread of the runtime carries.
inline constexpr const char* kAppRuntimeThreadName = "vantro-app-runtime";

// A running task; abort() asks it to stop at its next cancellable wait.
class TaskHandle {
 public:
  TaskHandle() = default;
  TaskHandle(std::shared_ptr<asio::cancellation_signal> signal, asio::strand<asio::io_context::executor_type> strand)
      : signal_(std::move(signal)), strand_(std::move(strand)) {}
  void abort();

 private:
  std::shared_ptr<asio::cancellation_signal> signal_;
  std::optional<asio::strand<asio::io_context::executor_type>> strand_;
};

class AppRuntime {
 public:
  // Starts `threads` workers (0: one per core). Throws std::system_error
  // when a thread cannot be started.
  explicit AppRuntime(std::size_t threads = 0);
  AppRuntime(const AppRuntime&) = delete;
  AppRuntime& operator=(const AppRuntime&) = delete;
  ~AppRuntime();

  asio::io_context& context() { return ctx_; }
  asio::io_context::executor_type executor() { return ctx_.get_executor(); }
  std::size_t worker_count() const { return threads_.size(); }

  // Runs `task` on the runtime; the result is dropped.
  template <typename T>
  TaskHandle spawn(asio::awaitable<T> task) {
    auto strand = asio::make_strand(ctx_);
    auto signal = std::make_shared<asio::cancellation_signal>();
    // The completion handler keeps the signal alive for as long as the task
    // may look at its slot.
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr e, auto&&...) {
                     if (e) report_task_exception(e);
                   }));
    return TaskHandle(std::move(signal), std::move(strand));
  }

  // Blocks the calling plain thread until `task` has completed and returns
  // its result (an exception of the task is rethrown). Calling it from a
  // thread of the runtime is a programming error and aborts the process.
  template <typename T>
  T block_on(asio::awaitable<T> task) {
    require_plain_thread("block_on");
    return asio::co_spawn(ctx_, std::move(task), asio::use_future).get();
  }

  // Logs what ended a spawned task with an exception.
  static void report_task_exception(std::exception_ptr e);
  // True on the runtime's own worker threads.
  static bool on_runtime_thread();
  // Aborts when called from a runtime thread (blocking there would starve it).
  static void require_plain_thread(const char* what);

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Creates the shared runtime unless it exists, then deletes stale oneshot
// temp files. Idempotent; a failed creation keeps nothing.
kavlo::Status init_app_runtime();
// The shared runtime; asking before init_app_runtime has succeeded aborts.
AppRuntime& app_runtime();
// True once init_app_runtime has succeeded.
bool app_runtime_ready();

}  // namespace vantro::session_runtime
