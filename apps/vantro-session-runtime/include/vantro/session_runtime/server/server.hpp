// The session server: the handle every JS call and session thread shares,
// its construction (rpc_server_run) and the server thread's loop.
//
//   auto [events_tx, events_rx] = kavlo::make_channel<RuntimeEvent>(kRuntimeEventCapacity);
//   auto [stop_tx, stop_rx] = kavlo::make_channel<ShutdownSignal>(1);
//   Server server = rpc_server_run(events_tx, std::move(stop_rx), platform, true);
//   ServerHandle for_js = server.handle;               // copies are cheap
//   std::thread loop([s = std::move(server)]() mutable { rpc_server_tick_loop(std::move(s)); });
//   ...
//   stop_tx.send({}); loop.join();                     // stops and joins every session
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "kavlo/base/channel.hpp"
#include "vantro/session_runtime/platform_services/platform_services.hpp"
#include "vantro/session_runtime/server/auth_check.hpp"
#include "vantro/session_runtime/server/generations.hpp"
#include "vantro/session_runtime/server/session_table.hpp"
#include "vantro/session_runtime/state/runtime_state.hpp"
#include "vantro/session_runtime/types/commands.hpp"
#include "vantro/session_runtime/worker_utils/command_channel.hpp"

namespace vantro::session_runtime {

// Cheap to copy: every part is a shared reference except the flags.
struct ServerHandle {
  EventSender events;
  SessionRegistry runtime;
  std::shared_ptr<RecorderContextSlot> recorder_context;
  SharedPlatformServices platform;
  std::shared_ptr<SessionsTable> sessions;
  std::shared_ptr<std::atomic<uint64_t>> completion_counter;
  std::shared_ptr<GenerationTable> generations;
  bool network_monitor_enabled = false;
  // Copied into JS-initiated backend calls; 2, never changed.
  uint8_t connection_flag = 2;
  // How long a call waits for a session's acknowledgement.
  std::chrono::milliseconds ack_timeout = kAckTimeout;
};

// The shutdown channel's message (no data).
struct ShutdownSignal {};

// The server as rpc_server_run returns it: the handle and the receiving end
// of the shutdown channel, both moved into the server thread.
struct Server {
  ServerHandle handle;
  kavlo::Receiver<ShutdownSignal> shutdown;
};

// The backend reachability monitor spawned on the shared runtime when the
// network-monitor flag is set; installed by the backend client. Without one
// the server runs without a monitor.
using NetworkMonitorTask = std::function<asio::awaitable<void>(SessionRegistry)>;
void set_network_monitor_task(NetworkMonitorTask task);

// Builds the server's shared state. Logs "Starting RPC mode (in-process)".
Server rpc_server_run(EventSender events, kavlo::Receiver<ShutdownSignal> shutdown, SharedPlatformServices platform,
                      bool network_monitor);

inline constexpr std::chrono::milliseconds kTickPeriod{500};

// The server thread's body: a state tick after every `period` of waiting on
// the shutdown channel; at shutdown (or when the channel is dropped) stops
// and joins every session thread, then returns.
void rpc_server_tick_loop(Server server, std::chrono::milliseconds period = kTickPeriod);

// Stores the current monotonic time as the last-activity time.
void touch_last_activity(const ServerHandle& server);

}  // namespace vantro::session_runtime
