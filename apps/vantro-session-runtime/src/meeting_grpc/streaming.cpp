// One StreamMeeting call: start record, configuration, live and replayed
// audio with consecutive sequence ids, end of stream; Init, deltas and the
// final result from the backend; pings and the end-of-transcript deadline.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "internal.hpp"
#include "kavlo/base/log.hpp"
#include "vantro/session_runtime/backend/messages.hpp"
#include "vantro/session_runtime/backend_recovery/async_clock.hpp"
#include "vantro/session_runtime/backend_recovery/chunked_upload.hpp"
#include "vantro/session_runtime/backend_recovery/read_recovery.hpp"

namespace vantro::session_runtime::meeting_grpc::detail {

namespace {

constexpr const char* T = kStreamingTarget;
// Bounds the replay as well as live audio: with a long buffer the sending loop suspends at 256
// queued requests instead of copying the whole meeting into the queue.
constexpr std::size_t kRequestCapacity = 256;
using Clock = std::chrono::steady_clock;
using Outcome = MeetingStreamOutcome;

Outcome fatal(std::string text) { return Outcome{Outcome::Kind::Fatal, std::move(text)}; }

// Queues one request, waiting (without blocking a runtime thread) while 256
// are queued; false once the call has ended.
asio::awaitable<bool> send_request(AsyncSender<v1::MeetingRequest>& tx, v1::MeetingRequest req) {
  co_return co_await async_send(tx, std::move(req));
}

// Copies the bytes rather than moving them: the replay passes chunks that stay in st.audio, where
// a later call may need them again.
v1::MeetingRequest audio_request(const MeetingAudioChunk& c) {
  v1::MeetingRequest r;
  auto* a = r.mutable_audio_chunk();
  a->set_microphone_audio(std::string(c.microphone.begin(), c.microphone.end()));
  a->set_system_audio(std::string(c.system.begin(), c.system.end()));
  a->set_sequence(c.sequence_id);
  return r;
}

// Built from the whole cue list, not from a difference to the last request. An empty list still
// yields a config_stream message, because mutable_config_stream marks the field as present.
v1::MeetingRequest config_request(const std::vector<TranscriptSpeakerCue>& cues) {
  v1::MeetingRequest r;
  auto* cs = r.mutable_config_stream();
  for (const auto& c : cues) {
    auto* w = cs->add_speaker_cues();
    w->set_uuid(c.uuid);
    for (double t : c.timestamps) w->add_timestamps(t);
  }
  return r;
}

v1::MeetingRequest end_request() {
  v1::MeetingRequest r;
  r.mutable_end_of_stream();
  return r;
}

// What one call needs beyond MeetingStreamState. st carries audio, deadline and capture flags into
// the next attempt, while the flags here start afresh. A Call lives on the coroutine frame of
// stream_meeting, so detached coroutines must not refer to it; they get copies of id, alive and
// the event sender.
struct Call {
  const MeetingContext& ctx;
  MeetingStreamState& st;
  WorkerEvents& ev;
  StreamSettings settings;
  MeetingStreamMode mode;
  const SessionRegistry& registry;
  uint64_t id = 0;
  // Shared with the detached timers, which can wake after the call is over. Cleanup stores false,
  // and a timer that wakes later drops its tick.
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  AsyncSender<v1::MeetingRequest> tx;
  // fresh_replay_committed is false just in FreshReplay mode, until the replay after Init has been
  // queued; was_streaming turns true at the same point. Both go into the outcome, so the caller
  // can tell how far a lost call got.
  bool resume = false, fresh_replay_committed = true, was_streaming = false, commands_open = false;
  Clock::time_point next_ping;
  bool deadline_timer = false;

  Outcome disconnected(std::string reason, bool unauthenticated = false) const {
    return Outcome{Outcome::Kind::Disconnected, std::move(reason), was_streaming, unauthenticated, false,
                   fresh_replay_committed};
  }
  void publish(MeetingStreamStatus status) const {
    publish_meeting_state_update(registry, ctx.session_id, ctx.generation,
                                 MeetingStatePart{status, st.transcript_state()});
  }
  // Starts at most one timer per call and does nothing without a deadline, so it can run at the
  // start of a call, for a deadline kept from an earlier one, and again after end_of_stream. The
  // tick merely wakes the receive loop, which compares the clock with the deadline itself.
  void arm_deadline_timer(asio::any_io_executor ex) {
    if (!st.end_of_transcript_deadline || deadline_timer) return;
    deadline_timer = true;
    auto at = *st.end_of_transcript_deadline;
    // The lambda takes parameters instead of captures: its closure object is gone after this
    // statement while the coroutine still waits, so captured values would dangle. Parameters are
    // kept in the coroutine frame.
    asio::co_spawn(
        ex,
        [](Clock::time_point at, AsyncSender<WorkerEvent> tx, uint64_t call,
           std::shared_ptr<std::atomic<bool>> alive) -> asio::awaitable<void> {
          asio::steady_timer t(co_await asio::this_coro::executor);
          t.expires_at(at);
          co_await t.async_wait(asio::use_awaitable);
          if (alive->load()) (void)tx.try_send(TickEvent{TickEvent::Kind::Deadline, call});
        }(at, ev.tx, id, alive),
        asio::detached);
  }
  // Sends end_of_stream and starts the deadline (kept across calls).
  asio::awaitable<std::optional<Outcome>> send_end_of_stream() {
    v1::MeetingRequest end = end_request();
    if (!co_await send_request(tx, std::move(end))) co_return disconnected("Failed to send end_of_stream: channel closed");
    // Both places that send end_of_stream test this flag, so a repeated MeetingEndOfStream or a
    // later Init cannot queue a second one.
    st.end_of_stream_sent = true;
    if (!st.end_of_transcript_deadline) {
      // Capped at 100 years (3,153,600,000 s). With a clock that counts nanoseconds in 64 bits, an
      // unbounded setting would overflow the addition below; the cap is about 3.2e18 ns, under the
      // limit of 9.2e18.
      const auto secs = std::min<uint64_t>(settings.end_of_transcript_timeout.count(), 100ull * 365 * 86400);
      st.end_of_transcript_deadline = Clock::now() + std::chrono::seconds(secs);
    }
    arm_deadline_timer(co_await asio::this_coro::executor);
    co_return std::nullopt;
  }
};

}  // namespace

std::string status_text(const grpc::Status& s) { return grpc_status_text(s); }

// Blocks on the command channel, so it needs a thread of its own. It moves commands into the queue
// that responses and ticks also use, and reports the closed channel as an empty CommandEvent
// behind the commands already forwarded. It returns early once the event queue takes no more.
void run_event_bridge(kavlo::Receiver<MeetingCommand> commands, AsyncSender<WorkerEvent> events) {
  for (;;) {
    auto c = commands.recv();
    if (!c) break;
    if (!events.send(CommandEvent{std::move(*c)})) return;
  }
  (void)events.send(CommandEvent{std::nullopt});
}

// Runs one call to its end and returns how it ended; st then holds what the next call needs. ctx,
// st, ev and registry are references used across suspensions, so the caller must keep them alive
// until the awaitable finishes. Commands, responses and ticks all arrive through ev.rx and are
// handled one at a time, so the code here changes st without a lock.
asio::awaitable<MeetingStreamOutcome> stream_meeting(backend::OstrelServiceClient client, const MeetingContext& ctx,
                                                     MeetingStreamState& st, WorkerEvents& ev, StreamSettings settings,
                                                     MeetingStreamMode mode, const SessionRegistry& registry) {
  const auto ex = co_await asio::this_coro::executor;
  Call c{ctx, st, ev, settings, mode, registry};
  // The event queue outlives the call, so responses and ticks of an earlier call can still be in
  // it. They carry their call number, and the loop drops those that do not match.
  c.id = ++ev.next_call;
  c.resume = mode == MeetingStreamMode::Resume;
  c.fresh_replay_committed = mode != MeetingStreamMode::FreshReplay;
  const std::string& sid = ctx.session_id;

  auto token = resolve_meeting_auth_token(ctx);
  if (!token) {
    KLOG_WARN(T, "Meeting gRPC: could not resolve auth token at stream start",
              {{"session_id", sid}, {"recoverable", token.error().missing}});
    // A missing token is a disconnect marked unauthenticated, which leaves the caller free to try
    // again; any other token error is fatal.
    if (token.error().missing) co_return c.disconnected(token.error().text, true);
    co_return fatal(token.error().text);
  }
  auto [tx, rx] = make_async_channel<v1::MeetingRequest>(kRequestCapacity);
  c.tx = tx;
  {
    v1::MeetingRequest start;
    *start.mutable_start() = backend::meeting_start(sid, ctx.app_user_id, ctx.config, ctx.otel_carrier, c.resume);
    // The channel is new and empty, so try_send cannot fail for lack of room. Queued before the
    // RPC opens, MeetingStart stays ahead of configuration and audio.
    if (auto r = tx.try_send(std::move(start)); !r) co_return c.disconnected("Failed to enqueue MeetingStart: channel closed");
  }
  KLOG_INFO(T, "Meeting gRPC: starting StreamMeeting RPC", {{"session_id", sid}, {"resume", c.resume}});
  // Coroutine arguments are named throughout: GCC 12 destroys temporaries
  // passed to a coroutine twice.
  backend::RequestMetadata md = token_metadata(*token);
  backend::StreamResult<v1::MeetingResponse> opened = co_await client.stream_meeting(std::move(rx), std::move(md));
  if (opened && opened->trailers_only()) {
    // The service refused the call itself: its status is the call's failure.
    // (The request side must end before the status can arrive.)
    c.tx.reset();
    tx.reset();
    auto first = co_await opened->next_stream_message();
    grpc::Status st = first ? grpc::Status(grpc::StatusCode::UNKNOWN, "StreamMeeting ended without response headers")
                            : first.error();
    opened = std::unexpected(st);
  }
  if (!opened) {
    KLOG_WARN(T, "Meeting gRPC: StreamMeeting RPC failed", {{"session_id", sid}, {"error", status_text(opened.error())}});
    // 16 is UNAUTHENTICATED and 5 is NOT_FOUND. NOT_FOUND gets its own flag just on a resume; in
    // the other modes it is an ordinary disconnect.
    const int code = static_cast<int>(opened.error().error_code());
    co_return Outcome{Outcome::Kind::Disconnected, "Failed to start StreamMeeting: " + status_text(opened.error()),
                      false, code == 16, code == 5 && c.resume, c.fresh_replay_committed};
  }
  KLOG_INFO(T, "Meeting gRPC: StreamMeeting established, waiting for Init", {{"session_id", sid}});
  // Shared with the reader coroutine, which may still be inside next_stream_message when this
  // function returns; its copy keeps the stream alive until the cancelled read comes back.
  auto stream = std::make_shared<backend::ResponseStream<v1::MeetingResponse>>(std::move(*opened));
  // The response reader: every message (and the end) into the worker's queue.
  asio::co_spawn(
      ex,
      [](std::shared_ptr<backend::ResponseStream<v1::MeetingResponse>> s, AsyncSender<WorkerEvent> out,
         uint64_t call) -> asio::awaitable<void> {
        for (;;) {
          auto r = co_await s->next_stream_message();
          // An error and an empty optional both end the stream. That last event is posted too, so
          // the loop learns of the end.
          const bool last = !r || !*r;
          if (!out.try_send(ResponseEvent{call, std::move(r)})) co_return;
          if (last) co_return;
        }
      }(stream, ev.tx, c.id),
      asio::detached);
  // Runs on every return below, and before c is destroyed because it is declared later. alive goes
  // false first to silence the timers; cancel then ends the reader's pending read.
  struct Cleanup {
    Call& c;
    std::shared_ptr<backend::ResponseStream<v1::MeetingResponse>> s;
    ~Cleanup() {
      c.alive->store(false);
      s->cancel();
      c.tx.reset();
    }
  } cleanup{c, stream};

  // Replay preparation.
  const uint64_t start =
      (mode == MeetingStreamMode::FreshReplay || st.acknowledged_sequence_id < 0) ? 0
                                                                                   : uint64_t(st.acknowledged_sequence_id) + 1;
  // A resume replays from the point that Init reports. The other modes fix the start now, before
  // apply_meeting_init changes acknowledged_sequence_id: 0 for FreshReplay, else one past the last
  // acknowledged chunk, so 7 gives 8. While replay_pending is set, live chunks are buffered and
  // left to the replay, which keeps them in order.
  const bool buffered_from_start = st.audio.lower_bound(start) != st.audio.end();
  st.replay_pending = c.resume || buffered_from_start;
  st.replay_start_fixed = !c.resume && buffered_from_start;
  if (st.replay_start_fixed) st.replay_start = start;
  st.end_of_stream_sent = false;
  // No timeout may run before the end of capture. After it the old deadline stays, so a reconnect
  // gains no extra time.
  if (!st.capture_final) st.end_of_transcript_deadline.reset();
  c.commands_open = !ev.commands_closed;
  if (auto cues = current_config_stream(st)) {
    v1::MeetingRequest config = config_request(*cues);
    if (!co_await send_request(tx, std::move(config)))
      co_return c.disconnected("Failed to send MeetingConfigStream: channel closed");
  }

  // Ping timer.
  c.next_ping = Clock::now() + settings.ping_interval;
  asio::co_spawn(
      ex,
      [](std::chrono::milliseconds period, AsyncSender<WorkerEvent> out, uint64_t call,
         std::shared_ptr<std::atomic<bool>> alive) -> asio::awaitable<void> {
        for (;;) {
          co_await real_async_clock()->sleep(period);
          // alive is tested after the sleep, so this coroutine may outlast the call by up to one
          // period.
          if (!alive->load() || !out.try_send(TickEvent{TickEvent::Kind::Ping, call})) co_return;
        }
      }(settings.ping_interval, ev.tx, c.id, c.alive),
      asio::detached);
  c.arm_deadline_timer(ex);

  for (;;) {
    // Tested before each event, so a steady flow of deltas cannot push the end back.
    if (st.end_of_transcript_deadline && Clock::now() >= *st.end_of_transcript_deadline)
      co_return fatal("Timed out waiting for MeetingResult after end_of_stream");
    std::optional<WorkerEvent> next = co_await ev.rx.async_recv(asio::use_awaitable);
    // A stop request is noticed when the next event arrives; ping ticks keep that wait short on an
    // idle call.
    if (settings.stop && settings.stop->load()) co_return fatal(kWorkerStoppedText);
    if (!next) co_return fatal("Command channel closed unexpectedly before EndOfStream");

    if (auto* tick = std::get_if<TickEvent>(&*next)) {
      // A Deadline tick goes straight back to the test at the top of the loop. Ping ticks that
      // piled up while the loop was busy fail the next_ping comparison, so a backlog does not
      // become a burst of pings.
      if (tick->call != c.id || tick->kind != TickEvent::Kind::Ping || Clock::now() < c.next_ping) continue;
      c.next_ping = Clock::now() + settings.ping_interval;
      auto ping_token = resolve_meeting_auth_token(ctx);
      if (!ping_token) {
        if (ping_token.error().missing) co_return c.disconnected(ping_token.error().text, true);
        co_return fatal(ping_token.error().text);
      }
      v1::PingRequest ping = backend::ping_request();
      backend::RequestMetadata ping_md = token_metadata(*ping_token);
      backend::Deadline ping_deadline = Clock::now() + backend::ping_answer_wait(settings.ping_interval);
      // Awaited inside the loop: no event is handled until the answer or ping_deadline comes, and
      // responses wait in the queue meanwhile.
      auto pong = co_await client.ping(std::move(ping), std::move(ping_md), ping_deadline);
      if (!pong)
        co_return c.disconnected("Ping failed: " + status_text(pong.error()),
                                 pong.error().error_code() == grpc::StatusCode::UNAUTHENTICATED);
      continue;
    }

    if (auto* resp = std::get_if<ResponseEvent>(&*next)) {
      if (resp->call != c.id) continue;
      if (!resp->response)
        co_return c.disconnected("StreamMeeting recv error: " + status_text(resp->response.error()),
                                 resp->response.error().error_code() == grpc::StatusCode::UNAUTHENTICATED);
      if (!*resp->response) co_return c.disconnected("StreamMeeting closed by server");
      const v1::MeetingResponse& m = **resp->response;
      if (m.has_init()) {
        if (!m.init().has_state()) co_return fatal("MeetingInit missing state");
        KLOG_INFO(T, "Meeting gRPC: received Init, transcription stream active", {{"session_id", sid}});
        // Must precede the replay: without a fixed start, the replay begins one past the id that
        // Init has just set.
        apply_meeting_init(st, m.init().state());
        c.publish(MeetingStreamStatus::Streaming);
        if (st.replay_pending) {
          uint64_t expected = st.replay_start_fixed ? st.replay_start
                              : st.acknowledged_sequence_id < 0 ? 0
                                                                : uint64_t(st.acknowledged_sequence_id) + 1;
          for (auto it = st.audio.lower_bound(expected); it != st.audio.end(); ++it, ++expected) {
            // Chunks must follow on without a hole: with 8, 9 and 11 buffered, 11 meets expected
            // 10 and the call ends as fatal. A first chunk above the start is caught the same way.
            if (it->first != expected)
              co_return fatal(fmt::format(
                  "INVARIANT VIOLATION: buffered meeting audio has a sequence gap (expected={}, found={}); this "
                  "indicates a bug in the recorder or buffer management",
                  expected, it->first));
            v1::MeetingRequest replayed = audio_request(it->second);
            // Waiting for room suspends this loop too, so no command is applied to st.audio while
            // it is being walked.
            if (!co_await send_request(tx, std::move(replayed)))
              co_return c.disconnected("Failed to send buffered audio: channel closed");
          }
          st.replay_pending = false;
          st.replay_start_fixed = false;
        }
        // Set once the last chunk is queued, not when the service has acknowledged it. A failure
        // during the replay returns with both flags unchanged.
        c.fresh_replay_committed = true;
        c.was_streaming = true;
        // Covers a capture that ended before Init and a reconnect after its end; end_of_stream
        // then follows the whole replay.
        if (st.capture_final && !st.end_of_stream_sent)
          if (auto o = co_await c.send_end_of_stream()) co_return std::move(*o);
      } else if (m.has_delta()) {
        const DeltaCounts n = apply_stream_delta(st, m.delta());
        if (n.deletes > 0 && n.upserts == 0) {
          std::string sample;
          for (int i = 0; i < std::min(3, m.delta().transcript_deletes_size()); ++i)
            sample += (i ? "," : "") + m.delta().transcript_deletes(i);
          KLOG_WARN(T, "Received transcript deletes without upserts",
                    {{"session_id", sid}, {"deletes", n.deletes}, {"transcript_count", n.after},
                     {"previous_count", n.before}, {"sequence_id", st.sequence_id}, {"audio_time", st.audio_time},
                     {"delete_sample", sample}});
        } else {
          KLOG_DEBUG(T, "Applied transcript delta",
                     {{"session_id", sid}, {"upserts", n.upserts}, {"deletes", n.deletes},
                      {"transcript_count", n.after}, {"previous_count", n.before}, {"sequence_id", st.sequence_id},
                      {"audio_time", st.audio_time}});
        }
        c.publish(st.capture_final ? MeetingStreamStatus::Waiting : MeetingStreamStatus::Streaming);
      } else if (m.has_result()) {
        const auto& r = m.result();
        const bool server_incomplete = r.completion_status() == 2;
        // Up to one second of difference is tolerated: captured 10.0 against received 9.2 passes,
        // against 8.5 it does not. Without a captured time the test is skipped.
        const bool not_received =
            st.captured_audio_time && (*st.captured_audio_time - r.received_audio_time()) > 1.0;
        // A Result that arrives before the end of capture is Incomplete even if the service
        // reports it as complete, because audio may still follow.
        if (!server_incomplete && st.capture_final && !not_received) {
          KLOG_INFO(T, "Meeting gRPC: received Result, stream completing", {{"session_id", sid}});
          co_return Outcome{Outcome::Kind::Completed};
        }
        KLOG_WARN(T, "Meeting gRPC: completion incomplete — transcription did not cover all captured/received audio",
                  {{"session_id", sid}, {"audio_time", r.audio_time()}, {"received_audio_time", r.received_audio_time()},
                   {"captured_audio_time", st.captured_audio_time.value_or(0.0)},
                   {"client_signaled_capture_final", st.capture_final},
                   {"server_completed_before_capture_final", !st.capture_final},
                   {"server_incomplete", server_incomplete}, {"capture_not_received", not_received}});
        co_return Outcome{Outcome::Kind::Incomplete};
      }
      continue;
    }

    auto& cmd = std::get<CommandEvent>(*next);
    if (!cmd.command) {
      ev.commands_closed = true;
      if (st.capture_final) {
        KLOG_DEBUG(T, "Meeting gRPC: command channel closed after EndOfStream, waiting for final Result",
                   {{"session_id", sid}});
        c.commands_open = false;
        continue;
      }
      KLOG_WARN(T, "Meeting gRPC: command channel closed without EndOfStream", {{"session_id", sid}});
      co_return fatal("Command channel closed unexpectedly before EndOfStream");
    }
    // Read before the command is applied, so the branches judge by the state the command met:
    // audio and configuration after the end of capture are not sent.
    const bool was_final = st.capture_final;
    apply_meeting_command(st, *cmd.command);
    if (auto* a = std::get_if<MeetingAudioChunk>(&*cmd.command)) {
      // While a replay is pending, apply_meeting_command has put the chunk in the buffer and the
      // replay will send it; sent here it would overtake older chunks.
      if (!was_final && !st.replay_pending) {
        v1::MeetingRequest live = audio_request(*a);
        if (!co_await send_request(tx, std::move(live)))
          co_return c.disconnected("Failed to send audio_chunk: channel closed");
      }
    } else if (auto* e = std::get_if<MeetingEndOfStream>(&*cmd.command)) {
      // A repeated MeetingEndOfStream keeps the first captured time. If Init or the replay is
      // still outstanding, end_of_stream is left to the Init branch, since sent from here it would
      // overtake buffered audio.
      if (!was_final) {
        if (e->captured_audio_seconds) st.captured_audio_time = e->captured_audio_seconds;
        st.capture_final = true;
      }
      c.publish(MeetingStreamStatus::Waiting);
      // The reply sender is dropped with the command (nothing is sent on it).
      if (c.was_streaming && !st.replay_pending && !st.end_of_stream_sent)
        if (auto o = co_await c.send_end_of_stream()) co_return std::move(*o);
    } else if (!was_final) {
      if (auto cues = current_config_stream(st)) {
        v1::MeetingRequest config = config_request(*cues);
        if (!co_await send_request(tx, std::move(config)))
          co_return c.disconnected("Failed to send config_stream: channel closed");
      }
    }
  }
}

}  // namespace vantro::session_runtime::meeting_grpc::detail
