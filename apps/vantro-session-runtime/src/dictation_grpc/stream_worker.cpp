// The streaming route of a backend dictation: the worker's event loop
// (connect, back-off, deadlines, outcomes) and one StreamDictation attempt.
//
// Everything the worker waits for arrives as an event on one channel: the
// session's commands (through the forwarding thread), the end of a connect
// attempt, the responses of the current stream (read by a task of the
// attempt) and timers. Nothing is raced and cancelled, so no response or
// command can be lost between two waits; events of an ended attempt carry
// an old epoch and are ignored.
#include <atomic>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "kavlo/base/log.hpp"
#include "kavlo/base/utf8.hpp"
#include "vantro/session_runtime/async_runtime/app_runtime.hpp"
#include "vantro/session_runtime/async_runtime/transcript_worker.hpp"
#include "vantro/session_runtime/backend/auth_token.hpp"
#include "vantro/session_runtime/backend/messages.hpp"
#include "vantro/session_runtime/backend/shared_client.hpp"
#include "vantro/session_runtime/backend_recovery/backoff.hpp"
#include "vantro/session_runtime/backend_recovery/chunked_upload.hpp"
#include "vantro/session_runtime/backend_recovery/diagnostics.hpp"
#include "vantro/session_runtime/backend_recovery/read_recovery.hpp"
#include "vantro/session_runtime/dictation_grpc/backend_worker.hpp"
#include "vantro/session_runtime/dictation_grpc/state_records.hpp"

namespace vantro::session_runtime {

namespace v1 = ::vantro::ostrel::v1;
using backend::OstrelServiceClient;
using Clock = std::chrono::steady_clock;
using Kind = DictationStreamOutcome::Kind;

// ConnectPhase and EndOfStream timers are posted with epoch 0 and judged by their deadline fields.
// Backoff and Ping timers carry the epoch they belong to and are ignored once it has passed.
enum class TimerKind : uint8_t { ConnectPhase, EndOfStream, Backoff, Ping };

// One flat record serves all kinds, and kind tells which optional members are filled. Command sets
// command, ConnectDone sets connect and Response sets response. The loops dereference these
// without a check, so a producer must fill the member that goes with its kind.
struct DictationWorkerEvent {
  enum class Kind : uint8_t { Command, CommandsClosed, ConnectDone, StreamOpened, Response, StreamEnded, Timer };
  Kind kind = Kind::Command;
  uint64_t epoch = 0;
  std::optional<DictationCommand> command;
  std::optional<kavlo::Result<OstrelServiceClient>> connect;
  std::optional<v1::DictationResponse> response;
  std::optional<grpc::Status> status;  // StreamEnded: none when the server closed cleanly
  backend::ResponseMetadata trailers;
  bool before_any_response = false;  // StreamEnded before the first message
  TimerKind timer = TimerKind::Ping;
};

namespace {

constexpr const char* kConnectTimeoutText =
    "Failed to connect Ostrel gRPC: connection timed out (endpoint unreachable \xE2\x80\x94 check network, VPN, "
    "proxy, or DNS)";
constexpr const char* kRecoveryFailedText =
    "Cloud dictation resume recovery failed; partial transcript and retained audio can be retried";

std::atomic<uint64_t> g_running_workers{0};

// The count follows the scope, so each co_return of the worker, and an exception too, lowers it
// again.
struct RunningGuard {
  RunningGuard() { g_running_workers.fetch_add(1); }
  ~RunningGuard() { g_running_workers.fetch_sub(1); }
};

DictationStreamOutcome outcome(Kind k, std::string message, bool was_streaming = false, bool unauthenticated = false) {
  DictationStreamOutcome o;
  o.kind = k;
  o.message = std::move(message);
  o.was_streaming = was_streaming;
  o.unauthenticated = unauthenticated;
  return o;
}

std::vector<std::string> uuid_preview(const std::vector<Transcript>& ts) {
  std::vector<std::string> out;
  for (size_t i = 0; i < ts.size() && i < 3; ++i) out.push_back(ts[i].uuid);
  return out;
}

std::string preview_text(const std::vector<std::string>& v) { return fmt::format("{}", fmt::join(v, ",")); }

// The tasks the worker starts; each reports by one event. (Free functions:
// GCC 12 miscompiles coroutine lambdas defined inside coroutines.)
// The completion of a task bound to a cancellation signal: it keeps the
// signal alive for as long as the task may look at its slot.
struct KeepSignalUntilDone {
  std::shared_ptr<asio::cancellation_signal> signal;
  void operator()(std::exception_ptr) const {}
};

bool is_unauthenticated(const grpc::Status& s) { return s.error_code() == grpc::StatusCode::UNAUTHENTICATED; }

// Timers are not cancelled. One that has become irrelevant still posts its event, and the
// receiving loop drops it by epoch or by deadline.
asio::awaitable<void> fire_timer(std::shared_ptr<AsyncClock> c, DictationEventSender tx, TimerKind k, uint64_t e,
                                 Clock::time_point when) {
  auto now = c->now();
  // Rounding up keeps the event from arriving before its time: 1.2 ms left sleeps 2 ms. Rounded
  // down to 1 ms, an EndOfStream event could find its deadline not yet passed and be ignored, with
  // no second timer to follow.
  if (when > now) co_await c->sleep(std::chrono::ceil<std::chrono::milliseconds>(when - now));
  DictationWorkerEvent ev;
  ev.kind = DictationWorkerEvent::Kind::Timer;
  ev.timer = k;
  ev.epoch = e;
  (void)tx.try_send(std::move(ev));
}

// The arguments are taken by value because the task runs detached and may outlive the worker that
// started it. A failed connect travels in the same event as a good one.
asio::awaitable<void> connect_and_report(backend::StreamingConnectionConfig cfg, std::string url,
                                         backend::TlsRootMode mode, DictationEventSender tx, uint64_t e) {
  auto r = co_await backend::connect_dictation_grpc(cfg, url, mode);
  DictationWorkerEvent ev;
  ev.kind = DictationWorkerEvent::Kind::ConnectDone;
  ev.epoch = e;
  ev.connect = std::move(r);
  (void)tx.try_send(std::move(ev));
}

// Opens StreamDictation and turns every response into an event, then the
// end of the stream.
asio::awaitable<void> read_dictation_stream(OstrelServiceClient c, AsyncReceiver<v1::DictationRequest> rx,
                                            std::string tok, DictationEventSender tx, uint64_t e) {
  backend::RequestMetadata md{{std::string("token"), tok}};
  auto s = co_await c.stream_dictation(std::move(rx), std::move(md));
  DictationWorkerEvent end;
  end.kind = DictationWorkerEvent::Kind::StreamEnded;
  end.epoch = e;
  // Starts as true so that a call that could not be opened is reported as a failed start; the
  // first message clears it.
  end.before_any_response = true;
  if (!s) {
    end.status = s.error();
    (void)tx.try_send(std::move(end));
    co_return;
  }
  for (;;) {
    auto m = co_await s->next_stream_message();
    if (!m) {
      // The trailers go along with the error because classify_resume_state_error needs them to
      // decide whether a fresh replay is allowed.
      end.status = m.error();
      end.trailers = s->trailing_metadata();
      break;
    }
    if (!*m) break;  // closed by the server
    DictationWorkerEvent ev;
    ev.kind = DictationWorkerEvent::Kind::Response;
    ev.epoch = e;
    ev.response = std::move(**m);
    (void)tx.try_send(std::move(ev));
    end.before_any_response = false;
  }
  (void)tx.try_send(std::move(end));
}

// Owns one streamed session from the first connect to the final status. A single coroutine handles
// the events in turn, so state_ needs no lock; the detached tasks work on their own copies and
// report through the channel. What must survive a reconnect sits in members, and run_stream resets
// the per-stream flags in state_ before it opens a call.
class StreamWorker {
 public:
  StreamWorker(DictationSessionContext ctx, backend::StreamingConnectionConfig cfg, DictationEventSender tx,
               DictationEventReceiver rx)
      : ctx_(std::move(ctx)), cfg_(cfg), tx_(std::move(tx)), rx_(std::move(rx)),
        backoff_(cfg.reconnect_backoff, cfg.reconnect_backoff_max) {
    // An interval of zero or less would make each ping due at once and keep the loop busy with
    // pings, so it becomes 3000 ms.
    if (cfg_.ping_interval.count() <= 0) cfg_.ping_interval = std::chrono::milliseconds(3000);
  }

  asio::awaitable<void> run();

 private:
  AsyncClock& clock() { return ctx_.clock_ref(); }

  // ---- events ----
  void start_timer(TimerKind kind, uint64_t epoch, Clock::time_point at);
  asio::awaitable<DictationWorkerEvent> next_event() {
    std::optional<DictationWorkerEvent> ev = co_await rx_.async_recv(asio::use_awaitable);
    // The worker holds a sender itself, so the channel never ends while it waits.
    if (!ev) {
      DictationWorkerEvent closed;
      closed.kind = DictationWorkerEvent::Kind::CommandsClosed;
      co_return closed;
    }
    co_return std::move(*ev);
  }

  // ---- publishing ----
  std::optional<TranscriptState> init_transcripts() const {
    // Without an init no server state has been applied yet; nullopt keeps an empty transcript from
    // being published as a real one.
    if (!state_.has_received_init) return std::nullopt;
    return state_.current();
  }
  void publish(DictationStatus status, std::optional<TranscriptState> st = std::nullopt,
               std::optional<std::string> error = std::nullopt) {
    publish_dictation_state_update(ctx_.registry, ctx_.session_id, ctx_.generation, status, std::move(st),
                                   std::nullopt, std::move(error));
  }
  // Publishes the better of the retained and the current text, so a fresh replay that stopped
  // early does not shorten what is shown.
  void publish_incomplete(std::string message) {
    publish_dictation_incomplete_transcript_error(ctx_.registry, ctx_.session_id, ctx_.generation,
                                                  best_available_transcripts(state_), std::move(message));
  }
  void fail_recovery(std::string_view cause) {
    record_dictation_resume_recovery(ctx_, state_, cause, "fresh_replay_failed", "error_partial_recoverable");
    std::optional<TranscriptState> st;
    if (state_.has_received_init) st = best_available_transcripts(state_);
    publish_dictation_error(ctx_.registry, ctx_.session_id, ctx_.generation, DictationErrorCode::ResumeRecoveryFailed,
                            std::move(st), kRecoveryFailedText);
  }
  void fail_connect_phase() {
    KLOG_WARN(kDictationGrpcTarget,
              "Cloud dictation streaming connect phase exceeded its deadline; surfacing recoverable client-network "
              "error instead of retrying to the watchdog",
              {{"session_id", ctx_.session_id}});
    // The last real connect error tells more than the general timeout text, which is used when no
    // error has been recorded, for instance while the first attempt is still hanging.
    std::string reason = last_error_ && !backend::is_blank(*last_error_) ? *last_error_ : kConnectTimeoutText;
    log_connect_attempt_failed(ctx_.session_id, ctx_.generation, ctx_.otel_carrier, ConnectStage::GrpcConnect, reason,
                               false, false);
    publish(DictationStatus::Error, init_transcripts(), reason);
  }
  void fail_init_timeout() {
    publish(DictationStatus::Error, init_transcripts(),
            "Timed out waiting for DictationInit before finishing captured audio");
  }

  // ---- disconnected ----
  enum class Wait : uint8_t { Continue, End };
  // The first call fixes the deadline and later calls change nothing. The stop command and the
  // later sending of end_of_stream both come here: with the stop at 0 s and the sending at 4 s,
  // the time still runs from 0 s.
  void set_end_of_stream_deadline() {
    if (state_.end_of_stream_deadline) return;
    state_.end_of_stream_deadline = clock().now() + cfg_.end_of_stream_timeout;
    // Epoch 0, because this deadline spans reconnects and must not go stale with one attempt.
    start_timer(TimerKind::EndOfStream, 0, *state_.end_of_stream_deadline);
  }
  // Takes a command while no stream is open. Audio is just buffered, and the next run_stream sends
  // it after its init. A stop is remembered in waiting_for_result, and end_of_stream goes out once
  // that buffer is flushed.
  void handle_command_while_disconnected(DictationCommand cmd) {
    if (auto* a = std::get_if<DictationAudioChunk>(&cmd)) {
      buffer_dictation_audio_chunk(state_, *a);
      return;
    }
    std::get<DictationEndOfStream>(cmd).ack.reset();
    state_.waiting_for_result = true;
    set_end_of_stream_deadline();
    publish(DictationStatus::Waiting, init_transcripts());
  }
  bool eos_deadline_passed() const {
    return state_.end_of_stream_deadline && clock_now() >= *state_.end_of_stream_deadline;
  }
  Clock::time_point clock_now() const { return ctx_.clock_ref().now(); }

  // ---- the stream attempt ----
  asio::awaitable<DictationStreamOutcome> run_stream(OstrelServiceClient client);
  asio::awaitable<std::optional<DictationStreamOutcome>> send_end_of_stream(AsyncSender<v1::DictationRequest>& req,
                                                                            const char* reason, bool was_streaming);

  DictationSessionContext ctx_;
  backend::StreamingConnectionConfig cfg_;
  DictationEventSender tx_;
  DictationEventReceiver rx_;
  DictationStreamState state_;
  ExponentialBackoff backoff_;
  std::optional<std::string> last_error_;
  // Set from the start of run until the first successful connect; once empty, a late ConnectPhase
  // timer has nothing left to end.
  std::optional<Clock::time_point> connect_deadline_;
  bool commands_closed_ = false;
  // Raised for each connect, back-off and stream, and again when a stream ends, so the epoch of an
  // event matches one phase alone. Reusing a number would let a late event act on the wrong
  // attempt.
  uint64_t epoch_ = 0;
};

// The clock is passed as an owning pointer and tx_ as a copy, so a timer can still fire after the
// worker is gone.
void StreamWorker::start_timer(TimerKind kind, uint64_t epoch, Clock::time_point at) {
  auto clk = ctx_.clock ? ctx_.clock : real_async_clock();
  asio::co_spawn(app_runtime().executor(), fire_timer(clk, tx_, kind, epoch, at), asio::detached);
}

// Each pass of the outer loop is one connect, its back-off if it fails, and otherwise one stream.
// A pass ends either in another connect or in a co_return, and before each co_return a final
// status has been published.
asio::awaitable<void> StreamWorker::run() {
  RunningGuard running;
  KLOG_INFO(kDictationGrpcTarget, "Starting dictation gRPC worker task", {{"session_id", ctx_.session_id}});
  log_connect_session_start(ctx_.session_id, ctx_.generation, ctx_.otel_carrier);
  connect_deadline_ = clock().now() + cfg_.connect_phase_deadline;
  start_timer(TimerKind::ConnectPhase, 0, *connect_deadline_);

  for (;;) {
    publish(DictationStatus::Connecting, init_transcripts(), last_error_);
    // One connect attempt, as a task of its own.
    const uint64_t connect_epoch = ++epoch_;
    asio::co_spawn(app_runtime().executor(),
                   connect_and_report(cfg_, ctx_.grpc_url, ctx_.tls_root_mode, tx_, connect_epoch), asio::detached);
    std::optional<OstrelServiceClient> client;
    bool backing_off = false;
    bool reconnect_now = false;
    uint64_t backoff_epoch = 0;
    while (!client && !reconnect_now) {
      // Checked before waiting as well as on the timer event, because the deadline can pass while
      // other events are still queued ahead of it.
      if (eos_deadline_passed()) {
        fail_init_timeout();
        co_return;
      }
      DictationWorkerEvent ev = co_await next_event();
      using EK = DictationWorkerEvent::Kind;
      switch (ev.kind) {
        case EK::Timer:
          // A first connect that hangs, or a series of failed ones, ends here. After a success
          // connect_deadline_ is empty and the same timer event falls through.
          if (ev.timer == TimerKind::ConnectPhase && connect_deadline_) {
            fail_connect_phase();
            co_return;
          }
          if (ev.timer == TimerKind::EndOfStream && eos_deadline_passed()) {
            fail_init_timeout();
            co_return;
          }
          if (ev.timer == TimerKind::Backoff && backing_off && ev.epoch == backoff_epoch) {
            backing_off = false;
            reconnect_now = true;
          }
          break;
        case EK::ConnectDone:
          if (ev.epoch != connect_epoch || backing_off) break;
          if (*ev.connect) {
            client = std::move(**ev.connect);
            // The limit covers the time to the first connection. Later reconnects are bound by the
            // stop deadline instead, once a stop has been given.
            connect_deadline_.reset();
            break;
          }
          {
            std::string err = ev.connect->error().display();
            log_connect_attempt_failed(ctx_.session_id, ctx_.generation, ctx_.otel_carrier, ConnectStage::GrpcConnect,
                                       err, false, false);
            last_error_ = err;
            backing_off = true;
            backoff_epoch = ++epoch_;
            start_timer(TimerKind::Backoff, backoff_epoch, clock().now() + backoff_.next());
          }
          break;
        case EK::Command:
          handle_command_while_disconnected(std::move(*ev.command));
          break;
        case EK::CommandsClosed:
          commands_closed_ = true;
          // A channel closed before the stop leaves the recording without a known end, so the text
          // so far is published as incomplete. After the stop no more commands are needed, and
          // connecting goes on in order to fetch the result.
          if (!state_.waiting_for_result) {
            publish_incomplete("Dictation command channel closed before end_of_stream");
            co_return;
          }
          break;
        default:
          break;  // events of an ended stream
      }
    }
    if (reconnect_now) continue;

    {
      DictationStreamOutcome o = co_await run_stream(std::move(*client));
      ++epoch_;  // whatever the attempt left in flight is stale now
      switch (o.kind) {
        case Kind::Completed: {
          const auto& text = o.texts.result_text;
          if (!text || backend::is_blank(*text))
            KLOG_WARN(kDictationGrpcTarget,
                      fmt::format("Ostrel dictation completed without final result text: session_id={} "
                                  "transcript_count={} has_received_init={}",
                                  ctx_.session_id, state_.stream.transcripts.size(), state_.has_received_init));
          publish_dictation_completed(ctx_.registry, ctx_.session_id, ctx_.generation, state_.current(),
                                      o.texts.result_text, o.texts.raw_result_text);
          co_return;
        }
        case Kind::ResumeStateMissing:
          // At most one authorised fresh replay per session: fresh_replay_in_progress is not
          // cleared again in this loop, so a second missing resume state ends in fail_recovery.
          if (o.fresh_replay_allowed && !state_.fresh_replay_in_progress) {
            state_.fresh_replay_scheduled = true;
            state_.fresh_replay_in_progress = true;
            // The snapshot must be taken before the next init is applied to the stream state.
            // Until the replay catches up with its audio time, best_available_transcripts returns
            // it for errors and metrics.
            state_.retained =
                RetainedTranscripts{state_.stream.transcripts, state_.stream.audio_time, state_.stream.sequence_id};
            record_dictation_resume_recovery(ctx_, state_, "resume_state_expired", "fresh_replay_scheduled",
                                             "pending");
            backoff_.reset();
            continue;
          }
          fail_recovery("fresh_replay_not_authorized_or_exhausted");
          co_return;
        case Kind::RecoveryFailed:
          fail_recovery(o.message);
          co_return;
        case Kind::Fatal:
          // During an authorised replay a fatal end is published as ResumeRecoveryFailed, whose
          // text says that a retry is possible, instead of as a plain incomplete transcript.
          if (state_.fresh_replay_in_progress) {
            fail_recovery("fresh_replay_fatal");
            co_return;
          }
          log_connect_attempt_failed(ctx_.session_id, ctx_.generation, ctx_.otel_carrier,
                                     state_.has_received_init ? ConnectStage::ServerInit : ConnectStage::StreamStart,
                                     o.message, state_.has_received_init, false);
          publish_incomplete(o.message);
          co_return;
        case Kind::Incomplete:
          publish_incomplete(o.message);
          co_return;
        case Kind::Retryable: {
          log_connect_attempt_failed(ctx_.session_id, ctx_.generation, ctx_.otel_carrier,
                                     o.was_streaming ? ConnectStage::ServerInit : ConnectStage::StreamStart, o.message,
                                     o.was_streaming, o.unauthenticated);
          last_error_ = o.message;
          // A stream that got as far as its init has shown that the route works, so the delay
          // starts over. Streams that fail before their init leave the back-off where it was, and
          // the delay goes on growing.
          if (o.was_streaming) backoff_.reset();
          const auto delay = backoff_.next();
          KLOG_WARN(kDictationGrpcTarget, "Ostrel gRPC disconnected; reconnecting",
                    {{"session_id", ctx_.session_id}, {"reason", redact_diagnostic_text(o.message)},
                     {"was_streaming", o.was_streaming}, {"unauthenticated", o.unauthenticated},
                     {"delay_ms", static_cast<uint64_t>(delay.count())}});
          // run_stream resolves the token anew on each attempt, so a token refreshed during the
          // delay can be used by the next one.
          if (o.unauthenticated) request_token_refresh(ctx_, o.message);
          // The delay is waited out like a back-off after a failed connect:
          // commands are buffered and the stop deadline still counts.
          const uint64_t e = ++epoch_;
          start_timer(TimerKind::Backoff, e, clock().now() + delay);
          for (;;) {
            if (eos_deadline_passed()) {
              fail_init_timeout();
              co_return;
            }
            DictationWorkerEvent ev = co_await next_event();
            using EK = DictationWorkerEvent::Kind;
            if (ev.kind == EK::Timer && ev.timer == TimerKind::Backoff && ev.epoch == e) break;
            if (ev.kind == EK::Timer && ev.timer == TimerKind::EndOfStream && eos_deadline_passed()) {
              fail_init_timeout();
              co_return;
            }
            if (ev.kind == EK::Command) handle_command_while_disconnected(std::move(*ev.command));
            if (ev.kind == EK::CommandsClosed) {
              commands_closed_ = true;
              if (!state_.waiting_for_result) {
                publish_incomplete("Dictation command channel closed before end_of_stream");
                co_return;
              }
            }
          }
          continue;
        }
      }
    }
  }
}

// ---- one attempt ----------------------------------------------------------------

asio::awaitable<std::optional<DictationStreamOutcome>> StreamWorker::send_end_of_stream(
    AsyncSender<v1::DictationRequest>& req, const char* reason, bool was_streaming) {
  // Nothing is sent while the buffer is unflushed or when the mark is already out on this stream.
  // The nullopt then means carry on, as it does after a success; the init handling calls again
  // once the flush is done. Sent early, the mark would overtake buffered audio.
  if (state_.end_of_stream_sent || state_.flush_buffer_after_init) {
    KLOG_WARN(kDictationGrpcTarget, "Deferring dictation end_of_stream",
              {{"session_id", ctx_.session_id}, {"reason", reason}, {"has_received_init", state_.has_received_init},
               {"waiting_for_result", state_.waiting_for_result}, {"end_of_stream_sent", state_.end_of_stream_sent},
               {"flush_buffer_after_init", state_.flush_buffer_after_init}});
    co_return std::nullopt;
  }
  KLOG_INFO(kDictationGrpcTarget, "Sending dictation end_of_stream",
            {{"session_id", ctx_.session_id}, {"reason", reason}, {"has_received_init", state_.has_received_init},
             {"waiting_for_result", state_.waiting_for_result},
             {"flush_buffer_after_init", state_.flush_buffer_after_init}});
  v1::DictationRequest r;
  r.mutable_end_of_stream();
  if (!co_await async_send(req, std::move(r)))
    co_return outcome(Kind::Retryable, "Failed to send end_of_stream: channel closed", was_streaming, false);
  // result_covers_recorded_audio rejects a result unless this is set, so it is set only after the
  // request was handed over.
  state_.end_of_stream_sent = true;
  set_end_of_stream_deadline();
  KLOG_INFO(kDictationGrpcTarget, "Sent dictation end_of_stream",
            {{"session_id", ctx_.session_id}, {"reason", reason}, {"has_received_init", state_.has_received_init},
             {"waiting_for_result", state_.waiting_for_result}, {"end_of_stream_sent", state_.end_of_stream_sent}});
  co_return std::nullopt;
}

asio::awaitable<DictationStreamOutcome> StreamWorker::run_stream(OstrelServiceClient client) {
  // 1. auth
  std::string token;
  {
    auto t = backend::resolve_ostrel_auth_token(resolve_dictation_auth_token(ctx_), ctx_.app_user_id);
    if (!t) {
      // A Jwt error is a failure to sign and ends the session. The other kinds count as
      // unauthenticated, which makes run ask for a token refresh and try again after the back-off.
      if (t.error().kind == backend::AuthTokenError::Kind::Jwt)
        co_return outcome(Kind::Fatal, fmt::format("Failed to sign Ostrel auth token: {}", t.error().display()));
      co_return outcome(Kind::Retryable, "Ostrel auth token not yet available; requesting token refresh", false, true);
    }
    auto v = backend::auth_token_metadata_value(*t);
    if (!v) co_return outcome(Kind::Fatal, v.error().display());
    token = std::move(*v);
  }
  // 2. mode and flush start
  ResumeMode mode = ResumeMode::NewSession;
  // An authorised replay comes first. Otherwise a session that has had an init resumes if the
  // config allows it, and else replays its audio on a new call; without an init it is still a new
  // session.
  if (state_.fresh_replay_scheduled) {
    mode = ResumeMode::FreshReplay;
  } else if (state_.has_received_init) {
    mode = ctx_.config.enable_resumption && ctx_.config.streaming != false ? ResumeMode::ResumeSession
                                                                           : ResumeMode::FreshReplay;
  }
  uint64_t start_pos = 0;
  // A replay sends everything from sequence 0, whatever the old stream had acknowledged; the other
  // modes go on from the first unacknowledged chunk.
  if (mode == ResumeMode::FreshReplay) {
    state_.fresh_replay_scheduled = false;
  } else {
    start_pos = state_.stream.next_unacknowledged();
  }
  // 3. prepare
  const bool has_from_start = state_.audio.has_chunk_at_or_after(start_pos);
  // A resume has to wait for its init, because the state in it decides where to continue; its
  // cursor stays empty until then. The other modes wait only if something is buffered: chunks 0 to
  // 40 in a replay give cursor 0, and all 41 follow the init. With nothing buffered, live chunks
  // go out at once.
  state_.flush_buffer_after_init = mode == ResumeMode::ResumeSession || has_from_start;
  if (mode != ResumeMode::ResumeSession && has_from_start)
    state_.flush_cursor = start_pos;
  else
    state_.flush_cursor.reset();
  // This flag belongs to one stream: the end mark has to be sent again on the new call, even if
  // the previous call had it.
  state_.end_of_stream_sent = false;
  state_.final_text.reset();
  // After a stop the deadline is kept, so reconnecting gains no extra time.
  if (!state_.waiting_for_result) state_.end_of_stream_deadline.reset();
  // 4. the start request
  auto [req_tx, req_rx] = make_async_channel<v1::DictationRequest>(256);
  {
    // Queued before the call is opened, so that the start is the first request on the stream.
    v1::DictationRequest r;
    *r.mutable_start() =
        backend::dictation_start(ctx_.session_id, ctx_.config, ctx_.otel_carrier, mode == ResumeMode::ResumeSession);
    if (!req_tx.try_send(std::move(r)))
      co_return outcome(Kind::Retryable, "Failed to enqueue DictationStart: channel closed");
  }
  // 5. open the call and read it in a task of this attempt
  const uint64_t epoch = ++epoch_;
  auto cancel = std::make_shared<asio::cancellation_signal>();
  // Emitting a cancellation_signal is not thread-safe against a task that is using its slot. The
  // strand runs the reader and the emit one after the other.
  auto strand = asio::make_strand(app_runtime().executor());
  asio::co_spawn(strand, read_dictation_stream(client, std::move(req_rx), token, tx_, epoch),
                 asio::bind_cancellation_slot(cancel->slot(), KeepSignalUntilDone{cancel}));
  // Ends the call whatever way the attempt returns.
  struct CallGuard {
    std::shared_ptr<asio::cancellation_signal> sig;
    asio::strand<asio::io_context::executor_type> strand;
    // Runs at each return of run_stream and cannot wait, so it posts the emit to the strand. The
    // copied pointer keeps the signal alive until the posted handler has run.
    ~CallGuard() {
      asio::post(strand, [s = sig] { s->emit(asio::cancellation_type::all); });
    }
  } guard{cancel, strand};

  // 7. pings
  const auto ping_start = clock().now();
  // Due times are counted from ping_start, so they do not drift with the time an answer takes: at
  // 3000 ms the pings fall due at 3, 6 and 9 s.
  uint64_t ping_count = 1;
  start_timer(TimerKind::Ping, epoch, ping_start + cfg_.ping_interval);

  // True once an init has come on this stream. It is handed out with the outcome, where it resets
  // the back-off and picks the logged stage.
  bool was_streaming = false;
  bool command_channel_open = !commands_closed_;


  for (;;) {
    // Looked at on each pass, so a steady flow of other events cannot hide the deadline; its timer
    // merely wakes the loop.
    if (eos_deadline_passed())
      co_return outcome(Kind::Fatal, "Timed out waiting for DictationResult after end_of_stream", was_streaming);
    DictationWorkerEvent ev = co_await next_event();
    using EK = DictationWorkerEvent::Kind;
    if (ev.kind == EK::Timer) {
      if (ev.timer == TimerKind::EndOfStream) continue;  // checked at the top
      if (ev.timer != TimerKind::Ping || ev.epoch != epoch) continue;
      ++ping_count;
      start_timer(TimerKind::Ping, epoch, ping_start + cfg_.ping_interval * static_cast<int64_t>(ping_count));
      backend::RequestMetadata md{{std::string("token"), token}};
      auto ping = backend::ping_request();
      // The loop handles no other event until the ping is answered, so the wait has to be bounded.
      // Responses and commands queue up in the channel meanwhile.
      backend::Deadline ping_deadline = Clock::now() + backend::ping_answer_wait(cfg_.ping_interval);
      auto p = co_await client.ping(std::move(ping), std::move(md), ping_deadline);
      if (!p)
        co_return outcome(Kind::Retryable, fmt::format("Ping failed: {}", grpc_status_text(p.error())), was_streaming,
                          is_unauthenticated(p.error()));
      continue;
    }
    if (ev.kind == EK::Command || ev.kind == EK::CommandsClosed) {
      if (ev.kind == EK::CommandsClosed) {
        commands_closed_ = true;
        // After the stop a closed channel is no loss and the result is still awaited. Before it,
        // the end of the recording is unknown and the attempt ends as incomplete.
        if (state_.waiting_for_result) {
          command_channel_open = false;
          continue;
        }
        co_return outcome(Kind::Incomplete, "Dictation command channel closed before a verified result", was_streaming);
      }
      if (!command_channel_open) continue;
      if (auto* a = std::get_if<DictationAudioChunk>(&*ev.command)) {
        if (state_.waiting_for_result) continue;
        // Buffered even when it is also sent live, because the next stream can replay it only from
        // the buffer.
        buffer_dictation_audio_chunk(state_, *a);
        // While a flush is pending the chunk stays in the buffer and goes out with it; sent now,
        // it would overtake older chunks.
        if (!state_.flush_buffer_after_init) {
          v1::DictationRequest r;
          r.mutable_audio_chunk()->set_audio(a->pcm);
          r.mutable_audio_chunk()->set_sequence(a->sequence_id);
          if (!co_await async_send(req_tx, std::move(r)))
            co_return outcome(Kind::Retryable, "Failed to send audio_chunk: channel closed", was_streaming);
        }
        continue;
      }
      state_.waiting_for_result = true;
      set_end_of_stream_deadline();
      KLOG_INFO(kDictationGrpcTarget, "Dictation end_of_stream requested",
                {{"session_id", ctx_.session_id}, {"has_received_init", state_.has_received_init},
                 {"waiting_for_result", state_.waiting_for_result}, {"end_of_stream_sent", state_.end_of_stream_sent},
                 {"flush_buffer_after_init", state_.flush_buffer_after_init}});
      std::get<DictationEndOfStream>(*ev.command).ack.reset();
      publish(DictationStatus::Waiting, state_.current());
      if (auto f = co_await send_end_of_stream(req_tx, "stop_command", was_streaming)) co_return std::move(*f);
      continue;
    }
    // This comparison has to come after the command handling, since commands carry epoch 0 and
    // would be dropped here.
    if (ev.epoch != epoch) continue;  // an ended attempt or connect
    if (ev.kind == EK::StreamEnded) {
      // A clean close without a result is retried, even after end_of_stream, as nothing has
      // confirmed the recording yet.
      if (!ev.status)
        co_return outcome(Kind::Retryable, "StreamDictation closed by server", was_streaming, false);
      const grpc::Status& st = *ev.status;
      // Has to come before the general handling, which would go on retrying a resume whose state
      // the server no longer finds.
      if (auto missing = classify_resume_state_error(mode, st, ev.trailers)) {
        DictationStreamOutcome o = outcome(Kind::ResumeStateMissing, "", was_streaming);
        o.fresh_replay_allowed = missing->fresh_replay_allowed;
        co_return o;
      }
      if (ev.before_any_response) {
        // The call did not start.
        if (mode == ResumeMode::FreshReplay) {
          // An authorised replay that cannot start ends the recovery. ALREADY_EXISTS is exempt and
          // goes on to the retry below, after which the next attempt picks its mode anew. A replay
          // chosen because resumption is off does not set fresh_replay_in_progress, so it is
          // retried too.
          if (state_.fresh_replay_in_progress && st.error_code() != grpc::StatusCode::ALREADY_EXISTS)
            co_return outcome(Kind::RecoveryFailed, "fresh_replay_start_failed");
          if (st.error_code() == grpc::StatusCode::ALREADY_EXISTS) state_.fresh_replay_scheduled = false;
        }
        co_return outcome(Kind::Retryable, fmt::format("Failed to start StreamDictation: {}", grpc_status_text(st)),
                          false, is_unauthenticated(st));
      }
      co_return outcome(Kind::Retryable, fmt::format("StreamDictation recv error: {}", grpc_status_text(st)),
                        was_streaming, is_unauthenticated(st));
    }
    if (ev.kind != EK::Response) continue;
    const v1::DictationResponse& resp = *ev.response;
    if (resp.has_init_state()) {
      if (!resp.init_state().has_state()) co_return outcome(Kind::Fatal, "DictationInit missing state", was_streaming);
      const bool had_init_before = state_.has_received_init;
      const auto previous = state_.stream.transcripts;
      const auto& incoming = resp.init_state().state();
      state_.stream.apply_state(stream_state_from_wire(incoming));
      state_.has_received_init = true;
      state_.fresh_replay_scheduled = false;
      was_streaming = true;
      if (had_init_before)
        KLOG_WARN(kDictationGrpcTarget, "Dictation gRPC received init_state after already initialized",
                  {{"session_id", ctx_.session_id}, {"enable_resumption", ctx_.config.enable_resumption},
                   {"previous_transcripts_count", previous.size()},
                   {"incoming_transcripts_count", static_cast<uint64_t>(incoming.transcripts_size())},
                   {"next_transcripts_count", state_.stream.transcripts.size()},
                   {"incoming_sequence_id", incoming.sequence_id()}, {"incoming_audio_time", incoming.audio_time()},
                   {"previous_transcript_uuids_preview", preview_text(uuid_preview(previous))}});
      if (!previous.empty() && state_.stream.transcripts.empty())
        KLOG_WARN(kDictationGrpcTarget, "Dictation transcripts cleared by init_state",
                  {{"session_id", ctx_.session_id}, {"enable_resumption", ctx_.config.enable_resumption},
                   {"had_init_before", had_init_before}, {"previous_transcripts_count", previous.size()},
                   {"incoming_transcripts_count", static_cast<uint64_t>(incoming.transcripts_size())},
                   {"incoming_sequence_id", incoming.sequence_id()}, {"incoming_audio_time", incoming.audio_time()},
                   {"previous_transcript_uuids_preview", preview_text(uuid_preview(previous))}});
      // Published before the flush, so the view leaves Connecting without waiting for a long
      // replay.
      publish(state_.waiting_for_result ? DictationStatus::Waiting : DictationStatus::Recording, state_.current());
      if (state_.flush_buffer_after_init) {
        // The cursor is set for new sessions and replays with buffered audio. A resume takes its
        // position from the state just applied, that is, from what the server reports as received.
        uint64_t expected = state_.flush_cursor ? *state_.flush_cursor : state_.stream.next_unacknowledged();
        // No command is handled during this loop, so the buffer does not change under the
        // iterator, and new chunks wait in the event channel until the flush is over.
        for (auto it = state_.audio.chunks().lower_bound(expected); it != state_.audio.chunks().end(); ++it) {
          // With chunks 12, 13 and 15 and 12 expected, the first two are sent; then 15 meets an
          // expected 14 and the attempt ends as fatal.
          if (it->first != expected)
            co_return outcome(Kind::Fatal,
                              fmt::format("INVARIANT VIOLATION: buffered dictation audio has a sequence gap "
                                          "(expected={}, found={}); this indicates a bug in the recorder or buffer "
                                          "management",
                                          expected, it->first),
                              was_streaming);
          v1::DictationRequest r;
          r.mutable_audio_chunk()->set_audio(it->second);
          r.mutable_audio_chunk()->set_sequence(it->first);
          // The stream went away while its buffer was replayed: the same as a
          // live chunk that cannot be sent, so the next stream replays it.
          if (!co_await async_send(req_tx, std::move(r)))
            co_return outcome(Kind::Retryable, "Failed to send buffered audio: channel closed", was_streaming);
          // At the largest value an increment would wrap to 0. No higher key can follow, so the
          // value may stay as it is.
          if (expected != UINT64_MAX) ++expected;
        }
        // Cleared only after the last chunk was handed over. From here on live chunks are sent
        // directly, and send_end_of_stream no longer defers on account of the buffer.
        state_.flush_buffer_after_init = false;
        state_.flush_cursor.reset();
      }
      if (state_.waiting_for_result)
        if (auto f = co_await send_end_of_stream(req_tx, "init_state_after_buffer_flush", was_streaming))
          co_return std::move(*f);
      continue;
    }
    if (resp.has_delta()) {
      const auto& d = resp.delta();
      const auto previous = state_.stream.transcripts;
      std::vector<std::string> deletes(d.transcript_deletes().begin(), d.transcript_deletes().end());
      state_.stream.apply_delta(d.has_audio_time() ? std::optional<double>(d.audio_time()) : std::nullopt,
                                d.has_sequence_id() ? std::optional<uint64_t>(d.sequence_id()) : std::nullopt,
                                transcripts_from_wire(d.transcript_upserts()), deletes);
      TranscriptState shown = state_.current();
      if (!previous.empty() && state_.stream.transcripts.empty()) {
        KLOG_WARN(kDictationGrpcTarget, "Dictation transcripts cleared by delta",
                  {{"session_id", ctx_.session_id}, {"enable_resumption", ctx_.config.enable_resumption},
                   {"previous_transcripts_count", previous.size()}, {"next_transcripts_count", uint64_t{0}},
                   {"delta_upserts_count", static_cast<uint64_t>(d.transcript_upserts_size())},
                   {"delta_deletes_count", static_cast<uint64_t>(d.transcript_deletes_size())},
                   {"delta_sequence_id", d.sequence_id()}, {"delta_audio_time", d.audio_time()},
                   {"next_sequence_id", state_.stream.sequence_id}, {"next_audio_time", state_.stream.audio_time},
                   {"previous_transcript_uuids_preview", preview_text(uuid_preview(previous))},
                   {"delta_delete_uuids_preview",
                    preview_text(std::vector<std::string>(deletes.begin(),
                                                          deletes.begin() + std::min<size_t>(3, deletes.size())))}});
        // A delta that only deletes, and empties the list, does not blank the view: with two
        // transcripts and deletes for both, the two stay visible while state_ holds none. The next
        // update is again built from state_.
        if (d.transcript_upserts_size() == 0 && !deletes.empty()) shown.transcripts = previous;
      }
      publish(state_.waiting_for_result ? DictationStatus::Waiting : DictationStatus::Recording, std::move(shown));
      continue;
    }
    if (resp.has_result()) {
      // Checked before assemble_dictation_final_result changes state_, so a result that falls
      // short leaves the earlier transcripts in place to be published as incomplete.
      if (!result_covers_recorded_audio(state_, resp.result()))
        co_return outcome(Kind::Incomplete, "Dictation result did not cover all recorded audio after end_of_stream",
                          was_streaming);
      DictationStreamOutcome o = outcome(Kind::Completed, "", was_streaming);
      o.texts = assemble_dictation_final_result(state_, resp.result());
      co_return o;
    }
    // A response without a payload changes nothing.
  }
}

}  // namespace

// A oneshot session is not included, as the count is held by StreamWorker::run.
uint64_t running_dictation_stream_workers() { return g_running_workers.load(); }

// The receiver is drained on a thread of its own, so waiting for the next command does not hold up
// the coroutines.
AsyncReceiver<DictationCommand> spawn_dictation_command_forwarder(kavlo::Receiver<DictationCommand> commands) {
  auto [tx, rx] = make_async_channel<DictationCommand>(kUnbounded);
  std::thread([src = std::move(commands), dst = std::move(tx)]() mutable {
    forward_to_async_channel(std::move(src), std::move(dst));
  }).detach();
  return std::move(rx);
}

asio::awaitable<void> start_dictation_grpc_worker(DictationSessionContext ctx,
                                                  kavlo::Receiver<DictationCommand> commands) {
  if (ctx.oneshot) {
    auto forwarded = spawn_dictation_command_forwarder(std::move(commands));
    co_await run_dictation_oneshot_worker(std::move(ctx), std::move(forwarded));
    co_return;
  }
  auto cfg = backend::streaming_connection_config_from_env();
  // Unbounded, because the tasks post with try_send and ignore its answer; a full channel would
  // lose a response or a timer.
  auto [tx, rx] = make_async_channel<DictationWorkerEvent>(kUnbounded);
  // The forwarding thread: commands in order, then the end of the channel.
  std::thread([src = std::move(commands), dst = tx]() mutable {
    for (;;) {
      auto item = src.recv();
      DictationWorkerEvent ev;
      if (!item) {
        ev.kind = DictationWorkerEvent::Kind::CommandsClosed;
        (void)dst.send(std::move(ev));
        return;
      }
      ev.kind = DictationWorkerEvent::Kind::Command;
      ev.command = std::move(*item);
      // A failed send means that nobody receives events any more, so the thread ends instead of
      // draining further commands.
      if (!dst.send(std::move(ev))) return;
    }
  }).detach();
  // The thread already has its copy of tx; the original moves into the worker, which hands copies
  // to its tasks and timers.
  StreamWorker worker(std::move(ctx), cfg, std::move(tx), std::move(rx));
  co_await worker.run();
}

}  // namespace vantro::session_runtime
