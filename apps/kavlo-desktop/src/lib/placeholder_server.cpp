// A minimal session server behind server_seam.hpp: it owns no sessions and
// only broadcasts a `state` event every 500 ms, so initialize, shutdown and
// recv_event work end to end until the session runtime takes this place.
#include <time.h>

#include <chrono>

#include "kavlo/base/log.hpp"
#include "kavlo/desktop/js_convert.hpp"
#include "kavlo/desktop/server_seam.hpp"

namespace kavlo::desktop {

namespace {
constexpr const char* kTarget = "kavlo_desktop::server";

uint64_t monotonic_nanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(ts.tv_nsec);
}
}  // namespace

Status init_app_runtime() { return {}; }

std::shared_ptr<const PlatformServices> build_platform_services(bool enable_meeting_analysis) {
  auto p = std::make_shared<PlatformServices>();
  p->monotonic_nanos = monotonic_nanos;
  p->has_meeting_analysis = enable_meeting_analysis;
  return p;
}

Server rpc_server_run(Sender<RuntimeEvent> events, Receiver<ShutdownSignal> shutdown,
                      std::shared_ptr<const PlatformServices> platform, bool network_monitor) {
  KLOG_INFO(kTarget, "Starting RPC mode (in-process)");
  ServerHandle handle{std::move(events), std::move(platform), std::make_shared<RecorderContextCell>(),
                      network_monitor};
  return Server{std::move(handle), std::move(shutdown)};
}

void rpc_server_tick_loop(Server server) {
  KLOG_INFO(kTarget, "RPC server ready - ticking state broadcasts");
  for (;;) {
    auto r = server.shutdown.recv_timeout(std::chrono::milliseconds(500));
    if (r) {
      KLOG_INFO(kTarget, "RPC server received shutdown signal");
      break;
    }
    if (r.error() == RecvError::Disconnected) {
      KLOG_INFO(kTarget, "RPC server shutdown channel dropped");
      break;
    }
    RuntimeEvent ev{StateSnapshot{server.handle.platform->monotonic_nanos()}};
    (void)server.handle.events.try_send(std::move(ev));  // a full channel drops the tick
  }
}

napi_value event_to_js(napi_env env, const RuntimeEvent& event) {
  napi_value state = js::new_object(env);
  js::set_named(env, state, "sessions", js::new_object(env));
  js::set_named(env, state, "timestamp", js::make_u64(env, event.state.timestamp));
  napi_value out = js::new_object(env);
  js::set_named(env, out, "state", state);
  return out;
}

}  // namespace kavlo::desktop
