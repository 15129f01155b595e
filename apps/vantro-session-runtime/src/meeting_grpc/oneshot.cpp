// The oneshot meeting path: connect, preflight with reset and upload-lock
// waits, encode the meeting into one stereo FLAC file, upload it from a byte
// offset with transient retries, poll the job, publish the final transcript.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "internal.hpp"
#include "kavlo/base/log.hpp"
#include "vantro/session_runtime/async_runtime/transcript_worker.hpp"
#include "vantro/session_runtime/backend/messages.hpp"
#include "vantro/session_runtime/backend/shared_client.hpp"
#include "vantro/session_runtime/backend_recovery/chunked_upload.hpp"
#include "vantro/session_runtime/backend_recovery/job_poll.hpp"
#include "vantro/session_runtime/backend_recovery/read_recovery.hpp"
#include "vantro/session_runtime/dictation_grpc/oneshot_worker.hpp"
#include "vantro/session_runtime/oneshot_temp/oneshot_temp.hpp"
#include "vantro/voice_engine/codec/flac_writer.hpp"
#include "vantro/voice_engine/codec/output_file.hpp"

namespace vantro::session_runtime::meeting_grpc {

namespace {

// W marks the log lines of the worker's connection and outcome, O those of the preflight, upload
// and job polling.
constexpr const char* W = kWorkerTarget;
constexpr const char* O = kOneshotTarget;
constexpr std::size_t kRequestCapacity = 256;
#ifdef KAVLO_TEST_HOOKS
// Atomic because a test may change it from one thread while a worker reads it on another.
std::atomic<std::size_t> g_submit_request_capacity{kRequestCapacity};
#endif
// Room of a submit call's request channel, in messages.
std::size_t submit_request_capacity() {
#ifdef KAVLO_TEST_HOOKS
  return g_submit_request_capacity.load();
#else
  return kRequestCapacity;
#endif
}
using Clock = std::chrono::steady_clock;
using detail::status_text;
using Kind = OneshotMeetingError::Kind;

// Codes are carried as plain integers so that AttemptFailure can also hold 255, which no gRPC
// status uses.
int code_of(const grpc::Status& s) { return static_cast<int>(s.error_code()); }

// gRPC reports failures of the connection itself (reset, stream removed,
// channel not ready) under UNKNOWN with texts of its own; those count as
// transport failures, an UNKNOWN sent by the service does not.
bool transport_error(const grpc::Status& s) {
  if (s.error_code() != grpc::StatusCode::UNKNOWN) return false;
  const std::string& m = s.error_message();
  // The match is on a case-sensitive substring: "Connection reset by peer" counts as a transport
  // failure, "connection reset" does not. Adding a text here also widens the retries of the
  // submit, the reset and the job poll.
  for (const char* t : {"Service was not ready", "Stream removed", "Socket closed", "Connection reset",
                        "Broken pipe", "failed to connect", "Transport closed"})
    if (m.find(t) != std::string::npos) return true;
  return false;
}

// The preflight reads also retry UNKNOWN; the job poll's confirm-read only
// what the connection itself reports under it.
bool transient_any_unknown(const grpc::Status& s) {
  // In gRPC's numbering these are UNKNOWN (2), DEADLINE_EXCEEDED (4) and UNAVAILABLE (14).
  const int code = code_of(s);
  return code == 2 || code == 4 || code == 14;
}
bool transient_or_transport(const grpc::Status& s) {
  return code_of(s) == 14 || code_of(s) == 4 || transport_error(s);
}

// A retry family as the shared read recovery takes it (waits capped as the
// worker's sleeps are).
ReadRecoverySettings read_recovery(const RetryPolicy& p, TransientReadTest transient) {
  // The cap is 2^40 ms, about 34 years. It is applied before the unsigned setting goes into a
  // signed millisecond count, where a huge value could turn negative.
  constexpr uint64_t kMaxWaitMs = 1ull << 40;
  return {p.max_retries, std::chrono::milliseconds(std::min(p.backoff_ms, kMaxWaitMs)),
          std::chrono::milliseconds(std::min(p.backoff_max_ms, kMaxWaitMs)), transient};
}

MeetingJobStatus front_job_status(int32_t backend_status) {
  switch (backend_status) {
    case 1: return MeetingJobStatus::Queued;
    case 2: return MeetingJobStatus::Running;
    case 3: return MeetingJobStatus::Succeeded;
    case 4: return MeetingJobStatus::Failed;
    case 5: return MeetingJobStatus::Canceled;
    default: return MeetingJobStatus::Unspecified;
  }
}

// A status outside 0 to 5 becomes 0, so 6 is treated like an unspecified status: the preflight
// does not adopt such a job, and the poll keeps waiting on it.
int32_t backend_job_status(int32_t v) { return v < 0 || v > 5 ? 0 : v; }

// Yields a fraction from 0 to 1, or none when the service gave nothing to work with. Reported
// progress wins over the audio counters; with the counters alone, 30 of 120 seconds gives 0.25.
// The total must be above zero, which also keeps the division defined.
std::optional<double> job_progress(const v1::GetOneshotMeetingJobResponse& r) {
  std::optional<double> p;
  if (r.has_progress())
    p = r.progress();
  else if (r.has_audio_seconds_total() && r.has_audio_seconds_processed() && r.audio_seconds_total() > 0)
    p = r.audio_seconds_processed() / r.audio_seconds_total();
  // NaN has to be caught before the clamp, because its comparisons are all false and std::clamp
  // would hand it back unchanged.
  if (!p || std::isnan(*p)) return std::nullopt;
  double v = *p;
  // A value above 1 is read as a percentage: 45 becomes 0.45, while exactly 1.0 stays complete.
  // The clamp then handles the rest, so 250 becomes 2.5 and ends as 1.0, and a negative value ends
  // as 0.
  if (v > 1.0) v /= 100.0;
  return std::clamp(v, 0.0, 1.0);
}

// The completion status of a job's result: 1 without a result, 3 and up read as 0.
int32_t completion_of(const v1::GetOneshotMeetingJobResponse& r) {
  if (!r.has_result()) return 1;
  const int32_t c = r.result().completion_status();
  // Of the values that pass, 2 is the one complete_oneshot_meeting turns into an Incomplete
  // status.
  return c < 0 || c >= 3 ? 0 : c;
}

std::string poll_timeout_text(uint64_t secs) { return secs == 0 ? std::string("0ns") : fmt::format("{}s", secs); }

// One look at how far the other upload has come. With the flag None the probe failed, and the
// offset of 0 then means nothing and must not be compared.
struct Observation {
  enum class Flag { NotComplete, Complete, None } flag = Flag::None;
  uint64_t offset = 0;
};

// Carried from one back-off decision to the next for a whole wait. The preflight and the submit
// loop each own one, so time spent waiting in the first does not count against the second.
// waited_ms sums the delays granted, not the time taken by probes.
struct LockWait {
  uint32_t k = 0;
  uint32_t no_progress = 0;
  uint64_t waited_ms = 0;
  std::optional<Observation> last;
};

// The back-off decision of an upload-lock wait: a delay, or none when the
// wait is over (too many probes without progress, or the total budget).
std::optional<uint64_t> next_lock_contention_backoff(const Observation& o, LockWait& w, const MeetingGrpcConfig& cfg) {
  bool progress = false;
  // A failed probe leaves the last good observation in place, so the next successful one is
  // compared with real data. The failed probe itself counts as a probe without progress.
  if (o.flag != Observation::Flag::None) {
    if (w.last) {
      // Progress is a change to Complete or a larger offset. The first observation has nothing to
      // be compared with, so it sets the baseline and counts as no progress.
      if (o.flag == Observation::Flag::Complete && w.last->flag != Observation::Flag::Complete)
        progress = true;
      else
        progress = o.offset > w.last->offset;
    }
    w.last = o;
  }
  // Progress clears only the count of idle probes; the total wait goes on adding up. With
  // max_retries of 2, the first two idle probes each get a delay and the third ends the wait,
  // whereas a moving offset lets the wait run until the total budget stops it.
  if (progress) {
    w.no_progress = 0;
  } else {
    if (w.no_progress >= cfg.lock_contention.max_retries) return std::nullopt;
    ++w.no_progress;
  }
  const uint64_t delay = next_backoff_delay(cfg.lock_contention.backoff_ms, cfg.lock_contention.backoff_max_ms, w.k);
  // The first test guards the sum against wrapping round. A delay that lands exactly on the budget
  // is still granted: with a budget of 1000, 800 waited plus 200 passes, and 900 plus 200 ends the
  // wait.
  if (w.waited_ms > UINT64_MAX - delay || w.waited_ms + delay > cfg.lock_contention_max_total_wait_ms) return std::nullopt;
  w.waited_ms += delay;
  return delay;
}

struct UploadState {
  uint64_t next_byte_offset = 0;
  bool upload_complete = false;
  std::string job_id;
  int32_t job_status = 0;
};

// A type of its own rather than an error, because a missing job is an answer the worker can act
// on: it goes on to upload the meeting.
struct JobNotFound {};

template <typename Resp, typename Req>
using PreflightRpc = asio::awaitable<backend::CallResult<Resp>> (*)(backend::OstrelServiceClient&, const Req&,
                                                                   const std::string&);
using PreflightConvert = OneshotMeetingError (*)(const grpc::Status&, const std::string&);

// What the steps of one worker run share. It borrows the arguments and the configuration, so it
// must not outlive them. The channel may be null when the Run is used just to publish an error;
// anything that calls client() needs a connected one.
struct Run {
  MeetingGrpcWorkerArgs& a;
  const MeetingGrpcConfig& cfg;
  backend::ChannelPtr channel;

  const MeetingContext& ctx() const { return a.context; }
  const std::string& sid() const { return a.context.session_id; }
  void publish(MeetingStatePart p) const {
    publish_meeting_state_update(a.registry, sid(), ctx().generation, std::move(p));
  }
  // Each call wraps the same channel in a client of its own, so a spawned call can own its client
  // while the connection stays shared.
  backend::OstrelServiceClient client() const { return backend::OstrelServiceClient(channel); }
  asio::awaitable<void> sleep(uint64_t ms) const {
    co_await a.clock->sleep(std::chrono::milliseconds(std::min<uint64_t>(ms, 1ull << 40)));
  }
  void refresh(const std::string& reason) const { invoke_shared_callback(*a.token_refresh, sid(), reason); }
  asio::awaitable<std::expected<std::string, std::string>> token(std::string_view label) const {
    co_return co_await resolve_auth_token_with_refresh(ctx(), *a.token_refresh, label, *a.clock);
  }

  // A unary preflight read with token refresh on UNAUTHENTICATED (once per
  // attempt) and the preflight policy's transient retry.
  // `call` and `convert` are plain functions: GCC 12 mishandles closures with
  // captures as coroutine parameters (they were destroyed twice).
  template <typename Resp, typename Req>
  asio::awaitable<std::expected<Resp, std::variant<OneshotMeetingError, JobNotFound>>> preflight_call(
      const char* label, bool not_found_is_answer, std::string_view job_id_view, Req req,
      PreflightRpc<Resp, Req> call, PreflightConvert convert) const;
  asio::awaitable<std::expected<UploadState, OneshotMeetingError>> get_upload_state() const {
    v1::GetOneshotMeetingUploadStateRequest req;
    req.set_session_id(sid());
    auto r = co_await preflight_call<v1::GetOneshotMeetingUploadStateResponse>(
        "GetOneshotMeetingUploadState", false, "", req,
        +[](backend::OstrelServiceClient& c, const v1::GetOneshotMeetingUploadStateRequest& q, const std::string& tok) {
          // The request is copied because the caller keeps its own for further attempts, while the
          // client call is given one it may consume.
          v1::GetOneshotMeetingUploadStateRequest copy = q;
          backend::RequestMetadata md = detail::token_metadata(tok);
          return c.get_oneshot_meeting_upload_state(std::move(copy), std::move(md));
        },
        +[](const grpc::Status& st, const std::string&) {
          return OneshotMeetingError{Kind::GetUploadStateFailed, "", "", code_of(st), st.error_message()};
        });
    // std::get cannot throw here: not_found_is_answer was passed as false, so preflight_call never
    // produces the JobNotFound alternative and NOT_FOUND arrives as an ordinary failure.
    if (!r) co_return std::unexpected(std::get<OneshotMeetingError>(r.error()));
    UploadState s;
    // The service sends the offset as unsigned; a value past the signed
    // range reads as a negative offset, which counts as 0.
    s.next_byte_offset = r->next_byte_offset() > uint64_t(INT64_MAX) ? 0 : r->next_byte_offset();
    s.upload_complete = r->upload_complete();
    s.job_id = r->has_job_id() ? r->job_id() : std::string();
    s.job_status = backend_job_status(r->job_status());
    co_return s;
  }

  asio::awaitable<std::expected<v1::GetOneshotMeetingJobResponse, std::variant<OneshotMeetingError, JobNotFound>>>
  read_existing_job(const std::string& job_id) const {
    v1::GetOneshotMeetingJobRequest req;
    req.set_job_id(job_id);
    // With not_found_is_answer set to true, NOT_FOUND comes back as JobNotFound instead of
    // GetExistingJobFailed. The same flag makes the retry log include the job id.
    co_return co_await preflight_call<v1::GetOneshotMeetingJobResponse>(
        "GetOneshotMeetingJob", true, job_id, req,
        +[](backend::OstrelServiceClient& c, const v1::GetOneshotMeetingJobRequest& q, const std::string& tok) {
          v1::GetOneshotMeetingJobRequest copy = q;
          backend::RequestMetadata md = detail::token_metadata(tok);
          return c.get_oneshot_meeting_job(std::move(copy), std::move(md));
        },
        +[](const grpc::Status& st, const std::string& id) {
          return OneshotMeetingError{Kind::GetExistingJobFailed, "", id, code_of(st), st.error_message()};
        });
  }

  // Retries by itself only after UNAUTHENTICATED (16), once, with a pause for the token refresh.
  // Transient failures go straight back to the caller: the preflight ends on them, while the
  // submit loop retries them from its own budget.
  asio::awaitable<std::expected<v1::ResetOneshotMeetingUploadResponse, OneshotMeetingError>> reset_upload() const {
    auto c = client();
    v1::ResetOneshotMeetingUploadRequest req;
    req.set_session_id(sid());
    bool refreshed = false;
    for (;;) {
      // The token is fetched inside the loop so that the second try can pick up the refreshed one.
      auto tok = co_await token("ResetOneshotMeetingUpload");
      if (!tok) co_return std::unexpected(OneshotMeetingError{Kind::InvalidToken, tok.error()});
      v1::ResetOneshotMeetingUploadRequest copy = req;
      backend::RequestMetadata md = detail::token_metadata(*tok);
      auto res = co_await c.reset_oneshot_meeting_upload(std::move(copy), std::move(md));
      if (res) co_return std::move(res->message);
      if (code_of(res.error()) == 16 && !refreshed) {
        refreshed = true;
        refresh(fmt::format("ResetOneshotMeetingUpload: {}", status_text(res.error())));
        co_await sleep(kTokenRefreshWait.count());
        continue;
      }
      // A second UNAUTHENTICATED also ends here. transport_layer is worked out now because the
      // caller gets the code and message but no longer the status itself.
      co_return std::unexpected(OneshotMeetingError{Kind::ResetUploadFailed, "", "", code_of(res.error()),
                                                    res.error().error_message(), transport_error(res.error())});
    }
  }

  // Never fails: a probe that cannot read the state gives an Observation with the flag None. The
  // read behind it has the preflight's own retries and waits, so one probe can take longer than
  // one call.
  asio::awaitable<Observation> probe_upload_progress() const {
    auto s = co_await get_upload_state();
    if (!s) {
      KLOG_DEBUG(O, "upload-state progress probe failed while waiting on the upload lock; treating as no progress",
                 {{"session_id", sid()}, {"transport_error_code", s.error().code},
                  {"recovery_kind", "lock_contention_progress_probe_failed"}});
      co_return Observation{};
    }
    KLOG_DEBUG(O, "observed same-session upload progress while waiting on the upload lock",
               {{"session_id", sid()}, {"next_byte_offset", s->next_byte_offset},
                {"upload_complete", s->upload_complete}, {"recovery_kind", "lock_contention_progress_probe"}});
    co_return Observation{s->upload_complete ? Observation::Flag::Complete : Observation::Flag::NotComplete,
                          s->next_byte_offset};
  }
};

// ---- preflight reads ------------------------------------------------------------------------

// What the functors of one preflight read share (they stand in for lambdas:
// GCC 12 miscompiles lambdas inside coroutines).
struct PreflightState {
  // Lives in preflight_call's coroutine frame while the functors hold a pointer to it. That way
  // they still share one state after being moved into the retry loop, and preflight_call can read
  // token_error once the loop has ended.
  const Run* run;
  const char* label;
  std::string job_id;
  bool job_read;  // GetOneshotMeetingJob: the job id is logged
  PreflightConvert convert;
  std::optional<std::string> token_error;
  bool refreshed = false;  // since the last transient retry
  // PreflightRefresh is called without arguments, so the read leaves its status here for the
  // refresh reason.
  grpc::Status last;
};

template <typename Resp, typename Req>
struct PreflightRead {
  PreflightState* st;
  Req req;
  PreflightRpc<Resp, Req> call;
  asio::awaitable<std::expected<Resp, grpc::Status>> operator()() {
    // Asking for the token on each attempt is what makes a refresh useful: a token stored in this
    // functor would be sent again after it was refused.
    auto tok = co_await st->run->token(st->label);
    if (!tok) {
      // Ends the loop: no retry takes this code.
      st->token_error = tok.error();
      co_return std::unexpected(grpc::Status(grpc::StatusCode::CANCELLED, tok.error()));
    }
    auto c = st->run->client();
    auto res = co_await call(c, req, *tok);
    if (res) co_return std::move(res->message);
    st->last = res.error();
    co_return std::unexpected(res.error());
  }
};

struct PreflightRefresh {
  PreflightState* st;
  asio::awaitable<UnauthenticatedAction> operator()() {
    // A second UNAUTHENTICATED with no transient retry in between ends the read, which prevents an
    // endless cycle of refresh and refusal.
    if (st->refreshed) co_return UnauthenticatedAction::Return;
    st->refreshed = true;
    st->run->refresh(fmt::format("{}: {}", st->label, status_text(st->last)));
    co_await st->run->sleep(kTokenRefreshWait.count());
    co_return UnauthenticatedAction::Retry;
  }
};

struct PreflightRetryLog {
  PreflightState* st;
  void operator()(const TransientRead& t) const {
    // Without a delay no further attempt follows, so nothing is logged as a retry and the refresh
    // allowance stays as it is.
    if (!t.delay) return;
    // A transient retry grants a new token refresh. In the sequence 16, 14, 16 both
    // UNAUTHENTICATED answers lead to a refresh; in 16, 16 the second one is returned.
    st->refreshed = false;
    const OneshotMeetingError err = st->convert(t.status, st->job_id);
    std::vector<kavlo::log::Field> f{{"session_id", st->run->sid()}, {"transport_error_code", code_of(t.status)},
                                     {"attempt", t.attempt}, {"delay_ms", static_cast<uint64_t>(t.delay->count())},
                                     {"error", err.display()}};
    if (st->job_read) {
      f.emplace_back("job_id", st->job_id);
      KLOG_WARN(O, "GetOneshotMeetingJob preflight hit a transient transport failure; retrying", f);
    } else {
      KLOG_WARN(O, "GetOneshotMeetingUploadState preflight hit a transient transport failure; retrying", f);
    }
  }
};

template <typename Resp, typename Req>
asio::awaitable<std::expected<Resp, std::variant<OneshotMeetingError, JobNotFound>>> Run::preflight_call(
    const char* label, bool not_found_is_answer, std::string_view job_id_view, Req req, PreflightRpc<Resp, Req> call,
    PreflightConvert convert) const {
  PreflightState st{this, label, std::string(job_id_view), not_found_is_answer, convert};
  PreflightRead<Resp, Req> read{&st, std::move(req), call};
  PreflightRefresh refresh{&st};
  PreflightRetryLog log{&st};
  std::string op = label;
  std::string context = sid();
  ReadRecoverySettings settings = read_recovery(cfg.preflight, transient_any_unknown);
  auto r = co_await retry_idempotent_read<Resp>(op, context, settings, *a.clock, std::move(read), std::move(refresh),
                                                std::move(log));
  if (r) co_return std::move(*r);
  // This test must come first. After a token failure r.error() holds the CANCELLED status made up
  // by PreflightRead, and convert would report it as a failed call instead of an invalid token.
  if (st.token_error) co_return std::unexpected(OneshotMeetingError{Kind::InvalidToken, *st.token_error});
  // Code 5 is NOT_FOUND. It becomes an answer only for the job read; for the upload state it stays
  // a failure.
  if (not_found_is_answer && code_of(r.error()) == 5) co_return std::unexpected(JobNotFound{});
  co_return std::unexpected(convert(r.error(), st.job_id));
}

// ---- preflight ------------------------------------------------------------------------------

struct Preflight {
  // UploadFresh is the default, so an empty Preflight{} means that the meeting can be uploaded
  // from byte 0. job_id and state are filled for ExistingJob, error for the two failing kinds.
  enum class Kind { UploadFresh, ExistingJob, Failed, LockContentionExhausted } kind = Kind::UploadFresh;
  std::string job_id;
  UploadState state;
  OneshotMeetingError error;
};

// Decides whether to adopt a job, upload afresh or give up. Each round reads the upload state, and
// resets it when bytes are left over without a usable job. If the reset is refused by a lock, it
// waits and starts again from the read, since the other upload may have created a job by then.
asio::awaitable<Preflight> preflight_oneshot_meeting(const Run& r) {
  LockWait wait;
  uint32_t reset_attempts = 0;
  for (;;) {
    auto s = co_await r.get_upload_state();
    if (!s) co_return Preflight{Preflight::Kind::Failed, "", {}, s.error()};
    // A queued, running or succeeded job (1 to 3) is adopted. A failed, canceled or unspecified
    // one is not; what its upload left behind goes through the reset below.
    if (!s->job_id.empty() && s->job_status >= 1 && s->job_status <= 3)
      co_return Preflight{Preflight::Kind::ExistingJob, s->job_id, *s};
    // Nothing is stored for this session, so there is nothing to reset.
    if (s->next_byte_offset == 0 && !s->upload_complete) co_return Preflight{};
    auto reset = co_await r.reset_upload();
    if (reset) {
      KLOG_INFO(O, "reset stale oneshot meeting upload before restarting from byte 0",
                {{"session_id", r.sid()}, {"canceled_job_id", reset->has_canceled_job_id() ? reset->canceled_job_id() : ""}});
      co_return Preflight{};
    }
    // Code 9, FAILED_PRECONDITION, is taken as the upload lock being held by another connection.
    // Any other reset failure ends the preflight at once, transient ones included.
    if (reset.error().code != 9) co_return Preflight{Preflight::Kind::Failed, "", {}, reset.error()};
    // The state read at the top of this round doubles as the observation, so no separate probe is
    // needed.
    const Observation o{s->upload_complete ? Observation::Flag::Complete : Observation::Flag::NotComplete,
                        s->next_byte_offset};
    if (auto delay = next_lock_contention_backoff(o, wait, r.cfg)) {
      ++reset_attempts;
      KLOG_WARN(O, "ResetOneshotMeetingUpload contended by a live same-session upload; backing off and re-preflighting",
                {{"session_id", r.sid()}, {"transport_error_code", 9}, {"attempt", reset_attempts},
                 {"delay_ms", *delay}, {"recovery_kind", "reset_wait_lock_contention"}});
      co_await r.sleep(*delay);
      continue;
    }
    KLOG_WARN(O,
              "ResetOneshotMeetingUpload upload-lock-contention budget exhausted; giving up on this preflight attempt, "
              "no further retry",
              {{"session_id", r.sid()}, {"transport_error_code", 9}, {"attempt", reset_attempts},
               {"recovery_kind", "reset_wait_lock_contention_exhausted"}});
    // The service's own message is replaced by one that tells the user how many waits were made.
    // Code 9 is kept.
    OneshotMeetingError e{Kind::ResetUploadFailed, "", "", 9,
                          fmt::format("Meeting summary upload reset is still locked by another connection for this "
                                      "session after {} bounded retries; the desktop pipeline will retry automatically.",
                                      reset_attempts)};
    co_return Preflight{Preflight::Kind::LockContentionExhausted, "", {}, e};
  }
}

// ---- encode and upload ----------------------------------------------------------------------

struct AttemptFailure {
  // Why one submit attempt failed, in the terms the submit loop uses to choose between waiting,
  // resuming, resetting and stopping.
  std::string message;
  bool unauthenticated = false;
  bool transport_layer = false;
  // True once the whole file was sent and the request stream closed before the error came back.
  // The loop may then submit again without the audio, where an earlier failure calls for a reset.
  bool after_end_of_stream = false;
  // 255 stands for a failure without a gRPC status, such as a missing token or an unreadable file.
  // It matches none of the codes the loop tests, so such a failure is not retried.
  int code = 255;
};

// Owns the temp file's descriptor and its path, and releases both on whichever way the upload
// function is left. It must not be copied, as each copy would close the same descriptor again.
struct RemoveOnExit {
  std::filesystem::path path;
  int fd = -1;
  ~RemoveOnExit() {
    if (fd >= 0) ::close(fd);
    remove_file_if_present(path);
  }
};

// Truncates to a whole percent, so 0.999 gives 99. Callers compare the result to publish a change
// once per percent instead of once per chunk.
uint32_t pct(double progress) { return static_cast<uint32_t>(progress * 100.0); }

// Takes audio commands until the end of the stream, writes them to a temp FLAC file, then submits
// that file until a job id comes back or the retry rules give up. The file is complete before the
// first submit, so each attempt can read it again without needing the commands.
asio::awaitable<std::expected<std::string, MeetingUploadFailure>> upload_oneshot_meeting_audio(
    const Run& r, AsyncReceiver<MeetingCommand>& commands) {
  namespace codec = voice_engine::codec;
  const MeetingContext& ctx = r.ctx();
  const std::string& sid = r.sid();
  // Failures made here carry no error code; the exhausted lock wait is the one case that sets it.
  auto fail = [](std::string m) { return std::unexpected(MeetingUploadFailure{std::move(m), std::nullopt}); };

  // Encode phase. The temp file is created exclusively, mode 0600, under a
  // sanitised session id (the temp directory is shared).
  auto temp = create_oneshot_temp_flac("meeting", sid);
  if (!temp) co_return fail(fmt::format("Failed to create temp FLAC {}: {}", "vantro-oneshot-meeting", temp.error().display()));
  // Declared before the writer so that it is destroyed after it: the writer is gone by the time
  // the file is removed.
  RemoveOnExit cleanup{temp->path, temp->fd};
  const std::string path = temp->path.string();
  // The writer gets a duplicate descriptor, separate from the one cleanup closes, so the two can
  // be released independently.
  const int wfd = ::dup(temp->fd);
  if (wfd < 0) co_return fail(fmt::format("Failed to create temp FLAC {}: {}", path, std::strerror(errno)));
  auto writer = codec::FlacStereoWriter::create(codec::output_file_from_fd(wfd));
  if (!writer) co_return fail(fmt::format("Failed to init FlacStereoWriter: {}", writer.error().display()));
  uint64_t sample_pairs = 0, chunks = 0;
  uint32_t last_pct = 0;
  // An expected count of 0 is treated as unknown. It would otherwise be the divisor of the
  // progress, and without a count the encode phase publishes no progress at all.
  const std::optional<uint64_t> expected =
      ctx.expected_chunk_count && *ctx.expected_chunk_count > 0 ? ctx.expected_chunk_count : std::nullopt;
  for (bool done = false; !done;) {
    std::optional<MeetingCommand> cmd = co_await commands.async_recv(asio::use_awaitable);
    // If the channel closes without an end command the recording may be cut short, so the upload
    // fails instead of submitting part of a meeting.
    if (!cmd) co_return fail("Meeting command channel closed before end_of_stream during oneshot encode");
    if (auto* a = std::get_if<MeetingAudioChunk>(&*cmd)) {
      std::vector<int16_t> mic = pcm_bytes_to_i16(a->microphone), sys = pcm_bytes_to_i16(a->system);
      // A chunk without audio on either side adds no samples and does not count towards the
      // progress.
      if (mic.empty() && sys.empty()) continue;
      // The shorter side is padded with silence: a chunk whose system side is
      // shorter (or missing, for a microphone-only meeting) keeps all its
      // microphone audio.
      const std::size_t n = std::max(mic.size(), sys.size());
      // With 480 microphone and 320 system samples, 160 zeros are appended to the system side, so
      // both channels stay aligned in time for the next chunk.
      mic.resize(n, 0);
      sys.resize(n, 0);
      if (auto st = (*writer)->write(mic, sys); !st)
        co_return fail(fmt::format("FlacStereoWriter::write_stereo failed: {}", st.error().display()));
      sample_pairs = n > UINT64_MAX - sample_pairs ? UINT64_MAX : sample_pairs + n;
      if (chunks < UINT64_MAX) ++chunks;
      if (expected) {
        // Encoding takes up the first 0.3 of the overall progress. With 200 chunks expected, the
        // 100th gives 0.15; chunks beyond the expected number leave it at 0.3.
        const double progress = 0.3 * std::min(1.0, double(chunks) / double(*expected));
        if (pct(progress) != last_pct) {
          last_pct = pct(progress);
          r.publish(MeetingStatePart{MeetingStreamStatus::Streaming, std::nullopt, std::nullopt, std::nullopt, progress});
        }
      }
    } else if (auto* e = std::get_if<MeetingEndOfStream>(&*cmd)) {
      // The acknowledgement is sent before the file is finalized or uploaded, so it confirms that
      // the audio was received, not that a transcript exists. The result of the send is ignored,
      // since the upload goes on whether or not someone still waits for it.
      if (e->reply) (void)e->reply->try_send(MeetingEndOfStreamAck{});
      done = true;
    }
  }
  if (auto st = (*writer)->finalize(); !st)
    KLOG_WARN(O, "FlacStereoWriter::finalize on drop failed", {{"session_id", sid}, {"error", st.error().display()}});
  // The writer is destroyed before the size is read, so that nothing it does on destruction can
  // change the file after total is taken.
  writer->reset();
  std::error_code ec;
  // This total is announced in the start message, scales the upload progress and serves as the
  // offset for resubmitting without audio, so the file must not change from here on.
  const uint64_t total = std::filesystem::file_size(temp->path, ec);
  if (ec) co_return fail(fmt::format("temp FLAC metadata failed: {}", ec.message()));
  // The sample count is checked as well because a FLAC file without audio can still have header
  // bytes and thus a size above zero.
  if (sample_pairs == 0 || total == 0) co_return fail("Encoded FLAC is empty (no audio chunks received)");
  KLOG_INFO(O, "Oneshot encode phase complete",
            {{"session_id", sid}, {"total_bytes", total}, {"sample_pairs", sample_pairs}, {"path", path}});
  // Fewer chunks than expected leave the progress below 30 percent; this lifts it to where the
  // upload phase starts.
  if (expected && last_pct != 30)
    r.publish(MeetingStatePart{MeetingStreamStatus::Streaming, std::nullopt, std::nullopt, std::nullopt, 0.3});

  // One submit attempt from `offset`.
  auto attempt = [&](uint64_t offset) -> asio::awaitable<std::expected<std::string, AttemptFailure>> {
    // The loop below passes 0 or total. An offset equal to total is valid and leaves no audio to
    // send, so only a larger one is refused.
    if (offset > total)
      co_return std::unexpected(AttemptFailure{
          fmt::format("Resume cursor {} exceeds local FLAC total_bytes {}; force_rerun may be needed", offset, total)});
    auto tok = co_await r.token("SubmitOneshotMeeting");
    if (!tok) co_return std::unexpected(AttemptFailure{"Invalid Ostrel token: " + tok.error()});
    using Req = v1::SubmitOneshotMeetingRequest;
    using CallOut = backend::CallResult<v1::SubmitOneshotMeetingResponse>;
    auto [tx, rx] = make_async_channel<Req>(submit_request_capacity());
    // The call runs as its own task (it owns its client) while this feeds it.
    auto run_call = [](backend::OstrelServiceClient c, AsyncReceiver<Req> requests,
                       std::string token) -> asio::awaitable<CallOut> {
      backend::RequestMetadata md = detail::token_metadata(token);
      co_return co_await c.submit_oneshot_meeting(std::move(requests), std::move(md));
    };
    backend::OstrelServiceClient submit_client = r.client();
    std::string submit_token = *tok;
    // The call has to be running before messages are sent, because it is the reader of this
    // bounded channel. The client, receiver and token are moved into it, so the task does not
    // depend on those locals.
    SpawnedCall<CallOut> call(co_await asio::this_coro::executor,
                              run_call(std::move(submit_client), std::move(rx), std::move(submit_token)));
    // A send failed because the call has ended: its end completes the text.
    auto join = [&](const char* prefix) -> asio::awaitable<AttemptFailure> {
      // The sender is dropped before the wait, so a call that still expects requests sees their
      // end and can finish.
      tx.reset();
      std::optional<CallOut> end = co_await call.wait();
      AttemptFailure f;
      if (!end) {
        f.message = fmt::format("{}; SubmitOneshotMeeting join error: task ended without a result", prefix);
      } else if (!*end) {
        const grpc::Status& st = end->error();
        f.message = fmt::format("{}; SubmitOneshotMeeting status: {}", prefix, status_text(st));
        // The status decides the next step, so it is copied out of the ended call.
        // after_end_of_stream stays false, because the file had not been sent in full.
        f.code = code_of(st);
        f.unauthenticated = f.code == 16;
        f.transport_layer = transport_error(st);
      } else {
        f.message = fmt::format("{}; SubmitOneshotMeeting finished unexpectedly", prefix);
      }
      co_return f;
    };
    // The start message has to be the first in the stream: it names the session and the total size
    // the chunks belong to.
    Req start;
    *start.mutable_start() =
        backend::oneshot_meeting_start(sid, ctx.app_user_id, ctx.config, ctx.otel_carrier, ctx.force_rerun, total);
    if (!co_await async_send(tx, std::move(start)))
      co_return std::unexpected(co_await join("Failed to send oneshot start: channel closed"));
    // Encoding ends at 30 percent, so the first update here comes at 31.
    uint32_t last = 30;
    auto make_chunk = [&](std::string bytes, uint64_t at) {
      Req piece;
      // The end is computed before the bytes are moved into the message, since the size of a
      // moved-from string cannot be relied on.
      const uint64_t end_at = at + bytes.size();
      piece.mutable_flac_chunk()->set_data(std::move(bytes));
      piece.mutable_flac_chunk()->set_offset(at);
      // Uploading fills the range from 0.3 to 1.0: with half of the file queued the progress is
      // about 0.65. It follows the chunks as they are made, not a confirmation by the service.
      const double progress = 0.3 + 0.7 * std::min(1.0, double(end_at) / double(total));
      if (pct(progress) != last) {
        last = pct(progress);
        r.publish(MeetingStatePart{MeetingStreamStatus::Streaming, std::nullopt, std::nullopt, std::nullopt, progress});
      }
      return piece;
    };
    const ChunkUploadEnd sent = co_await send_file_chunks<Req>(temp->path, offset, total, tx, make_chunk, "temp FLAC");
    if (sent.kind == ChunkUploadEnd::Kind::ReadFailed) {
      // Never close the request stream here: a closed stream tells the
      // service the upload is complete.
      call.cancel();
      co_return std::unexpected(AttemptFailure{sent.error});
    }
    if (sent.kind == ChunkUploadEnd::Kind::SendFailed)
      co_return std::unexpected(co_await join("Failed to send oneshot flac_chunk: channel closed"));
    // Dropping the sender closes the request stream, which is how the service learns that the
    // upload is complete. It may happen only after all chunks have been sent.
    tx.reset();
    r.publish(MeetingStatePart{MeetingStreamStatus::Waiting});
    std::optional<CallOut> end = co_await call.wait();
    if (!end) co_return std::unexpected(AttemptFailure{"Oneshot meeting submit task failed: task ended without a result"});
    if (!*end) {
      const grpc::Status& st = end->error();
      AttemptFailure f{"SubmitOneshotMeeting failed: " + status_text(st)};
      f.code = code_of(st);
      f.unauthenticated = f.code == 16;
      f.transport_layer = transport_error(st);
      // From here on the failure came after a complete upload, so the audio may already be stored
      // and need not be sent again.
      f.after_end_of_stream = true;
      co_return std::unexpected(f);
    }
    // Without an id there is no job to poll. The failure keeps code 255 and is therefore not
    // retried.
    if ((*end)->message.job_id().empty()) co_return std::unexpected(AttemptFailure{"SubmitOneshotMeeting returned empty job_id"});
    co_return (*end)->message.job_id();
  };

  // Submit phase.
  enum class Terminal { TransientBudgetExhausted, NonRetryable, LockContentionExhausted };
  // attempts counts all submits. transient_retries is one budget for failed submits and failed
  // resets alike, while lock waits have their own limits in lock and are counted in lock_retries
  // for the logs and the final message.
  uint32_t attempts = 0, transient_retries = 0, lock_retries = 0, k_transient = 0;
  LockWait lock;
  uint64_t offset = 0;
  bool retried = false;
  const auto& pol = r.cfg.submit;
  auto retry_log = [&](const AttemptFailure& f, uint32_t n, std::optional<uint64_t> delay, const char* message,
                       const char* kind) {
    std::vector<kavlo::log::Field> fields{{"session_id", sid}, {"transport_error_code", f.code},
                                          {"transport_layer", f.transport_layer}, {"attempt", n}};
    if (delay) fields.emplace_back("delay_ms", *delay);
    if (f.code != 9) fields.emplace_back("error", f.message);
    fields.emplace_back("recovery_kind", kind);
    KLOG_WARN(O, message, fields);
  };
  for (;;) {
    if (attempts < UINT32_MAX) ++attempts;
    auto res = co_await attempt(offset);
    if (res) {
      if (retried) KLOG_INFO(O, "SubmitOneshotMeeting upload recovered after transient retry", {{"session_id", sid}, {"attempts", attempts}});
      co_return std::move(*res);
    }
    AttemptFailure f = std::move(res.error());
    std::optional<Terminal> stop;
    std::string message = f.message;
    // FAILED_PRECONDITION before the end of the stream means that the lock is held. After the end
    // it is read that way only without force_rerun; with force_rerun it falls through to the last
    // branch and is not retried.
    const bool lock_held = f.code == 9 && (!f.after_end_of_stream || !ctx.force_rerun);
    if (lock_held) {
      // Not through a braced temporary Run: GCC 12 destroys the members of an
      // aggregate temporary twice when its full-expression holds a co_await,
      // which released the shared channel once too often.
      const Observation o = co_await r.probe_upload_progress();
      if (auto delay = next_lock_contention_backoff(o, lock, r.cfg)) {
        ++lock_retries;
        retried = true;
        if (f.after_end_of_stream)
          retry_log(f, lock_retries, *delay,
                    "SubmitOneshotMeeting response ack lost after EOS; re-submitting the same session (idempotent) "
                    "without re-uploading",
                    "resume_resubmit");
        else
          retry_log(f, lock_retries, *delay,
                    "SubmitOneshotMeeting upload lock held by another connection; backing off and re-submitting the "
                    "same session without resetting",
                    "wait_retry_lock_contention");
        co_await r.sleep(*delay);
        // After a complete upload the next submit starts at total and so repeats no audio.
        // Otherwise the offset stays as it was for the attempt that met the lock.
        if (f.after_end_of_stream) offset = total;
        continue;
      }
      retry_log(f, lock_retries, std::nullopt,
                "SubmitOneshotMeeting upload-lock-contention budget exhausted; giving up on this attempt, no further "
                "retry",
                "wait_retry_lock_contention_exhausted");
      stop = Terminal::LockContentionExhausted;
      message = fmt::format(
          "Meeting summary upload is still locked by another connection for this session after {} bounded retries; "
          "the desktop pipeline will retry automatically.",
          lock_retries);
    } else if (f.after_end_of_stream && !ctx.force_rerun) {
      // INVALID_ARGUMENT (3), NOT_FOUND (5), PERMISSION_DENIED (7), RESOURCE_EXHAUSTED (8) and a
      // refused token end the upload. Other codes are retried here, even INTERNAL (13), which is
      // not retried when it arrives in the middle of the upload.
      if (f.unauthenticated || f.code == 3 || f.code == 5 || f.code == 7 || f.code == 8) {
        stop = Terminal::NonRetryable;
      } else if (transient_retries < pol.max_retries) {
        ++transient_retries;
        retried = true;
        const uint64_t delay = next_backoff_delay(pol.backoff_ms, pol.backoff_max_ms, k_transient);
        retry_log(f, transient_retries, delay,
                  "SubmitOneshotMeeting response ack lost after EOS; re-submitting the same session (idempotent) "
                  "without re-uploading",
                  "resume_resubmit");
        co_await r.sleep(delay);
        // The file was already sent in full, so the same session is submitted again with nothing
        // left to upload.
        offset = total;
        continue;
      } else {
        stop = Terminal::TransientBudgetExhausted;
      }
    } else if (f.unauthenticated) {
      // A refused token is not retried in this loop; a refresh is requested further down, once the
      // upload has stopped.
      stop = Terminal::NonRetryable;
    } else if (f.transport_layer || f.code == 14 || f.code == 4) {
      // Besides failures in mid-upload, transient ones after the end of the stream come here when
      // force_rerun is set. Those runs send the whole file again instead of resuming at total.
      if (transient_retries >= pol.max_retries) {
        stop = Terminal::TransientBudgetExhausted;
      } else {
        ++transient_retries;
        retried = true;
        uint64_t delay = next_backoff_delay(pol.backoff_ms, pol.backoff_max_ms, k_transient);
        retry_log(f, transient_retries, delay, "SubmitOneshotMeeting upload hit a transient transport failure; resetting and retrying",
                  "reset_reupload");
        // The reset must succeed before the file is sent again from byte 0. Its own transient
        // failures use the same budget: with max_retries of 3, one failed submit and two failed
        // resets use it up, and another failed reset ends the upload.
        for (;;) {
          auto reset = co_await r.reset_upload();
          if (reset) break;
          const auto& e = reset.error();
          if ((e.transport_layer || e.code == 14 || e.code == 4) && transient_retries < pol.max_retries) {
            ++transient_retries;
            delay = next_backoff_delay(pol.backoff_ms, pol.backoff_max_ms, k_transient);
            KLOG_WARN(O, "ResetOneshotMeetingUpload before retry hit a transient transport failure; retrying reset",
                      {{"session_id", sid}, {"transport_error_code", e.code}, {"transport_layer", e.transport_layer},
                       {"attempt", transient_retries}, {"delay_ms", delay}, {"error", e.display()}});
            co_await r.sleep(delay);
            continue;
          }
          stop = (e.transport_layer || e.code == 14 || e.code == 4) ? Terminal::TransientBudgetExhausted
                                                                     : Terminal::NonRetryable;
          // Both texts are kept, because the failed submit is the reason a reset was tried at all.
          message = fmt::format("{}; reset before retry failed: {}", f.message, e.display());
          break;
        }
        if (!stop) {
          // This wait uses the latest delay, which is a newer one if the reset itself had to be
          // retried.
          co_await r.sleep(delay);
          offset = 0;
          continue;
        }
      }
    } else {
      stop = Terminal::NonRetryable;
    }
    // Stopped.
    if (f.unauthenticated) r.refresh("SubmitOneshotMeeting: " + message);
    // The names are indexed by the value of Terminal, so their order must follow the enum. stop is
    // set on each path that leads here, which makes the dereference below valid.
    static constexpr const char* kNames[] = {"TransientBudgetExhausted", "NonRetryable", "LockContentionExhausted"};
    std::optional<std::string> code;
    // Only an exhausted lock wait gets a machine-readable code, which sets it apart from failures
    // that have just a text.
    if (stop == Terminal::LockContentionExhausted) code = kLockContentionExhaustedCode;
    KLOG_ERROR(O, "SubmitOneshotMeeting upload failed after bounded transient retry",
               {{"session_id", sid}, {"transport_error_code", f.code}, {"transport_layer", f.transport_layer},
                {"terminal_reason", fmt::format("Some({})", kNames[int(*stop)])}, {"error_code", code.value_or("")},
                {"attempts", attempts}, {"retried", retried}, {"error", message}});
    co_return std::unexpected(MeetingUploadFailure{message, code});
  }
}

// ---- job polling ------------------------------------------------------------------------------

struct PollFailure {
  // The status and progress stay at their defaults when polling itself failed, for example on a
  // time-out, and no verdict on the job was reached.
  std::string text;
  MeetingJobStatus job_status = MeetingJobStatus::Unspecified;
  std::optional<double> progress;
};
struct JobDone {
  v1::StreamState state;
  int32_t completion = 1;
  std::optional<double> progress;
};

using JobEnd = std::expected<JobDone, PollFailure>;

// One token serves all re-reads within a cycle. The request is copied on each read because the
// client call may consume what it is given.
struct JobPollRead {
  const Run* run;
  v1::GetOneshotMeetingJobRequest req;
  std::string token;
  asio::awaitable<std::expected<v1::GetOneshotMeetingJobResponse, grpc::Status>> operator()() {
    auto reader = run->client();
    v1::GetOneshotMeetingJobRequest copy = req;
    backend::RequestMetadata md = detail::token_metadata(token);
    auto res = co_await reader.get_oneshot_meeting_job(std::move(copy), std::move(md));
    if (!res) co_return std::unexpected(res.error());
    co_return std::move(res->message);
  }
};

// Confirm-read: reading the job is idempotent, so transport failures re-read it.
struct ConfirmReadLog {
  const Run* run;
  void operator()(const TransientRead& t) const {
    std::vector<kavlo::log::Field> f{{"session_id", run->sid()}, {"transport_error_code", code_of(t.status)},
                                     {"transport_layer", transport_error(t.status)}, {"attempt", t.attempt}};
    if (t.delay) f.emplace_back("delay_ms", static_cast<uint64_t>(t.delay->count()));
    f.emplace_back("error", status_text(t.status));
    f.emplace_back("recovery_kind", "confirm_read_transient_retry");
    KLOG_WARN(O,
              "GetOneshotMeetingJob (poll) confirm-read hit a transient transport failure; re-reading the idempotent "
              "job status",
              f);
  }
};

// One poll cycle: the token (anew each time), the read with its confirm-read
// retries, the job's state published and judged. A job that ended badly is a
// value too, so that its status and progress reach the session.
struct MeetingJobPollCycle {
  const Run* run;
  std::string job_id;
  using Step = JobPollStep<JobEnd>;
  asio::awaitable<Step> operator()() {
    // Without a token the poll ends, in contrast to a refused token, which is refreshed further
    // down.
    auto tok = co_await run->token("GetOneshotMeetingJob (poll)");
    if (!tok) co_return Step::fail("Invalid Ostrel token: " + tok.error());
    v1::GetOneshotMeetingJobRequest req;
    req.set_job_id(job_id);
    JobPollRead read{run, req, *tok};
    // UNAUTHENTICATED is handed back instead of being handled in the retry loop, because the
    // loop's reader would go on using the same refused token.
    ReturnOnUnauthenticated unauthenticated;
    ConfirmReadLog log{run};
    std::string op = "GetOneshotMeetingJob (poll)";
    ReadRecoverySettings settings = read_recovery(run->cfg.confirm_read, transient_or_transport);
    auto res = co_await retry_idempotent_read<v1::GetOneshotMeetingJobResponse>(
        op, job_id, settings, *run->a.clock, std::move(read), std::move(unauthenticated), std::move(log));
    if (!res) {
      if (code_of(res.error()) == 16) {
        // A refused token does not end the poll: after the refresh request the next cycle fetches
        // its token anew.
        run->refresh(fmt::format("GetOneshotMeetingJob (poll): {}", status_text(res.error())));
        co_return Step::keep_polling();
      }
      co_return Step::fail("GetOneshotMeetingJob failed: " + status_text(res.error()));
    }
    const auto& job = *res;
    const auto progress = job_progress(job);
    const int32_t status = backend_job_status(job.status());
    // The state is published before it is judged, with the stream status Waiting even for a
    // finished job. The final stream status is published by the worker after the poll returns.
    MeetingStatePart w{MeetingStreamStatus::Waiting};
    if (job.has_error_message()) w.error = job.error_message();
    w.meeting_job_progress = progress;
    w.meeting_job_status = front_job_status(status);
    run->publish(std::move(w));
    // (No conditional expressions with class temporaries here: GCC 12
    // destroys such temporaries twice inside coroutines.)
    if (status == 3) {
      if (!job.has_state()) {
        // Success without a state leaves no transcript to show, so it is reported as Failed. It
        // goes through Step::done because a Step::fail carries just a text and would lose the job
        // status and progress.
        JobEnd missing(std::unexpect, "Oneshot meeting job succeeded but missing state", MeetingJobStatus::Failed,
                       progress);
        co_return Step::done(std::move(missing));
      }
      JobEnd done(JobDone{job.state(), completion_of(job), progress});
      co_return Step::done(std::move(done));
    }
    if (status == 4) {
      std::string message = "Oneshot meeting job failed";
      if (job.has_error_message()) message = job.error_message();
      JobEnd failed(std::unexpect, std::move(message), MeetingJobStatus::Failed, progress);
      co_return Step::done(std::move(failed));
    }
    if (status == 5) {
      JobEnd canceled(std::unexpect, "Oneshot meeting job canceled", MeetingJobStatus::Canceled, progress);
      co_return Step::done(std::move(canceled));
    }
    // Statuses 0, 1 and 2 keep the poll going, and 0 includes values this code does not know.
    co_return Step::keep_polling();
  }
};

asio::awaitable<JobEnd> poll_oneshot_meeting_job(const Run& r, const std::string& job_id) {
  // Waits capped as the worker's sleeps are; the time-out at 100 years.
  constexpr uint64_t kMaxWaitMs = 1ull << 40;
  JobPollSettings settings;
  settings.interval = std::chrono::milliseconds(std::min(r.cfg.offline_poll_interval_ms, kMaxWaitMs));
  settings.max_interval = std::chrono::milliseconds(std::min(r.cfg.offline_poll_max_interval_ms, kMaxWaitMs));
  // 100 years are 3,153,600,000 seconds, which still fits a signed 64-bit count of nanoseconds, so
  // converting the time-out to a finer unit does not overflow.
  settings.timeout = std::chrono::seconds(std::min<uint64_t>(r.cfg.offline_poll_timeout_s, 100ull * 365 * 86400));
  // The text shows the configured time-out, not the capped one.
  std::string timed_out =
      fmt::format("Oneshot meeting job poll timed out after {}", poll_timeout_text(r.cfg.offline_poll_timeout_s));
  MeetingJobPollCycle cycle{&r, job_id};
  auto end = co_await poll_backend_job<JobEnd>(settings, *r.a.clock, std::move(timed_out), std::move(cycle));
  // There are two layers of result: a failure of the outer one is the poll's own and has only a
  // text, while the inner JobEnd holds the verdict on the job and is passed on as it is.
  if (!end) co_return std::unexpected(PollFailure{std::move(end.error())});
  co_return std::move(*end);
}

MeetingStreamStatus complete_oneshot_meeting(const Run& r, MeetingStreamState& st, const v1::StreamState& final_state,
                                             std::optional<double> progress, int32_t completion) {
  // The final state has to be applied first, since the transcript published below is read back
  // from st.
  apply_meeting_init(st, final_state);
  MeetingStreamStatus status = MeetingStreamStatus::Completed;
  if (completion == 2) {
    KLOG_WARN(W, "Oneshot meeting job succeeded but server flagged the transcript incomplete", {{"session_id", r.sid()}});
    status = MeetingStreamStatus::Incomplete;
  }
  MeetingStatePart p{status, st.transcript_state()};
  // A job that reported no progress is shown as complete; a reported value is published unchanged.
  p.meeting_job_progress = progress.value_or(1.0);
  p.meeting_job_status = MeetingJobStatus::Succeeded;
  r.publish(std::move(p));
  return status;
}

// Publishes the error and returns the matching status, so a caller can end the worker in one
// statement. Job status and progress stay unset unless given.
MeetingStreamStatus publish_error(const Run& r, std::string text, std::optional<std::string> code = std::nullopt,
                                  std::optional<MeetingJobStatus> job = std::nullopt,
                                  std::optional<double> progress = std::nullopt) {
  MeetingStatePart p{MeetingStreamStatus::Error};
  p.error = std::move(text);
  p.error_code = std::move(code);
  p.meeting_job_status = job;
  p.meeting_job_progress = progress;
  r.publish(std::move(p));
  return MeetingStreamStatus::Error;
}

}  // namespace

#ifdef KAVLO_TEST_HOOKS
void set_submit_request_capacity_for_tests(std::size_t capacity) {
  // Zero restores the default of 256, so a test can undo its setting.
  g_submit_request_capacity.store(capacity ? capacity : kRequestCapacity);
}
#endif

std::size_t oneshot_bridge_capacity(std::optional<uint64_t> expected_chunks) {
  // The room is the expected number of chunks plus 8, kept between 1024 and 65536: 100 chunks give
  // 1024, 5000 give 5008 and 100000 give 65536. An unknown count, or one so large that adding 8
  // would wrap, gives 1024.
  if (!expected_chunks || *expected_chunks > UINT64_MAX - 8) return 1024;
  return static_cast<std::size_t>(std::clamp<uint64_t>(*expected_chunks + 8, 1024, 65536));
}

// Runs one meeting from start to end: start the command bridge, connect, adopt an existing job or
// upload the audio, poll the job and publish the result. The returned status is the same one that
// was published last.
asio::awaitable<MeetingStreamStatus> run_oneshot_meeting_worker(MeetingGrpcWorkerArgs& args,
                                                                const MeetingGrpcConfig& cfg) {
  const MeetingContext& ctx = args.context;
  const std::string& sid = ctx.session_id;
  MeetingStreamState state = MeetingStreamState::create();
  const std::size_t capacity = oneshot_bridge_capacity(ctx.expected_chunk_count);
  auto [cmd_tx, cmd_rx] = make_async_channel<MeetingCommand>(capacity);
  try {
    // A plain thread moves the commands into the async channel, so the coroutine can await them.
    // args.commands is moved from here, so cmd_rx is the way to read commands afterwards.
    std::thread(forward_to_async_channel<MeetingCommand>, std::move(args.commands), std::move(cmd_tx)).detach();
  } catch (const std::system_error& e) {
    // The std::thread constructor throws when no thread can be started. No connection exists yet,
    // so this Run has no channel and may only publish.
    Run r{args, cfg, nullptr};
    co_return publish_error(r, fmt::format("Failed to start the meeting command bridge: {}", e.what()));
  }

  uint32_t attempt = 0, k = 0;
  std::optional<std::string> last_error;
  backend::ChannelPtr channel;
  for (;;) {
    // The stop flag is looked at before each connection attempt, and the last connection error is
    // added to the text when there is one.
    if (args.stop && args.stop->load()) {
      const Run stopped{args, cfg, nullptr};
      co_return publish_error(stopped, last_error ? fmt::format("{}: {}", kWorkerStoppedText, *last_error)
                                                  : std::string(kWorkerStoppedText));
    }
    if (attempt < UINT32_MAX) ++attempt;
    KLOG_INFO(W, "Meeting gRPC: offline connection attempt",
              {{"session_id", sid}, {"attempt", attempt}, {"bridge_capacity", capacity}});
    publish_meeting_state_update(args.registry, sid, ctx.generation,
                                 MeetingStatePart{MeetingStreamStatus::Connecting, std::nullopt, last_error});
    auto client = co_await backend::connect_meeting_grpc_client(
        sid, ctx.grpc_url, std::chrono::milliseconds(std::min<uint64_t>(cfg.connect_timeout_s, 86400) * 1000),
        std::chrono::milliseconds(cfg.keepalive_interval_ms), std::chrono::milliseconds(cfg.keepalive_timeout_ms),
        ctx.tls_root_mode);
    if (client) {
      // Only the channel is kept; Run builds its clients from it.
      channel = client->channel();
      break;
    }
    last_error = client.error().display();
    publish_meeting_state_update(args.registry, sid, ctx.generation,
                                 MeetingStatePart{MeetingStreamStatus::Connecting, std::nullopt, last_error});
    // The number of attempts is not limited: the loop ends with a connection or with the stop
    // flag.
    const uint64_t delay = next_backoff_delay(cfg.reconnect_backoff_ms, cfg.reconnect_backoff_max_ms, k);
    KLOG_WARN(W, "Meeting gRPC: offline connect failed, backing off",
              {{"session_id", sid}, {"attempt", attempt}, {"reason", *last_error}, {"delay_ms", delay}});
    co_await args.clock->sleep(std::chrono::milliseconds(delay));
  }
  const Run r{args, cfg, channel};

  std::optional<std::string> job_id;
  // A forced rerun skips the preflight, because that would adopt an existing job instead of making
  // a new one.
  if (ctx.force_rerun) {
    KLOG_INFO(W, "force_rerun: skipping oneshot preflight; SubmitOneshotMeeting will start from byte_offset=0",
              {{"session_id", sid}});
  } else {
    Preflight pf = co_await preflight_oneshot_meeting(r);
    if (pf.kind == Preflight::Kind::Failed) {
      KLOG_ERROR(W, "oneshot meeting preflight failed", {{"session_id", sid}, {"error", pf.error.display()}});
      co_return publish_error(r, pf.error.display());
    }
    if (pf.kind == Preflight::Kind::LockContentionExhausted) {
      KLOG_ERROR(W, "oneshot meeting preflight failed",
                 {{"session_id", sid}, {"error", pf.error.display()}, {"error_code", kLockContentionExhaustedCode}});
      co_return publish_error(r, pf.error.display(), kLockContentionExhaustedCode);
    }
    if (pf.kind == Preflight::Kind::ExistingJob) {
      auto job = co_await r.read_existing_job(pf.job_id);
      // job_id stays empty in this case, so the upload below runs as if no job had been found.
      if (!job && std::holds_alternative<JobNotFound>(job.error())) {
        KLOG_WARN(W, "Oneshot upload state referenced a missing job; falling back to SubmitOneshotMeeting",
                  {{"session_id", sid}, {"job_id", pf.job_id}});
      } else if (!job) {
        const auto& e = std::get<OneshotMeetingError>(job.error());
        KLOG_ERROR(W, "GetOneshotMeetingJob preflight failed for upload-state job",
                   {{"session_id", sid}, {"job_id", pf.job_id}, {"error", e.display()}});
        // The job could not be read, so the status shown is the one the upload state reported for
        // it.
        co_return publish_error(r, e.display(), std::nullopt, front_job_status(pf.state.job_status));
      } else {
        const auto progress = job_progress(*job);
        const int32_t status = backend_job_status(job->status());
        MeetingStatePart w{MeetingStreamStatus::Waiting};
        if (job->has_error_message()) w.error = job->error_message();
        w.meeting_job_progress = progress;
        w.meeting_job_status = front_job_status(status);
        r.publish(std::move(w));
        // A job that has already succeeded completes the meeting here, with neither an upload nor
        // a poll.
        if (status == 3) {
          if (job->has_state()) co_return complete_oneshot_meeting(r, state, job->state(), progress, completion_of(*job));
          co_return publish_error(r, "Oneshot meeting job succeeded but missing state", std::nullopt,
                                  MeetingJobStatus::Failed, progress);
        }
        // The upload state listed the job as active or succeeded, but it can have failed or been
        // canceled by the time it is read. That ends the worker; no new upload is started.
        if (status == 4)
          co_return publish_error(r,
                                  job->has_error_message() ? job->error_message()
                                                           : fmt::format("Oneshot meeting job {} failed", pf.job_id),
                                  std::nullopt, MeetingJobStatus::Failed, progress);
        if (status == 5)
          co_return publish_error(r, fmt::format("Oneshot meeting job {} canceled", pf.job_id), std::nullopt,
                                  MeetingJobStatus::Canceled, progress);
        // The job is still under way, so the upload is skipped and the poll below takes over with
        // this id.
        job_id = pf.job_id;
      }
    }
  }
  if (!job_id) {
    auto uploaded = co_await upload_oneshot_meeting_audio(r, cmd_rx);
    if (!uploaded) {
      KLOG_ERROR(W, "SubmitOneshotMeeting failed", {{"session_id", sid}, {"error", uploaded.error().message}});
      co_return publish_error(r, uploaded.error().message, uploaded.error().error_code);
    }
    job_id = *uploaded;
  }
  auto done = co_await poll_oneshot_meeting_job(r, *job_id);
  // The job's status and progress go into the error update, so the session shows how far the job
  // came as well as why it ended.
  if (!done) co_return publish_error(r, done.error().text, std::nullopt, done.error().job_status, done.error().progress);
  co_return complete_oneshot_meeting(r, state, done->state, done->progress, done->completion);
}

}  // namespace vantro::session_runtime::meeting_grpc
