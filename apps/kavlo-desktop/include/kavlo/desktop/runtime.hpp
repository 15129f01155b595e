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

// Runtimes are numbered from 1 in the order they are created; 0 before the
// first. Read under the slot lock, it is the number of the runtime there.
uint64_t runtime_generation();
// True once shutdown has been called for the runtime numbered `generation`
// (or a later one). Set first thing by shutdown (release); model warm-up
// begun under a runtime reads it, so a later runtime's warm-up runs afresh.
bool shutdown_requested(uint64_t generation);

// Creates the runtime unless one exists. Logging is set up once per process,
// by the first call that finds the slot empty. A runtime created after a
// shutdown finds the process-wide models loadable again. On failure the slot
// stays empty.
// `user` (the JS environment calling) is counted as one of the runtime's
// users, also when the runtime already existed.
Status initialize_runtime(const InitializeOptions& options, const void* user = nullptr);

// Sets the shutdown flag, then takes the runtime out of the slot, signals the
// server, joins its thread and releases the models. Whoever still used the
// runtime no longer does. Waits at most 2 s: what is still ending then
// finishes in the background, and the next runtime, the environment's
// teardown and the process's exit wait for it.
void shutdown_runtime();

// `user` no longer uses the runtime (its environment is gone); the runtime
// is shut down when that was the last user, and this waits until every
// thread of it has ended.
void end_runtime_use(const void* user);

struct NativeRuntimeInfo {
  std::string kavlo_desktop_version;
  std::string ggml_version;  // "unknown" when ggml reports none or no valid UTF-8
};
NativeRuntimeInfo native_runtime_info();

}  // namespace kavlo::desktop
