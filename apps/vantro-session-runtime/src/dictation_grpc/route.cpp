/*
 * Runs dictation sessions against the gRPC backend. A route request becomes a session context, a
 * coroutine on the app runtime takes that context as its worker, and the session gets back a route
 * object that talks to it. Audio flows one way, as PCM16 chunks through a command channel, and the
 * route itself returns no transcript text. A second channel carries no values: its closing tells
 * the route that the worker has ended. The end-of-stream command has to be queued before the route
 * lets go of its sender.
 */
#include "vantro/session_runtime/dictation_grpc/backend_route.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>

#include <asio/error.hpp>
#include <fmt/format.h>

#include "kavlo/base/log.hpp"
#include "kavlo/base/thread.hpp"
#include "kavlo/base/utf8.hpp"
#include "vantro/session_runtime/async_runtime/app_runtime.hpp"
#include "vantro/session_runtime/backend/endpoint.hpp"
#include "vantro/session_runtime/dictation_grpc/state_records.hpp"
#include "vantro/voice_engine/codec/pcm16.hpp"

namespace vantro::session_runtime {

namespace {

constexpr const char* kDictationWorkerStoppedText = "Dictation gRPC worker stopped before the dictation finished";

// Writes the low byte first whatever the host's byte order. The cast to unsigned keeps the shift
// free of sign bits: a sample of -2 becomes 0xFFFE and is stored as FE FF. An empty frame gives an
// empty string.
std::string pcm16_le_bytes(const std::vector<float>& frame) {
  std::string out(frame.size() * 2, '\0');
  for (size_t i = 0; i < frame.size(); ++i) {
    auto u = static_cast<uint16_t>(voice_engine::codec::float_to_pcm16(frame[i]));
    out[2 * i] = static_cast<char>(u & 0xFF);
    out[2 * i + 1] = static_cast<char>(u >> 8);
  }
  return out;
}

// The session never waits for the worker while JS waits for it: finish()
// only queues the end of stream (the Stop is answered right after), and the
// session's last step, wait_for_final_state(), waits for the worker's final
// record only until the runtime shuts down.
class BackendDictationRoute final : public DictationRoute {
 public:
  BackendDictationRoute(kavlo::Sender<DictationCommand> tx, kavlo::Receiver<bool> worker_done, TaskHandle task,
                        std::shared_ptr<std::atomic<bool>> shutting_down, std::optional<std::chrono::milliseconds> bound,
                        std::string session_id)
      : tx_(std::move(tx)), worker_done_(std::move(worker_done)), task_(std::move(task)),
        shutting_down_(std::move(shutting_down)), bound_(bound), session_id_(std::move(session_id)) {}
  // Dropping the sender without a stop makes the worker end the session as
  // incomplete; the worker is not waited for.
  ~BackendDictationRoute() override = default;

  // Uses try_send so that the caller is not blocked. A failed send drops the frame silently; a
  // closed channel is reported by finish(), when its own send fails.
  void push_frame(const std::vector<float>& frame, uint64_t sequence_id, float, double) override {
    (void)tx_.try_send(DictationAudioChunk{pcm16_le_bytes(frame), sequence_id});
  }
  std::optional<DictationRouteProgress> poll_progress() override { return std::nullopt; }
  kavlo::Result<DictationRouteFinal> finish() override {
    // The stop must go in before the sender is released below, because a channel that closes
    // without one means an incomplete session to the worker. The sender is released even when this
    // send fails.
    auto sent = tx_.try_send(DictationEndOfStream{std::nullopt});
    tx_ = {};
    if (!sent)
      return kavlo::fail(fmt::format("Failed to send dictation workflow end_of_stream: {}", kavlo::to_string(sent.error())));
    DictationRouteFinal f;
    // The record carries this flag and no text, since the worker may still be running when
    // finish() returns.
    f.published = true;
    return f;
  }
  void wait_for_final_state() override {
    // Covers a session that gets here without finish(): the worker must see its command channel
    // close, or it could go on waiting for audio while this thread waits for it.
    tx_ = {};
    using Clock = std::chrono::steady_clock;
    // Without a bound the deadline is the largest time point, so the loop ends only with the
    // worker or at shutdown.
    const auto until = bound_ ? Clock::now() + *bound_ : Clock::time_point::max();
    for (;;) {
      // The shutdown flag cannot wake this thread, so the wait is cut into 20 ms slices. A timeout
      // falls through to the checks below.
      auto r = worker_done_.recv_timeout(kShutdownPoll);
      if (!r && r.error() == kavlo::RecvError::Disconnected) return;  // the worker has ended
      // A null flag means that shutdown is not observed and only the bound can cut the wait short.
      const bool stopping = shutting_down_ && shutting_down_->load(std::memory_order_acquire);
      if (stopping || Clock::now() >= until) {
        KLOG_WARN(kDictationGrpcTarget, "Not waiting any longer for the dictation gRPC worker; stopping it",
                  {{"session_id", session_id_}, {"reason", stopping ? "runtime_shutdown" : "wait_bound"}});
        // Only requests the cancellation. The worker coroutine then publishes its stopped record
        // on its own, possibly after this method has returned.
        task_.abort();
        return;
      }
    }
  }

 private:
  static constexpr std::chrono::milliseconds kShutdownPoll{20};
  kavlo::Sender<DictationCommand> tx_;
  kavlo::Receiver<bool> worker_done_;
  TaskHandle task_;
  std::shared_ptr<std::atomic<bool>> shutting_down_;
  std::optional<std::chrono::milliseconds> bound_;
  std::string session_id_;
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

// The URL in the config wins over the environment, and having neither fails with the
// route-unavailable code. The start and server parts are optional; without them the matching
// context fields keep their defaults.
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
  // Resumption rules out the one-shot path: with streaming false and resumption on, oneshot stays
  // false. With both off, a live session gets oneshot and fast_path, while a replay gets oneshot
  // and force_rerun but not fast_path.
  const bool no_streaming = r.config->streaming == false && !r.config->enable_resumption;
  ctx.oneshot = r.replay || no_streaming;
  ctx.fast_path = !r.replay && no_streaming;
  ctx.force_rerun = r.replay;
  if (r.server) {
    ctx.registry = r.server->runtime;
    ctx.recorder_context = r.server->recorder_context;
    ctx.tls_root_mode = static_cast<backend::TlsRootMode>(r.server->connection_flag);
    // The callback keeps its own copy of this handle and does not touch the request, which may be
    // gone by the time a token refresh is needed.
    auto sinks = r.server->runtime.runtime_sink;
    ctx.refresh_token = [sinks](const std::string& session_id, const std::string& reason) {
      if (!sinks) return;
      // Looked up on each call, so the request goes to the sink that is set at that moment, or
      // nowhere if there is none.
      auto sink = sinks->copy();
      if (sink) sink->emit_grpc_auth_token_refresh_requested(session_id, reason);
    };
  }
  return ctx;
}

kavlo::Result<std::unique_ptr<DictationRoute>> start_backend_dictation_route(DictationSessionContext ctx) {
  if (auto st = init_app_runtime(); !st) return kavlo::fail(std::move(st.error()));
  // With this capacity the route's try_send does not fail for lack of room; a slow worker makes
  // chunks pile up in memory instead.
  auto [tx, rx] = kavlo::make_channel<DictationCommand>(std::numeric_limits<std::size_t>::max());
  auto [done_tx, done_rx] = kavlo::make_channel<bool>(1);
  const std::string id = ctx.session_id;
  // The lambda captures nothing on purpose. It is a local that dies when this function returns,
  // while the coroutine runs on; parameters are moved into the coroutine frame and live as long as
  // it does.
  auto task = [](DictationSessionContext c, kavlo::Receiver<DictationCommand> commands,
                 kavlo::Sender<bool> done) -> asio::awaitable<void> {
    // Copied before c is moved into the worker, because the handlers below still need them.
    const std::string sid = c.session_id;
    const uint64_t generation = c.generation;
    SessionRegistry registry = c.registry;
    try {
      co_await start_dictation_grpc_worker(std::move(c), std::move(commands));
    } catch (const std::exception& e) {
      auto* system = dynamic_cast<const std::system_error*>(&e);
      if (system && system->code() == asio::error::operation_aborted) {
        // Cancelled: the session stopped waiting for it (at shutdown, or
        // the worker outlived its own deadlines).
        KLOG_WARN(kDictationGrpcTarget, "Dictation gRPC worker stopped", {{"session_id", sid}});
        publish_dictation_state_update(registry, sid, generation, DictationStatus::Error, std::nullopt, std::nullopt,
                                       std::string(kDictationWorkerStoppedText));
      } else {
        KLOG_ERROR(kDictationGrpcTarget, "Dictation gRPC worker ended with an error",
                   {{"session_id", sid}, {"error", e.what()}});
      }
    }
    (void)done;  // dropped here: the waiting thread ends
  };
  KLOG_INFO(kDictationGrpcTarget, "Spawning dictation gRPC worker", {{"session_id", id}});
  // Must be read before ctx is moved into the task, as must oneshot below.
  auto shutting_down = ctx.registry.shutting_down;
  // A streamed worker ends within its own deadlines once it has the stop
  // (a margin covers a stream that stopped taking requests); an upload
  // follows its job for as long as the job's polling allows.
  std::optional<std::chrono::milliseconds> bound;
  if (!ctx.oneshot) {
    // With an end-of-stream timeout of 30 s and a connect deadline of 10 s, the route would wait
    // at most 45 s, counted from its call to wait_for_final_state().
    const auto cfg = backend::streaming_connection_config_from_env();
    bound = std::chrono::duration_cast<std::chrono::milliseconds>(cfg.end_of_stream_timeout + cfg.connect_phase_deadline) +
            std::chrono::seconds(5);
  }
  TaskHandle handle = app_runtime().spawn(task(std::move(ctx), std::move(rx), std::move(done_tx)));
  // The thread takes a copy of the receiver because the original moves into the route afterwards;
  // the closing of the channel reaches both.
  try {
    // Waits for the task's end; never joined.
    kavlo::spawn_named(fmt::format("dictation-grpc-worker-{}", id), [d = done_rx]() mutable { (void)d.recv(); })
        .detach();
  } catch (const std::system_error& e) {
    // The worker is already running at this point, and no route will be returned to control it.
    handle.abort();
    std::string text = fmt::format("Failed to spawn dictation gRPC worker join thread: {}", e.what());
    KLOG_ERROR(kDictationGrpcTarget, "Failed to spawn dictation gRPC worker", {{"session_id", id}, {"error", text}});
    return kavlo::fail(std::move(text));
  }
  return std::unique_ptr<DictationRoute>(std::make_unique<BackendDictationRoute>(
      std::move(tx), std::move(done_rx), std::move(handle), std::move(shutting_down), bound, id));
}

// Wraps the factory that is current at the time of the call, so the one that serves local
// inference has to be set first.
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
