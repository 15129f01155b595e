// The recording session's backend meeting route: the worker started for the
// session, its ordered command channel, and the wait for its final status.
#include <algorithm>
#include <chrono>
#include <mutex>

#include "kavlo/base/log.hpp"
#include "vantro/session_runtime/backend/endpoint.hpp"
#include "vantro/session_runtime/meeting_grpc/meeting_grpc.hpp"
#include "vantro/session_runtime/recording_session/recording_session.hpp"

namespace vantro::session_runtime::meeting_grpc {

namespace {

// The session's sender, shared by the route's functions; finish() drops it
// so that the worker sees the end of the commands whatever else holds the
// route.
struct SharedSender {
  std::mutex mu;
  std::optional<kavlo::Sender<MeetingCommand>> tx;
  std::optional<kavlo::Sender<MeetingCommand>> get() {
    std::lock_guard lk(mu);
    return tx;
  }
  void drop() {
    std::lock_guard lk(mu);
    tx.reset();
  }
};

constexpr std::chrono::milliseconds kFinishPoll{20};
// How long a worker told to stop at shutdown may take to report.
constexpr std::chrono::milliseconds kShutdownStopWait{300};

class BackendMeetingRoutes final : public MeetingRoutes {
 public:
  explicit BackendMeetingRoutes(std::shared_ptr<MeetingRoutes> local) : local_(std::move(local)) {}

  kavlo::Result<StartedMeetingRoute> start_backend(const MeetingRouteRequest& req) override {
    auto url = backend::ostrel_grpc_url_from_env();
    if (!url) return kavlo::fail(std::move(url.error()));
    MeetingGrpcWorkerArgs args;
    MeetingContext& ctx = args.context;
    ctx.grpc_url = *url;
    ctx.session_id = req.session_id;
    ctx.app_user_id = req.identity.app_user_id;
    ctx.config = req.config;
    ctx.otel_carrier = req.otel_carrier;
    ctx.generation = req.generation;
    ctx.expected_chunk_count = req.expected_chunk_count;
    ctx.force_rerun = req.force_rerun;
    ctx.auth = req.recorder_context;
    ctx.tls_root_mode = static_cast<backend::TlsRootMode>(req.connection_flag <= 2 ? req.connection_flag : 2);
    args.registry = req.local_sink.registry;
    args.capture_gap = req.capture_incomplete;
    args.oneshot = req.oneshot;
    args.token_refresh = std::make_shared<TokenRefreshHolder>();
    args.token_refresh->callback = std::make_shared<TokenRefreshCallback>(
        [slot = args.registry.runtime_sink](std::string session_id, std::string reason) {
          if (auto sink = slot->with([](auto& p) { return p; }))
            sink->emit_grpc_auth_token_refresh_requested(std::move(session_id), std::move(reason));
        });
    const MeetingGrpcConfig cfg = MeetingGrpcConfig::from_env();
    args.config = cfg;
    const bool oneshot = args.oneshot;
    auto worker = start_meeting_grpc_worker(std::move(args));
    if (!worker) return kavlo::fail(std::move(worker.error()));

    auto shared = std::make_shared<SharedSender>();
    shared->tx = worker->commands;
    auto completion = std::make_shared<kavlo::Receiver<MeetingStreamStatus>>(std::move(worker->completion));
    StartedMeetingRoute r;
    r.backend = std::move(worker->commands);
    r.stopped.worker_recorder_stopped = [shared](double captured_seconds) {
      auto tx = shared->get();
      return tx && tx->send(MeetingCommand(MeetingEndOfStream{captured_seconds, std::nullopt})).has_value();
    };
    r.config_update = [shared](const MeetingConfigUpdate& u) {
      // A worker that is gone or stuck does not hold up the session.
      if (auto tx = shared->get())
        (void)tx->send_timeout(MeetingCommand(MeetingConfigChange{u.people, u.speaker_cues}),
                               std::chrono::milliseconds(200));
    };
    // A streamed meeting ends within the end-of-transcript wait once its
    // stream is up; one whose backend stays unreachable would retry for
    // ever, so the session stops the worker after that wait and a margin.
    // (An upload follows its job for as long as the job runs.)
    const auto bound = std::chrono::seconds(std::min<uint64_t>(cfg.end_of_transcript_timeout_s, 86400) +
                                            std::min<uint64_t>(cfg.connect_timeout_s, 3600) + 60);
    const auto stop_wait = std::chrono::milliseconds(std::min<uint64_t>(cfg.ping_interval_ms, 60000)) +
                           std::chrono::seconds(std::min<uint64_t>(cfg.connect_timeout_s, 3600) + 25);
    // At shutdown the session stops waiting at once: the worker is told to
    // stop and given a moment to say so.
    r.finish = [shared, completion, stop = worker->stop, task = worker->task,
                shutting_down = req.local_sink.registry.shutting_down, oneshot, bound,
                stop_wait]() mutable -> kavlo::Result<MeetingWorkerStatus> {
      shared->drop();
      using Clock = std::chrono::steady_clock;
      const auto give_up_at = oneshot ? Clock::time_point::max() : Clock::now() + bound;
      std::optional<Clock::time_point> stopped_at_latest;  // once the worker was told to stop
      for (;;) {
        auto status = completion->recv_timeout(kFinishPoll);
        if (status) return *status;
        if (status.error() == kavlo::RecvError::Disconnected)
          return kavlo::fail("Meeting gRPC worker completion channel disconnected");
        const auto now = Clock::now();
        const bool shutdown = shutting_down && shutting_down->load(std::memory_order_acquire);
        if (!stopped_at_latest && (shutdown || now >= give_up_at)) {
          stop->store(true);
          task.abort();
          stopped_at_latest = now + stop_wait;
        }
        if (stopped_at_latest && shutdown) stopped_at_latest = std::min(*stopped_at_latest, now + kShutdownStopWait);
        if (stopped_at_latest && now >= *stopped_at_latest) return kavlo::fail("Meeting gRPC worker did not stop");
      }
    };
    return r;
  }

  kavlo::Result<StartedMeetingRoute> start_local(const MeetingRouteRequest& req) override {
    if (local_) return local_->start_local(req);
    return kavlo::fail("the on-device meeting engine is not available in this build");
  }

 private:
  std::shared_ptr<MeetingRoutes> local_;
};

}  // namespace

void install_backend_meeting_routes() { set_meeting_routes(std::make_shared<BackendMeetingRoutes>(nullptr)); }

}  // namespace vantro::session_runtime::meeting_grpc
