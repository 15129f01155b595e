#include "vantro/session_runtime/dictation_grpc/backend_route.hpp"

#include <cmath>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "kavlo/base/log.hpp"
#include "kavlo/base/thread.hpp"
#include "kavlo/base/utf8.hpp"
#include "vantro/session_runtime/async_runtime/app_runtime.hpp"
#include "vantro/session_runtime/backend/endpoint.hpp"

namespace vantro::session_runtime {

namespace {

std::string pcm16_le_bytes(const std::vector<float>& frame) {
  std::string out(frame.size() * 2, '\0');
  for (size_t i = 0; i < frame.size(); ++i) {
    double v = std::isnan(frame[i]) ? 0.0 : std::clamp(static_cast<double>(frame[i]), -1.0, 1.0);
    auto s = static_cast<int16_t>(std::lround(v * 32767.0));
    auto u = static_cast<uint16_t>(s);
    out[2 * i] = static_cast<char>(u & 0xFF);
    out[2 * i + 1] = static_cast<char>(u >> 8);
  }
  return out;
}

class BackendDictationRoute final : public DictationRoute {
 public:
  BackendDictationRoute(kavlo::Sender<DictationCommand> tx, std::thread join) : tx_(std::move(tx)), join_(std::move(join)) {}
  ~BackendDictationRoute() override {
    tx_ = {};  // without a stop the worker ends the session as incomplete
    if (join_.joinable()) join_.join();
  }
  void push_frame(const std::vector<float>& frame, uint64_t sequence_id, float, double) override {
    (void)tx_.try_send(DictationAudioChunk{pcm16_le_bytes(frame), sequence_id});
  }
  std::optional<TranscriptState> poll_progress() override { return std::nullopt; }
  kavlo::Result<DictationRouteFinal> finish() override {
    auto [ack_tx, ack_rx] = kavlo::make_channel<bool>(1);
    (void)tx_.try_send(DictationEndOfStream{std::move(ack_tx)});
    tx_ = {};
    // The worker publishes the final record; it is bounded by its own
    // deadlines, so this wait ends.
    if (join_.joinable()) join_.join();
    DictationRouteFinal f;
    f.published = true;
    return f;
  }

 private:
  kavlo::Sender<DictationCommand> tx_;
  std::thread join_;
};

std::optional<std::string> configured_url(const DictationConfig& c) {
  if (!c.grpc_url) return std::nullopt;
  std::string u(kavlo::trim_unicode_space(*c.grpc_url));
  if (u.empty()) return std::nullopt;
  while (u.size() > 1 && u.back() == '/') u.pop_back();
  if (u.find("://") == std::string::npos) u = "http://" + u;
  return u;
}

}  // namespace

kavlo::Result<DictationSessionContext> backend_dictation_context(const DictationRouteRequest& r) {
  if (!r.config) return kavlo::fail("Missing dictation_config for dictation session");
  DictationSessionContext ctx;
  ctx.session_id = r.session_id;
  ctx.generation = r.generation;
  ctx.config = *r.config;
  if (auto u = configured_url(*r.config)) {
    ctx.grpc_url = *u;
  } else {
    auto env = backend::ostrel_grpc_url_from_env();
    if (!env) return kavlo::fail(kavlo::Error(env.error().display(), kRouteUnavailableCode));
    ctx.grpc_url = *env;
  }
  if (r.start) {
    ctx.app_user_id = std::string(kavlo::trim_unicode_space(r.start->auth_context.app_user_id));
    ctx.otel_carrier = r.start->otel_carrier;
  }
  ctx.enable_resumption = r.config->enable_resumption;
  const bool no_streaming = r.config->streaming == false && !r.config->enable_resumption;
  ctx.oneshot = r.replay || no_streaming;
  ctx.fast_path = !r.replay && no_streaming;
  ctx.force_rerun = r.replay;
  if (r.server) {
    ctx.registry = r.server->runtime;
    ctx.recorder_context = r.server->recorder_context;
    ctx.tls_root_mode = static_cast<backend::TlsRootMode>(r.server->connection_flag);
    auto sinks = r.server->runtime.runtime_sink;
    ctx.refresh_token = [sinks](const std::string& session_id, const std::string& reason) {
      if (!sinks) return;
      auto sink = sinks->copy();
      if (sink) sink->emit_grpc_auth_token_refresh_requested(session_id, reason);
    };
  }
  return ctx;
}

kavlo::Result<std::unique_ptr<DictationRoute>> start_backend_dictation_route(DictationSessionContext ctx) {
  if (auto st = init_app_runtime(); !st) return kavlo::fail(std::move(st.error()));
  auto [tx, rx] = kavlo::make_channel<DictationCommand>(std::numeric_limits<std::size_t>::max());
  auto [done_tx, done_rx] = kavlo::make_channel<bool>(1);
  const std::string id = ctx.session_id;
  auto task = [](DictationSessionContext c, kavlo::Receiver<DictationCommand> commands,
                 kavlo::Sender<bool> done) -> asio::awaitable<void> {
    const std::string sid = c.session_id;
    try {
      co_await start_dictation_grpc_worker(std::move(c), std::move(commands));
    } catch (const std::exception& e) {
      KLOG_ERROR(kDictationGrpcTarget, "Dictation gRPC worker ended with an error",
                 {{"session_id", sid}, {"error", e.what()}});
    }
    (void)done;  // dropped here: the waiting thread ends
  };
  KLOG_INFO(kDictationGrpcTarget, "Spawning dictation gRPC worker", {{"session_id", id}});
  TaskHandle handle = app_runtime().spawn(task(std::move(ctx), std::move(rx), std::move(done_tx)));
  std::thread join;
  try {
    join = kavlo::spawn_named(fmt::format("dictation-grpc-worker-{}", id),
                              [d = std::move(done_rx)]() mutable { (void)d.recv(); });
  } catch (const std::system_error& e) {
    handle.abort();
    std::string text = fmt::format("Failed to spawn dictation gRPC worker join thread: {}", e.what());
    KLOG_ERROR(kDictationGrpcTarget, "Failed to spawn dictation gRPC worker", {{"session_id", id}, {"error", text}});
    return kavlo::fail(std::move(text));
  }
  return std::unique_ptr<DictationRoute>(std::make_unique<BackendDictationRoute>(std::move(tx), std::move(join)));
}

void install_backend_dictation_route() {
  DictationRouteFactory previous = dictation_route_factory();
  set_dictation_route_factory([previous](const DictationRouteRequest& r) -> kavlo::Result<std::unique_ptr<DictationRoute>> {
    if (r.inference_backend == InferenceBackend::Local) return previous(r);
    auto ctx = backend_dictation_context(r);
    if (!ctx) return kavlo::fail(std::move(ctx.error()));
    return start_backend_dictation_route(std::move(*ctx));
  });
}

}  // namespace vantro::session_runtime
