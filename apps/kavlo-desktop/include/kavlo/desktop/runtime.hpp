// The process-wide runtime slot and the lifecycle behind initialize and
// shutdown.
//
// The slot holds nothing (not initialised) or one Runtime record. Only the
// JS thread takes its lock: initialize and shutdown hold it for their whole
// run; every other call locks it just long enough to copy out what it needs
// (with_runtime) and fails with kNotInitialized when it is empty.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "kavlo/base/channel.hpp"
#include "kavlo/base/error.hpp"
#include "kavlo/desktop/server_seam.hpp"

namespace kavlo::desktop {

inline constexpr const char* kNotInitialized = "kavlo is not initialized (call initialize first)";
inline constexpr std::size_t kEventChannelCapacity = 10000;

// The argument of initialize; absent flags count as true.
struct InitializeOptions {
  std::optional<std::string> log_level;
  std::optional<bool> enable_ostrel_network_monitor;
  std::optional<bool> enable_meeting_analysis;
};

struct Runtime {
  Sender<ShutdownSignal> shutdown_tx;
  Sender<RuntimeEvent> event_tx;  // for producers outside the server (model warm-up)
  ServerHandle server;            // copied by every call that reaches the server
  Receiver<RuntimeEvent> event_rx;
  std::shared_ptr<RecorderContextCell> recorder_context;
  std::thread server_thread;
};

namespace detail {
std::mutex& runtime_mutex();
std::optional<Runtime>& runtime_record();  // guarded by runtime_mutex()
}  // namespace detail

// Runs f(Runtime&) under the slot lock; false (f not run) when the slot is empty.
template <typename F>
bool with_runtime(F&& f) {
  std::lock_guard lock(detail::runtime_mutex());
  auto& rt = detail::runtime_record();
  if (!rt) return false;
  f(*rt);
  return true;
}

inline bool runtime_present() {
  return with_runtime([](Runtime&) {});
}

// Set by shutdown (release) and never cleared; model warm-up reads it.
bool shutdown_requested();

// Creates the runtime unless one exists. Logging is set up once per process,
// by the first call that finds the slot empty. On failure the slot stays empty.
Status initialize_runtime(const InitializeOptions& options);

// Sets the shutdown flag, then takes the runtime out of the slot, signals the
// server, joins its thread and releases the models.
void shutdown_runtime();

struct NativeRuntimeInfo {
  std::string kavlo_desktop_version;
  std::string ggml_version;  // "unknown" when ggml reports none or no valid UTF-8
};
NativeRuntimeInfo native_runtime_info();

}  // namespace kavlo::desktop
