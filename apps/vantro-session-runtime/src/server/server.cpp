/*
 * Builds the in-process server, runs its tick loop and takes it down again. rpc_server_run fills
 * the handle that request handlers work on and may start a network monitor; rpc_server_tick_loop
 * then owns the server until a signal arrives or the shutdown channel closes. The teardown order
 * matters: the monitor ends first, then the sessions are stopped and joined, and only then is the
 * event sink closed, so sessions can still report while they finish.
 */
#include "vantro/session_runtime/server/server.hpp"

#include <future>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "kavlo/base/log.hpp"
#include "kavlo/base/trace.hpp"
#include "vantro/session_runtime/async_runtime/app_runtime.hpp"

namespace vantro::session_runtime {

namespace {
constexpr const char* kTarget = "vantro_session_runtime::server";
constexpr const char* kNetworkMonitorTarget = "vantro_session_runtime::network_monitor";

std::mutex g_monitor_mu;
NetworkMonitorTask& monitor_task() {
  // Allocated once and not freed, so no destructor runs at process exit while another thread may
  // still use it. Callers hold g_monitor_mu.
  static auto* t = new NetworkMonitorTask();
  return *t;
}

void shutdown_all_sessions(ServerHandle& server) {
  KLOG_INFO(kTarget, "Waiting for all sessions to complete...");
  // Sessions stop waiting for their backend workers from now on.
  if (server.runtime.shutting_down) server.runtime.shutting_down->store(true, std::memory_order_release);
  // Taken out under the lock and handled without it: each session thread
  // takes the same lock when it ends.
  std::vector<SessionEntry> entries;
  server.sessions->with([&](auto& table) {
    entries.reserve(table.size());
    for (auto& [id, entry] : table) entries.push_back(std::move(entry));
    // A session that ends after this finds no entry to update; the join below accounts for it
    // instead.
    table.clear();
  });
  for (auto& entry : entries) {
    // Before completion, terminal_ok means that a stop was already sent. It only decides about the
    // warning, as each entry gets a stop below.
    if (!entry.completed && !entry.terminal_ok)
      KLOG_WARN(kTarget, "Session still active at shutdown; requesting stop before join",
                {{"session_id", entry.session_id}});
    // The reply is not read, because the join is the confirmation. Sessions are handled one at a
    // time: the next stop goes out once this thread has ended.
    auto [reply_tx, reply_rx] = make_reply_channel();
    // A session thread that is already gone makes the send fail; ignored.
    (void)entry.commands.try_send(
        SessionCommand{command::Stop{StopReason::ManualStop, std::nullopt}, std::move(reply_tx)});
    KLOG_INFO(kTarget, fmt::format("Waiting for session {} to finish", entry.session_id));
    entry.thread.join();
  }
  entries.clear();
  KLOG_INFO(kTarget, "All sessions completed");
}
}  // namespace

// Affects servers started afterwards, since rpc_server_run copies the task when it starts its
// monitor.
void set_network_monitor_task(NetworkMonitorTask task) {
  std::lock_guard lk(g_monitor_mu);
  monitor_task() = std::move(task);
}

void touch_last_activity(const ServerHandle& server) {
  // A steady clock keeps idle times right when the system time is changed.
  server.runtime.last_activity->set(std::chrono::steady_clock::now());
}

Server rpc_server_run(EventSender events, kavlo::Receiver<ShutdownSignal> shutdown, SharedPlatformServices platform,
                      bool network_monitor) {
  KLOG_INFO(kTarget, "Starting RPC mode (in-process)");
  // Both the platform and its single services may be null, so each is tested before use.
  if (platform && platform->meeting_analysis) platform->meeting_analysis->ensure_meeting_monitor();

  Server server;
  ServerHandle& h = server.handle;
  h.runtime = SessionRegistry::create(platform);
  auto sink = std::make_shared<ChannelRuntimeSink>(events);
  // In place before the power and network monitors start, so their first reports have somewhere to
  // go.
  h.runtime.runtime_sink->set(sink);
  if (platform && platform->power_monitor) {
    platform->power_monitor->register_runtime_sink(sink);
    platform->power_monitor->ensure_power_monitor();
  }

  if (network_monitor) {
    // A failure here costs only the monitor; the server still starts.
    if (auto st = init_app_runtime(); !st) {
      KLOG_ERROR(kNetworkMonitorTarget, "Failed to initialize the shared async runtime for the network monitor",
                 {{"error", st.error().display()}});
    } else {
      NetworkMonitorTask task;
      {
        std::lock_guard lk(g_monitor_mu);
        // Copied, so the slot can be replaced while this server's monitor runs, and the lock is
        // not held during the run.
        task = monitor_task();
      }
      if (task) {
        // The frame keeps the task object (and so any captures) alive. The
        // monitor ends with the server: the tick loop cancels it and waits.
        auto done = std::make_shared<std::promise<void>>();
        // Takes its inputs by value and captures nothing, because a coroutine frame keeps the
        // parameters but not the closure it was called on.
        auto run = [](NetworkMonitorTask t, SessionRegistry state,
                      std::shared_ptr<std::promise<void>> done) -> asio::awaitable<void> {
          try {
            co_await t(std::move(state));
          } catch (const std::exception& e) {
            // Cancellation ends the task with operation_aborted; nothing else is expected.
            KLOG_DEBUG(kNetworkMonitorTarget, "Network monitor ended", {{"reason", e.what()}});
          }
          done->set_value();
        };
        // A shared future can be copied, and so can the closure that holds it.
        auto finished = done->get_future().share();
        TaskHandle handle = app_runtime().spawn(run(std::move(task), h.runtime, done));
        server.stop_monitor = [handle, finished]() mutable {
          handle.abort();
          finished.wait();
        };
      } else {
        KLOG_DEBUG(kNetworkMonitorTarget, "No network monitor is installed; running without one");
      }
    }
  }

  // Moved only now, because the sink above needed its own copy.
  h.events = std::move(events);
  h.recorder_context = std::make_shared<RecorderContextSlot>();
  h.platform = std::move(platform);
  h.sessions = std::make_shared<SessionsTable>();
  h.completion_counter = std::make_shared<std::atomic<uint64_t>>(0);
  h.generations = std::make_shared<GenerationTable>();
  h.network_monitor_enabled = network_monitor;
  h.connection_flag = 2;
  server.shutdown = std::move(shutdown);
  return server;
}

void rpc_server_tick_loop(Server server, std::chrono::milliseconds period) {
  auto span = kavlo::trace::start_span(kavlo::log::Level::Info, kTarget, "rpc_server_run");
  auto scope = span.enter();
  KLOG_INFO(kTarget, "RPC server ready - ticking state broadcasts");
  using clock = std::chrono::steady_clock;
  for (;;) {
    auto now = clock::now();
    auto got = period >= clock::time_point::max() - now ? server.shutdown.recv()
                                                        : server.shutdown.recv_deadline(now + period);
    if (got) {
      KLOG_INFO(kTarget, "RPC server received shutdown signal");
      break;
    }
    if (got.error() == kavlo::RecvError::Disconnected) {
      KLOG_INFO(kTarget, "RPC server shutdown channel dropped");
      break;
    }
    // Reached when the wait ended without a signal and the channel is still open. The deadline
    // counts from the top of the loop, so with a period of 100 ms and a tick of 20 ms, ticks start
    // about 120 ms apart.
    session_registry_tick(server.handle.runtime);
  }
  if (server.stop_monitor) server.stop_monitor();
  shutdown_all_sessions(server.handle);
  // The server has ended: its sink stops sending, whoever still holds it.
  auto sink = server.handle.runtime.runtime_sink->copy();
  // The cast gives null if another kind of sink has been installed; that one is replaced below
  // without being closed.
  if (auto channel = std::dynamic_pointer_cast<ChannelRuntimeSink>(sink)) channel->close();
  server.handle.runtime.runtime_sink->set(std::make_shared<NullRuntimeSink>());
}

}  // namespace vantro::session_runtime
