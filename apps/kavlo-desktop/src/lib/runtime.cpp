#include "kavlo/desktop/runtime.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <system_error>

#include <ggml.h>

#include "kavlo/base/log.hpp"
#include "kavlo/desktop/hotword_pool.hpp"
#include "kavlo/desktop/js_text.hpp"
#include "kavlo/desktop/logging.hpp"
#include "kavlo/desktop/model_warmup.hpp"
#include "kavlo/platform/pulse_hal.hpp"
#include "vantro/session_runtime/backend/network_monitor.hpp"
#include "vantro/session_runtime/dictation_engine/local_routes.hpp"
#include "vantro/session_runtime/local_meeting/replay_processor.hpp"
#include "vantro/session_runtime/local_meeting/route.hpp"
#include "vantro/session_runtime/meeting_grpc/meeting_grpc.hpp"
#include "vantro/session_runtime/dictation_grpc/backend_route.hpp"
#include "vantro/session_runtime/dictation_session/dictation_session.hpp"
#include "vantro/session_runtime/recording_session/recording_session.hpp"
#include "vantro/session_runtime/replay_session/replay_session.hpp"

#ifndef KAVLO_DESKTOP_VERSION
#define KAVLO_DESKTOP_VERSION "0.1.0"
#endif

namespace kavlo::desktop {

namespace {
constexpr const char* kTarget = "kavlo_desktop::lib";

std::set<const void*> g_users;                // guarded by the slot lock
std::atomic<uint64_t> g_generation{0};        // written under the slot lock
std::atomic<uint64_t> g_shutdown_through{0};  // the newest runtime shutdown was called for
bool g_logging_set_up = false;  // guarded by the slot lock
}  // namespace

namespace detail {
std::mutex& runtime_mutex() {
  static std::mutex mu;
  return mu;
}
std::optional<Runtime>& runtime_record() {
  // Never destroyed: a runtime still present when the process exits must not
  // be torn down by a static destructor (a joinable thread would abort).
  static auto* record = new std::optional<Runtime>();
  return *record;
}
}  // namespace detail

uint64_t runtime_generation() { return g_generation.load(std::memory_order_acquire); }

bool shutdown_requested(uint64_t generation) {
  return g_shutdown_through.load(std::memory_order_acquire) >= generation;
}

namespace {
// How long shutdown() waits for the runtime's end before it lets the end
// go on in the background.
constexpr std::chrono::seconds kShutdownWait{2};

// The end of a runtime that shutdown() stopped waiting for (its sessions
// finishing, its models being released). Guarded by the slot lock; never
// destroyed (a joinable thread at process exit would abort).
std::thread& draining_teardown() {
  static auto* t = new std::thread();
  return *t;
}

// Waits for the end of an earlier runtime, under the slot lock: before a new
// runtime starts, and when the process or its last environment goes.
void finish_draining_teardown() {
  if (draining_teardown().joinable()) draining_teardown().join();
}

void mark_shutdown() {
  uint64_t g = g_generation.load(std::memory_order_acquire);
  uint64_t seen = g_shutdown_through.load(std::memory_order_relaxed);
  while (seen < g && !g_shutdown_through.compare_exchange_weak(seen, g, std::memory_order_release)) {
  }
}
}  // namespace

NativeRuntimeInfo native_runtime_info() {
  const char* v = ggml_version();
  std::string ggml = v ? std::string(v) : std::string();
  if (!v || !js::is_valid_utf8(ggml)) ggml = "unknown";
  return {KAVLO_DESKTOP_VERSION, std::move(ggml)};
}

Status initialize_runtime(const InitializeOptions& options, const void* user) {
  std::lock_guard lock(detail::runtime_mutex());
  auto& slot = detail::runtime_record();
  if (slot) {
    if (user) g_users.insert(user);
    return {};
  }
  finish_draining_teardown();

  if (!g_logging_set_up) {
    g_logging_set_up = true;
    init_logging(options.log_level);
  }

  if (auto st = init_app_runtime(); !st) return st;
  reopen_global_models();
  vantro::session_runtime::set_default_session_bodies(
      std::make_shared<vantro::session_runtime::ReplaySessionBodies>(
          std::make_shared<vantro::session_runtime::RecordingSessionBodies>(
              std::make_shared<vantro::session_runtime::DictationSessionBodies>())));
  vantro::session_runtime::install_meeting_performance_source();
  vantro::session_runtime::install_local_dictation_routes();
  // On-device dictations find hot words on screen; a oneshot one retrieves
  // from them against its audio at the end.
  hotword_pool::install_focused_hotwords_services();
  vantro::session_runtime::install_backend_dictation_route();
  // Meetings: the on-device engine in front of the backend worker.
  vantro::session_runtime::meeting_grpc::install_backend_meeting_routes();
  vantro::session_runtime::install_local_meeting_route(vantro::session_runtime::meeting_routes());
  vantro::session_runtime::install_offline_meeting_processor();

  auto info = native_runtime_info();
  KLOG_INFO(kTarget, "kavlo native runtime info",
            {{"kavlo_desktop_version", info.kavlo_desktop_version}, {"ggml_version", info.ggml_version}});

  auto [shutdown_tx, shutdown_rx] = make_channel<ShutdownSignal>(1);
  auto [event_tx, event_rx] = make_channel<RuntimeEvent>(kEventChannelCapacity);

  vantro::session_runtime::backend::install_network_monitor();
  // System audio, audio devices and audio clients from the sound server
  // when one answers; without one the HAL has no devices.
  std::string sound_server_error;
  if (kavlo::platform::coreaudio::use_pulse_hal_when_reachable(std::chrono::seconds(1), &sound_server_error))
    KLOG_INFO(kTarget, "Audio devices come from the sound server");
  else if (!sound_server_error.empty())
    KLOG_WARN(kTarget, "No sound server reachable: system audio capture is unavailable",
              {{"error", sound_server_error}, {"error_type", "sound_server_unreachable"}});
  auto platform = build_platform_services(options.enable_meeting_analysis.value_or(true));
  Server server = rpc_server_run(event_tx, std::move(shutdown_rx), std::move(platform),
                                 options.enable_ostrel_network_monitor.value_or(true));

  ServerHandle handle = server.handle;
  auto recorder_context = handle.recorder_context;
  std::thread thread;
  try {
    thread = std::thread([server = std::move(server)]() mutable {
      try {
        rpc_server_tick_loop(std::move(server));
      } catch (...) {
        // A failed server loop ends the thread; shutdown discards the failure.
      }
    });
  } catch (const std::system_error&) {
    return fail("failed to spawn thread");
  }

  slot.emplace(Runtime{std::move(shutdown_tx), std::move(event_tx), std::move(handle), std::move(event_rx),
                       std::move(recorder_context), std::move(thread)});
  g_generation.fetch_add(1, std::memory_order_acq_rel);
  if (user) g_users.insert(user);
  return {};
}

namespace {
// The server's end, then the models' release.
void end_runtime(Runtime rt) {
  if (rt.server_thread.joinable()) rt.server_thread.join();
  shutdown_global_models();
  forget_warmed_models();
  rt.event_tx = {};
  rt.recorder_context.reset();
  rt.server = {};
}

// With `leaving`: only when that was the runtime's last user, and then the
// runtime's end is waited for whatever it takes (the environment or the
// process is going: no thread may outlive it). shutdown() waits up to
// kShutdownWait and lets the rest finish in the background; the next
// runtime, the environment's teardown or the process's exit wait for it.
void stop_runtime(const void* leaving) {
  if (!leaving) mark_shutdown();
  std::lock_guard lock(detail::runtime_mutex());
  if (leaving) {
    const bool was_user = g_users.erase(leaving) != 0;
    if (!g_users.empty()) return;
    if (!was_user) return finish_draining_teardown();
  }
  g_users.clear();
  mark_shutdown();  // also a runtime created while this call waited for the lock
  auto& slot = detail::runtime_record();
  if (!slot) return finish_draining_teardown();
  Runtime rt = std::move(*slot);
  slot.reset();

  (void)rt.shutdown_tx.send(ShutdownSignal{});  // the loop may be gone already
  rt.shutdown_tx = {};
  // The event receiver goes before the wait: an emitter blocked on a full
  // channel (JS stopped pulling) then fails its send instead of holding the
  // server thread, and so this call, forever. A recv_event still waiting
  // keeps its own copy and takes what remains.
  rt.event_rx = {};
  finish_draining_teardown();
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  auto held = std::make_shared<Runtime>(std::move(rt));
  std::thread ender;
  try {
    ender = std::thread([held, done] {
      end_runtime(std::move(*held));
      done->set_value();
    });
  } catch (const std::system_error&) {
    end_runtime(std::move(*held));  // no thread for it: the runtime ends here
    return;
  }
  if (leaving || ended.wait_for(kShutdownWait) == std::future_status::ready) {
    ender.join();
    return;
  }
  KLOG_WARN(kTarget, "Runtime still ending after shutdown returned; its sessions finish in the background",
            {{"waited_ms", uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(kShutdownWait).count())}});
  draining_teardown() = std::move(ender);
}
}  // namespace

void shutdown_runtime() { stop_runtime(nullptr); }

void end_runtime_use(const void* user) { stop_runtime(user); }

}  // namespace kavlo::desktop
