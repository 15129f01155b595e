// The meeting worker task: settings, the connection loop with back-off, one
// StreamMeeting call per connection with the right recovery mode, and the
// final status; in oneshot mode the upload path instead.
#include <thread>

#include <asio/co_spawn.hpp>
#include <fmt/format.h>

#include "internal.hpp"
#include "kavlo/base/log.hpp"
#include "vantro/session_runtime/backend/shared_client.hpp"

namespace vantro::session_runtime::meeting_grpc {

namespace {

constexpr const char* T = kWorkerTarget;

std::chrono::milliseconds secs_ms(uint64_t s) {
  return std::chrono::milliseconds(std::min<uint64_t>(s, UINT64_MAX / 1000 / 2) * 1000);
}

asio::awaitable<MeetingStreamStatus> run_streaming(MeetingGrpcWorkerArgs& args, const MeetingGrpcConfig& cfg) {
  const MeetingContext& ctx = args.context;
  const std::string& sid = ctx.session_id;
  KLOG_INFO(T, "Meeting streaming worker started",
            {{"session_id", sid}, {"generation", ctx.generation}, {"grpc_url", ctx.grpc_url}});
  MeetingStreamState state = MeetingStreamState::create();
  std::optional<std::string> last_error;

  auto [tx, rx] = make_async_channel<detail::WorkerEvent>(kUnbounded);
  detail::WorkerEvents events{tx, std::move(rx)};
  try {
    std::thread(detail::run_event_bridge, std::move(args.commands), tx).detach();
  } catch (const std::system_error& e) {
    const std::string text = fmt::format("Failed to start the meeting command bridge: {}", e.what());
    publish_meeting_state_update(args.registry, sid, ctx.generation,
                                 MeetingStatePart{MeetingStreamStatus::Error, std::nullopt, text});
    co_return MeetingStreamStatus::Error;
  }
  tx.reset();

  uint32_t k = 0, attempt = 0;
  std::optional<MeetingStreamMode> pending;
  const detail::StreamSettings settings{std::chrono::seconds(std::min<uint64_t>(cfg.end_of_transcript_timeout_s,
                                                                                  100ull * 365 * 86400)),
                                        std::chrono::milliseconds(cfg.ping_interval_ms), args.stop};
  bool people_seeded = false;
  for (;;) {
    if (args.stop && args.stop->load()) {
      MeetingStatePart p{MeetingStreamStatus::Error};
      if (state.init_received) p.state = state.transcript_state();
      p.error = last_error ? fmt::format("{}: {}", kWorkerStoppedText, *last_error) : std::string(kWorkerStoppedText);
      KLOG_ERROR(T, "Meeting gRPC: fatal error", {{"session_id", sid}, {"error", *p.error}});
      publish_meeting_state_update(args.registry, sid, ctx.generation, std::move(p));
      co_return MeetingStreamStatus::Error;
    }
    if (attempt < UINT32_MAX) ++attempt;
    KLOG_INFO(T, "Meeting gRPC: connection attempt", {{"session_id", sid}, {"attempt", attempt}});
    MeetingStatePart connecting{MeetingStreamStatus::Connecting};
    if (state.init_received) connecting.state = state.transcript_state();
    connecting.error = last_error;
    publish_meeting_state_update(args.registry, sid, ctx.generation, std::move(connecting));

    auto client = co_await backend::connect_meeting_grpc_client(
        sid, ctx.grpc_url, secs_ms(cfg.connect_timeout_s), std::chrono::milliseconds(cfg.keepalive_interval_ms),
        std::chrono::milliseconds(cfg.keepalive_timeout_ms), ctx.tls_root_mode);
    if (!client) {
      last_error = client.error().display();
      const uint64_t delay = next_backoff_delay(cfg.reconnect_backoff_ms, cfg.reconnect_backoff_max_ms, k);
      KLOG_WARN(T, "Meeting gRPC: connect failed, backing off",
                {{"session_id", sid}, {"attempt", attempt}, {"delay_ms", delay}});
      co_await args.clock->sleep(std::chrono::milliseconds(delay));
      continue;
    }
    KLOG_INFO(T, "Meeting gRPC: entering streaming event loop", {{"session_id", sid}, {"attempt", attempt}});
    // The initial people seed speaker matching once; re-applying them on a
    // reconnect would undo the front end's later updates.
    if (ctx.config.people && !people_seeded) apply_meeting_command(state, MeetingConfigChange{ctx.config.people, std::nullopt});
    people_seeded = true;
    const MeetingStreamMode mode =
        pending ? *pending : (state.init_received ? MeetingStreamMode::Resume : MeetingStreamMode::Fresh);
    pending.reset();
    backend::OstrelServiceClient fresh(client->channel());  // a client per call attempt
    MeetingStreamOutcome out =
        co_await detail::stream_meeting(std::move(fresh), ctx, state, events, settings, mode, args.registry);
    using K = MeetingStreamOutcome::Kind;
    if (out.kind == K::Completed || out.kind == K::Incomplete) {
      MeetingStreamStatus status = MeetingStreamStatus::Incomplete;
      if (out.kind == K::Completed) {
        if (args.capture_gap && args.capture_gap->load(std::memory_order_acquire)) {
          KLOG_WARN(T,
                    "Meeting gRPC: server completed but recorder reported a capture-side gap over tolerance; "
                    "projecting Incomplete",
                    {{"session_id", sid}});
        } else {
          KLOG_INFO(T, "Meeting gRPC: stream completed normally", {{"session_id", sid}});
          status = MeetingStreamStatus::Completed;
        }
      } else {
        KLOG_WARN(T, "Meeting gRPC: stream finished but server flagged the transcript incomplete", {{"session_id", sid}});
      }
      publish_meeting_state_update(args.registry, sid, ctx.generation, MeetingStatePart{status, state.transcript_state()});
      co_return status;
    }
    if (out.kind == K::Fatal) {
      KLOG_ERROR(T, "Meeting gRPC: fatal error", {{"session_id", sid}, {"error", out.text}});
      MeetingStatePart p{MeetingStreamStatus::Error};
      if (state.init_received) p.state = state.transcript_state();
      p.error = out.text;
      publish_meeting_state_update(args.registry, sid, ctx.generation, std::move(p));
      co_return MeetingStreamStatus::Error;
    }
    if (out.was_streaming) k = 0;
    const bool replay_needed = mode == MeetingStreamMode::FreshReplay
                                   ? (out.resume_rejected || !out.fresh_replay_committed)
                                   : out.resume_rejected;
    if (replay_needed) {
      pending = MeetingStreamMode::FreshReplay;
      k = 0;
    }
    last_error = out.text;
    const uint64_t delay = next_backoff_delay(cfg.reconnect_backoff_ms, cfg.reconnect_backoff_max_ms, k);
    KLOG_WARN(T, "Meeting gRPC: disconnected, reconnecting after backoff",
              {{"session_id", sid}, {"reason", out.text}, {"was_streaming", out.was_streaming},
               {"unauthenticated", out.unauthenticated}, {"resume_rejected", out.resume_rejected},
               {"fresh_replay_committed", out.fresh_replay_committed}, {"delay_ms", delay}});
    if (out.unauthenticated && args.token_refresh) invoke_shared_callback(*args.token_refresh, sid, out.text);
    co_await args.clock->sleep(std::chrono::milliseconds(delay));
  }
}

}  // namespace

asio::awaitable<void> run_meeting_grpc_worker(MeetingGrpcWorkerArgs args) {
  const MeetingGrpcConfig cfg = args.config ? *args.config : MeetingGrpcConfig::from_env();
  if (!args.token_refresh) args.token_refresh = std::make_shared<TokenRefreshHolder>();
  MeetingStreamStatus status = MeetingStreamStatus::Error;
  try {
    status = args.oneshot ? co_await run_oneshot_meeting_worker(args, cfg) : co_await run_streaming(args, cfg);
  } catch (const std::exception& e) {
    // Nothing may end the task without a final status for the session. (A
    // worker told to stop is also cancelled, which ends it here.)
    std::string text = args.stop && args.stop->load() ? std::string(kWorkerStoppedText) : std::string(e.what());
    KLOG_ERROR(T, "Meeting gRPC: fatal error", {{"session_id", args.context.session_id}, {"error", text}});
    publish_meeting_state_update(args.registry, args.context.session_id, args.context.generation,
                                 MeetingStatePart{MeetingStreamStatus::Error, std::nullopt, std::move(text)});
  }
  (void)args.completion.try_send(status);
}

kavlo::Result<MeetingWorkerHandle> start_meeting_grpc_worker(MeetingGrpcWorkerArgs args) {
  if (auto st = init_app_runtime(); !st) return kavlo::fail(std::move(st.error()));
  auto [cmd_tx, cmd_rx] = kavlo::make_channel<MeetingCommand>(kMeetingCommandCapacity);
  auto [done_tx, done_rx] = kavlo::make_channel<MeetingStreamStatus>(1);
  args.commands = std::move(cmd_rx);
  args.completion = std::move(done_tx);
  if (!args.stop) args.stop = std::make_shared<std::atomic<bool>>(false);
  auto stop = args.stop;
  TaskHandle task = app_runtime().spawn(run_meeting_grpc_worker(std::move(args)));
  return MeetingWorkerHandle{std::move(cmd_tx), std::move(done_rx), std::move(task), std::move(stop)};
}

}  // namespace vantro::session_runtime::meeting_grpc
