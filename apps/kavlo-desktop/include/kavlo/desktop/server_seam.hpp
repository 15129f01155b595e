// The seam between the addon shell and the session runtime.
//
// The shell (runtime slot, initialize, shutdown, recv_event) uses only what
// this header declares. Today placeholder_server.cpp serves it with a
// minimal server that ticks a `state` event every 500 ms; the session
// runtime replaces that file and the placeholder types below with its own
// (ServerHandle, RuntimeEvent, PlatformServices, rpc_server_run, ...) and
// the shell keeps working unchanged.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kavlo/base/channel.hpp"
#include "kavlo/base/error.hpp"

namespace kavlo::desktop {

// --- placeholder types (replaced by the session runtime's own) -------------

// The state snapshot as far as the placeholder knows it.
struct StateSnapshot {
  uint64_t timestamp = 0;  // monotonic clock of PlatformServices, nanoseconds
};

// What travels on the event channel. The placeholder only ever sends `state`.
struct RuntimeEvent {
  StateSnapshot state;
};

// Platform hooks lent to the session runtime. The placeholder carries the
// clock and whether meeting analysis was enabled.
struct PlatformServices {
  std::function<uint64_t()> monotonic_nanos;
  bool has_meeting_analysis = false;
};

// Recorder and authentication context shared by the addon and the server.
struct RecorderContextCell {};

// The cheaply copyable handle of the session server.
struct ServerHandle {
  Sender<RuntimeEvent> events;
  std::shared_ptr<const PlatformServices> platform;
  std::shared_ptr<RecorderContextCell> recorder_context;
  bool network_monitor = false;
};

// --- the seam ----------------------------------------------------------------

// No data: the shutdown channel only signals.
struct ShutdownSignal {};

// What rpc_server_run returns and the server loop owns.
struct Server {
  ServerHandle handle;
  Receiver<ShutdownSignal> shutdown;
};

// Creates the process-wide async runtime once; a later call returns at once.
Status init_app_runtime();

// A new record of platform hooks; the meeting-analysis hook only when enabled.
std::shared_ptr<const PlatformServices> build_platform_services(bool enable_meeting_analysis);

// Builds the server's shared state and its handle.
Server rpc_server_run(Sender<RuntimeEvent> events, Receiver<ShutdownSignal> shutdown,
                      std::shared_ptr<const PlatformServices> platform, bool network_monitor);

// The server loop: a state tick every 500 ms until the shutdown signal comes
// or every shutdown sender is gone; returns once every session has ended.
void rpc_server_tick_loop(Server server);

// Releases the process-wide models in their fixed order.
void shutdown_global_models();

// The JS form of one event: an object with one property named after the
// event kind, e.g. { state: {...} }.
napi_value event_to_js(napi_env env, const RuntimeEvent& event);

}  // namespace kavlo::desktop
