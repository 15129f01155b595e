// The oneshot route of a backend dictation: encode, preflight, upload from
// the resume offset, submit, fast path or job polling, submit recovery.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include <asio/this_coro.hpp>

#include "vantro/session_runtime/async_runtime/app_runtime.hpp"
#include <fmt/format.h>

#include "kavlo/base/log.hpp"
#include "kavlo/base/utf8.hpp"
#include "vantro/session_runtime/backend/auth_token.hpp"
#include "vantro/session_runtime/backend/messages.hpp"
#include "vantro/session_runtime/backend/shared_client.hpp"
#include "vantro/session_runtime/backend_recovery/backoff.hpp"
#include "vantro/session_runtime/backend_recovery/chunked_upload.hpp"
#include "vantro/session_runtime/backend_recovery/diagnostics.hpp"
#include "vantro/session_runtime/dictation_grpc/oneshot_worker.hpp"
#include "vantro/session_runtime/dictation_grpc/state_records.hpp"
#include "vantro/session_runtime/oneshot_temp/oneshot_temp.hpp"
#include "vantro/voice_engine/codec/flac_writer.hpp"
#include "vantro/voice_engine/codec/output_file.hpp"
#include "vantro/voice_engine/codec/preflight.hpp"

namespace vantro::session_runtime {

namespace v1 = ::vantro::ostrel::v1;
namespace codec = voice_engine::codec;
using backend::OstrelServiceClient;

namespace {

// Fallback reason for connect_phase when the last connect error has no text. The escaped bytes are
// an em dash in UTF-8.
constexpr const char* kConnectTimeoutText =
    "Failed to connect Ostrel gRPC: connection timed out (endpoint unreachable \xE2\x80\x94 check network, VPN, "
    "proxy, or DNS)";

// Deletes the temp file when the phase that owns it ends, also when the
// task is dropped.
struct TempFileGuard {
  // An empty path makes the destructor do nothing.
  std::filesystem::path path;
  // Set when the file must outlive this scope: by the encoder when it hands the file to its
  // caller, and by the upload when a failed attempt leaves its bytes for a later one to compare
  // with.
  bool keep = false;
  ~TempFileGuard() {
    if (!keep && !path.empty()) remove_file_if_present(path);
  }
};

std::string trimmed(const std::string& s) { return std::string(kavlo::trim_unicode_space(s)); }

}  // namespace

// Best effort, with errors going to ec instead of being thrown, because TempFileGuard calls this
// from its destructor. symlink_status looks at a link itself, so a dangling link is still removed.
// A path whose status cannot be read is left alone.
void remove_file_if_present(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found || ec) return;
  std::filesystem::remove(path, ec);
}

// Shows the length in seconds with one decimal: 754321 ms reads as 754.3s.
std::string recording_too_long_text(uint64_t audio_duration_ms) {
  return fmt::format("Recording is {:.1f}s, which exceeds the Cloud Dictation maximum; use Meeting for longer content",
                     static_cast<double>(audio_duration_ms) / 1000.0);
}

// Drains the command queue into a FLAC temp file until the end of the stream. The outcome is a
// string for an error, OneshotNoAudio for a stream without samples, or EncodedFlac for a file that
// the caller then owns. A return before guard.keep is set deletes the file.
asio::awaitable<OneshotEncodeOutcome> encode_oneshot_dictation_flac(std::string session_id,
                                                                    AsyncReceiver<DictationCommand>& commands) {
  auto temp = create_oneshot_temp_flac("dictation", session_id);
  if (!temp) co_return fmt::format("Failed to create temp FLAC: {}", temp.error().display());
  // Declared before the writer so that, on an early return, the writer is destroyed first and its
  // descriptor is closed before the file is removed.
  TempFileGuard guard{temp->path};
  auto writer = codec::FlacChannelWriter::create(codec::output_file_from_fd(temp->fd));
  if (!writer) co_return fmt::format("Failed to init FlacChannelWriter: {}", writer.error().display());
  uint64_t expected = 0, total_samples = 0;
  for (;;) {
    std::optional<DictationCommand> cmd = co_await commands.async_recv(asio::use_awaitable);
    // A queue that closes without an end of stream is an error and not a short recording, because
    // the tail of the audio may be missing.
    if (!cmd) co_return std::string("Dictation command channel closed before end_of_stream during oneshot encode");
    if (auto* eos = std::get_if<DictationEndOfStream>(&*cmd)) {
      // The ack is dropped before the file is finalized, so its release says nothing about whether
      // the encode succeeded.
      eos->ack.reset();
      break;
    }
    auto& chunk = std::get<DictationAudioChunk>(*cmd);
    // Chunks must be numbered from 0 without gaps and hold whole 16-bit samples. After chunks 0
    // and 1, a chunk 3 or a second chunk 1 ends the encode, so audio from both sides of a gap is
    // not joined as if nothing were missing.
    if (chunk.sequence_id != expected || chunk.pcm.size() % 2 != 0) co_return std::string(kDroppedAudioText);
    expected = chunk.sequence_id + 1;
    // An empty chunk writes nothing but has already advanced the expected number, so the chunk
    // after it must still follow in sequence.
    if (chunk.pcm.empty()) continue;
    auto samples = pcm_bytes_to_i16(chunk.pcm);
    if (auto st = (*writer)->write_samples(samples); !st)
      co_return fmt::format("FlacChannelWriter::write_samples failed: {}", st.error().display());
    // Saturates on overflow: a wrapped unsigned sum is smaller than the old total, and in that
    // case the total becomes UINT64_MAX.
    total_samples = total_samples + samples.size() < total_samples ? UINT64_MAX : total_samples + samples.size();
  }
  // Reached when the stream ends at once or held only empty chunks. The file is not finalized,
  // since the guard deletes it on return.
  if (total_samples == 0) {
    writer->reset();
    KLOG_INFO(kDictationGrpcTarget,
              "Oneshot dictation encode drained EndOfStream with zero audio samples; treating as empty result",
              {{"session_id", session_id}});
    co_return OneshotNoAudio{};
  }
  // Finalizing has to come before the size is read: that size is announced to the service as the
  // total and also bounds the chunks that are sent.
  if (auto st = (*writer)->finalize(); !st)
    co_return fmt::format("FlacChannelWriter::finalize failed: {}", st.error().display());
  writer->reset();  // closes the descriptor
  std::error_code ec;
  const auto size = std::filesystem::file_size(temp->path, ec);
  if (ec) co_return fmt::format("temp FLAC metadata failed: {}", ec.message());
  if (size == 0) co_return std::string("Encoded FLAC is empty (no audio chunks received)");
  // Checks the finished file locally before any of it is uploaded; the checker's own text becomes
  // the error.
  if (auto ok = codec::preflight_encoded_flac(temp->path, size); !ok) co_return ok.error();
  KLOG_INFO(kDictationGrpcTarget, "Oneshot dictation encode phase complete",
            {{"session_id", session_id}, {"total_bytes", static_cast<uint64_t>(size)}, {"path", temp->path.string()}});
  // Released only after the last check that can fail. encode_and_upload_oneshot_dictation then
  // puts a guard of its own on the same path.
  guard.keep = true;
  co_return EncodedFlac{temp->path, static_cast<uint64_t>(size), total_samples};
}

// ---- upload state -------------------------------------------------------------

namespace {

// The functors below stand in for lambdas: GCC 12 miscompiles lambdas
// defined inside coroutines.
struct UploadStateRead {
  // Borrowed, so the context has to stay alive until the retries around this read have ended.
  const DictationSessionContext* ctx;
  OstrelServiceClient client;
  // Builds the token and the request anew on each call, so a retry after a refresh sends the new
  // token. A token that cannot be built is reported as FAILED_PRECONDITION and not as
  // UNAUTHENTICATED, which keeps it apart from a rejection that leads to a refresh.
  asio::awaitable<std::expected<v1::GetOneshotDictationUploadStateResponse, grpc::Status>> operator()() {
    auto token = build_dictation_request_auth(*ctx);
    if (!token)
      co_return std::unexpected(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                                             fmt::format("Invalid Ostrel token: {}", token.error().display())));
    v1::GetOneshotDictationUploadStateRequest req;
    req.set_session_id(ctx->session_id);
    backend::RequestMetadata md{{std::string("token"), *token}};
    auto r = co_await client.get_oneshot_dictation_upload_state(req, std::move(md));
    if (!r) co_return std::unexpected(r.error());
    co_return std::move(r->message);
  }
};

// The first Unauthenticated of a read asks for a new token and waits up to
// 20 s for it; a second one is returned.
struct RefreshOnceAndWait {
  const DictationSessionContext* ctx;
  // Belongs to one read with all its retries; get_oneshot_dictation_upload_state makes a new
  // object each time, so a later read may refresh again.
  bool refreshed = false;
  asio::awaitable<UnauthenticatedAction> operator()() {
    if (refreshed) co_return UnauthenticatedAction::Return;
    refreshed = true;
    // Taken before the refresh is requested, so that even an immediate replacement shows up as a
    // change in the loop below.
    auto old = resolve_dictation_auth_token(*ctx);
    request_token_refresh(*ctx, "GetOneshotDictationUploadState: unauthenticated");
    auto& clock = ctx->clock_ref();
    const auto until = clock.now() + std::chrono::seconds(20);
    for (;;) {
      if (resolve_dictation_auth_token(*ctx) != old) break;
      auto now = clock.now();
      if (now >= until) break;
      // Looks again every 250 ms, or sooner near the end: with 100 ms left it sleeps 100 ms.
      // Rounding up keeps a remainder below 1 ms from turning into a sleep of zero and a busy
      // loop.
      co_await clock.sleep(std::min<std::chrono::milliseconds>(
          std::chrono::milliseconds(250), std::chrono::ceil<std::chrono::milliseconds>(until - now)));
    }
    // Also reached when the time ran out and the token is unchanged. The read is then tried once
    // more with the old token, and a further rejection is final.
    co_return UnauthenticatedAction::Retry;
  }
};

}  // namespace

// Runs UploadStateRead with retries and at most one token refresh, and turns the final status into
// text. The worker uses it twice: for the preflight, and after a failed upload to learn whether a
// job exists all the same.
asio::awaitable<std::expected<v1::GetOneshotDictationUploadStateResponse, std::string>>
get_oneshot_dictation_upload_state(const DictationSessionContext& ctx, OstrelServiceClient client,
                                   ReadRecoverySettings settings) {
  using Resp = v1::GetOneshotDictationUploadStateResponse;
  const std::string op = "GetOneshotDictationUploadState";
  // Arguments of coroutine calls are named, never temporaries: GCC 12
  // destroys class temporaries passed to a coroutine twice.
  UploadStateRead read{&ctx, client};
  RefreshOnceAndWait refresh{&ctx};
  auto r = co_await retry_idempotent_read<Resp>(op, ctx.session_id, settings, ctx.clock_ref(), std::move(read),
                                                std::move(refresh));
  if (!r) co_return std::unexpected(read_failure_text(op, r.error()));
  co_return std::move(*r);
}

// ---- job polling ----------------------------------------------------------------

namespace {

// Holds a token fixed at construction, unlike UploadStateRead. Retries within one poll cycle
// therefore reuse it, and a refreshed token takes effect with the next JobPollCycle call.
struct JobRead {
  OstrelServiceClient client;
  v1::GetOneshotDictationJobRequest req;
  std::string token;
  asio::awaitable<std::expected<v1::GetOneshotDictationJobResponse, grpc::Status>> operator()() {
    backend::RequestMetadata md{{std::string("token"), token}};
    auto r = co_await client.get_oneshot_dictation_job(req, std::move(md));
    if (!r) co_return std::unexpected(r.error());
    co_return std::move(r->message);
  }
};

// One poll cycle: auth (anew each time, so a pushed token counts), the
// read with its transient retries, the job's status.
struct JobPollCycle {
  const DictationSessionContext* ctx;
  JobPollSettings settings;
  OstrelServiceClient client;
  std::string job_id;
  using Step = JobPollStep<OneshotJobResult>;
  // Ends in one of three steps: done with the job's result, fail with a text, or keep polling. A
  // token that cannot be built ends the polling, while one that the service rejects only costs a
  // cycle.
  asio::awaitable<Step> operator()() {
    auto token = build_dictation_request_auth(*ctx);
    if (!token) co_return Step::fail(fmt::format("Invalid Ostrel token: {}", token.error().display()));
    v1::GetOneshotDictationJobRequest req;
    req.set_job_id(job_id);
    JobRead read{client, req, *token};
    std::string op = "GetOneshotDictationJob";
    auto r = co_await retry_idempotent_read<v1::GetOneshotDictationJobResponse>(op, job_id, settings.reads,
                                                                                ctx->clock_ref(), std::move(read));
    if (!r) {
      // This read gets no refresh functor, so the rejection is handled here: ask for a new token
      // and go on, since the next cycle resolves its auth again.
      if (r.error().error_code() == grpc::StatusCode::UNAUTHENTICATED) {
        request_token_refresh(*ctx, fmt::format("GetOneshotDictationJob (poll): {}", grpc_status_text(r.error())));
        co_return Step::keep_polling();
      }
      co_return Step::fail(fmt::format("GetOneshotDictationJob failed: {}", grpc_status_text(r.error())));
    }
    // As the branches show, 3 is success, 4 failure and 5 cancellation. Any other value, including
    // one this client does not know, counts as still running, which leaves the poll timeout as the
    // limit.
    switch (r->status()) {
      // (No conditional expressions with class temporaries here: GCC 12
      // destroys such temporaries twice inside coroutines.)
      case 3: {
        // The state is required because complete() applies it to the stream. The result is
        // optional: without it the text is put together from the transcripts in the state.
        if (!r->has_state()) co_return Step::fail("Oneshot dictation job succeeded but missing state");
        OneshotJobResult out;
        if (r->has_result()) out.result = r->result();
        out.state = r->state();
        co_return Step::done(std::move(out));
      }
      case 4: {
        // Stands unless the service sent a message of its own.
        std::string message = "Oneshot dictation job failed";
        if (r->has_error_message()) message = r->error_message();
        co_return Step::fail(std::move(message));
      }
      case 5:
        co_return Step::fail("Oneshot dictation job canceled");
      default:
        co_return Step::keep_polling();
    }
  }
};

}  // namespace

asio::awaitable<std::expected<OneshotJobResult, std::string>> poll_oneshot_dictation_job(
    const DictationSessionContext& ctx, JobPollSettings settings, OstrelServiceClient client, std::string job_id) {
  // The cycle keeps a pointer to ctx, so the caller's context has to outlive the whole poll and
  // not just this call's first step.
  JobPollCycle cycle{&ctx, settings, client, job_id};
  std::string timed_out = fmt::format("Oneshot dictation job poll timed out after {}s",
                                      std::chrono::duration_cast<std::chrono::seconds>(settings.timeout).count());
  co_return co_await poll_backend_job<OneshotJobResult>(settings, ctx.clock_ref(), std::move(timed_out),
                                                        std::move(cycle));
}

// ---- upload and submit ------------------------------------------------------------

namespace {

using SubmitResult = backend::CallResult<v1::SubmitOneshotDictationResponse>;

// Gives the generic send_file_chunks its message type: a call wraps one piece of the file, moved
// and not copied, together with its offset.
struct FlacChunkRequest {
  v1::SubmitOneshotDictationRequest operator()(std::string data, uint64_t offset) const {
    v1::SubmitOneshotDictationRequest r;
    r.mutable_flac_chunk()->set_data(std::move(data));
    r.mutable_flac_chunk()->set_offset(offset);
    return r;
  }
};

// Tells a final outcome from the one case that calls for another attempt. Only a rejected fast
// path leaves the outcome empty.
struct AttemptEnd {
  std::optional<OneshotUploadOutcome> outcome;  // none: retry without the fast path
};

// Makes one SubmitOneshotDictation call, from the start message to the response. The call runs as
// a task of its own that reads rx while this coroutine feeds tx: first the start message, then the
// chunks from resume_offset, then the close, then the wait. Token, channel and call are new in
// each attempt, so nothing carries over from a rejected one.
asio::awaitable<AttemptEnd> upload_attempt(const DictationSessionContext& ctx, OstrelServiceClient client,
                                           const EncodedFlac& flac, uint64_t resume_offset, bool fast_path,
                                           bool force_rerun) {
  auto token = build_dictation_request_auth(ctx);
  if (!token) co_return AttemptEnd{OneshotUploadFailure{fmt::format("Invalid Ostrel token: {}", token.error().display())}};
  auto [tx, rx] = make_async_channel<v1::SubmitOneshotDictationRequest>(256);
  backend::RequestMetadata md{{std::string("token"), *token}};
  // Spawned before the first send, because this call is the reader of the channel that the sends
  // below fill.
  SpawnedCall<SubmitResult> call(app_runtime().executor(), client.submit_oneshot_dictation(std::move(rx), std::move(md)));
  std::optional<std::string> local_error;
  {
    v1::SubmitOneshotDictationRequest start;
    *start.mutable_start() = backend::oneshot_dictation_start(ctx.session_id, ctx.config, ctx.otel_carrier,
                                                              force_rerun, flac.total_bytes, fast_path,
                                                              flac.total_samples);
    // A failed send means that the reading side is gone. The text is only noted here, since the
    // status of the call, read further down, can tell why.
    if (!co_await async_send(tx, std::move(start)))
      local_error = "Failed to send oneshot dictation start: channel closed";
  }
  if (!local_error) {
    auto end = co_await send_file_chunks<v1::SubmitOneshotDictationRequest>(
        flac.path, resume_offset, flac.total_bytes, tx,
        FlacChunkRequest{},
        "temp FLAC");
    if (end.kind == ChunkUploadEnd::Kind::ReadFailed) {
      // Cancel, never close: a closed request stream tells the service the
      // upload is complete.
      call.cancel();
      co_return AttemptEnd{OneshotUploadFailure{end.error}};
    }
    if (end.kind == ChunkUploadEnd::Kind::SendFailed)
      local_error = "Failed to send oneshot dictation flac_chunk: channel closed";
  }
  tx.reset();  // the request stream ends: the upload is complete
  // A closed channel is a symptom, so the call is awaited for its cause. The service can refuse an
  // over-long recording while chunks are still being sent; that becomes the typed outcome, and any
  // other status is appended to the local error.
  if (local_error) {
    auto r = co_await call.wait();
    if (!r) co_return AttemptEnd{OneshotUploadFailure{*local_error + "; SubmitOneshotDictation aborted after local send failure"}};
    if (!*r) {
      if (r->error().error_code() == grpc::StatusCode::OUT_OF_RANGE) {
        KLOG_INFO(kDictationGrpcTarget,
                  "SubmitOneshotDictation rejected as over-length mid-upload; surfacing typed recording_too_long",
                  {{"session_id", ctx.session_id}, {"audio_duration_ms", flac.duration_ms()}});
        co_return AttemptEnd{OneshotTooLong{flac.duration_ms()}};
      }
      co_return AttemptEnd{OneshotUploadFailure{
          fmt::format("{}; SubmitOneshotDictation status: {}", *local_error, grpc_status_text(r->error()))}};
    }
    // A good response does not count after a failed send, because part of the file may not have
    // reached the service.
    co_return AttemptEnd{OneshotUploadFailure{*local_error + "; SubmitOneshotDictation finished unexpectedly"}};
  }
  // Published only once the whole request stream has been handed over. A second attempt without
  // the fast path can publish it again.
  publish_dictation_state_update(ctx.registry, ctx.session_id, ctx.generation, DictationStatus::Waiting);
  auto r = co_await call.wait();
  if (!r) co_return AttemptEnd{OneshotUploadFailure{"Oneshot dictation submit task failed: cancelled"}};
  if (!*r) {
    const grpc::Status& st = r->error();
    switch (st.error_code()) {
      case grpc::StatusCode::UNAUTHENTICATED:
        // Asks for a new token but does not repeat the upload. The failure leaves the file on
        // disk, where a later attempt of the session can compare against it.
        request_token_refresh(ctx, fmt::format("SubmitOneshotDictation: {}", grpc_status_text(st)));
        co_return AttemptEnd{OneshotUploadFailure{fmt::format("SubmitOneshotDictation failed: {}", grpc_status_text(st))}};
      case grpc::StatusCode::OUT_OF_RANGE:
        KLOG_INFO(kDictationGrpcTarget, "SubmitOneshotDictation rejected as over-length; surfacing typed recording_too_long",
                  {{"session_id", ctx.session_id}, {"audio_duration_ms", flac.duration_ms()}});
        // A typed outcome instead of text, so that the worker can publish the dedicated too-long
        // error and skip the submit recovery.
        co_return AttemptEnd{OneshotTooLong{flac.duration_ms()}};
      case grpc::StatusCode::INVALID_ARGUMENT:
      case grpc::StatusCode::RESOURCE_EXHAUSTED:
        // These codes are taken as a refusal of the fast path only if it was requested. Without it
        // they fall through and are an ordinary failure.
        if (fast_path) {
          KLOG_INFO(kDictationGrpcTarget, "fast_path rejected; retrying without fast_path",
                    {{"session_id", ctx.session_id}, {"code", static_cast<int64_t>(st.error_code())},
                     {"message", st.error_message()}});
          co_return AttemptEnd{};
        }
        [[fallthrough]];
      default:
        co_return AttemptEnd{OneshotUploadFailure{fmt::format("SubmitOneshotDictation failed: {}", grpc_status_text(st))}};
    }
  }
  const auto& resp = (*r)->message;
  // Looked at before job_id, so a response carrying both counts as finished. The result alone is
  // not enough, because complete() needs the state to fill the stream.
  if (resp.has_fast_path_result()) {
    if (!resp.has_fast_path_state())
      co_return AttemptEnd{OneshotUploadFailure{"SubmitOneshotDictation fast_path_result without fast_path_state"}};
    co_return AttemptEnd{OneshotFastPath{resp.fast_path_result(), resp.fast_path_state()}};
  }
  // An empty job_id counts as none; polling needs a real one.
  if (!resp.job_id().empty()) co_return AttemptEnd{OneshotJob{resp.job_id()}};
  co_return AttemptEnd{OneshotUploadFailure{"SubmitOneshotDictation returned neither job_id nor fast_path_result"}};
}

}  // namespace

// Encodes the audio, decides at which byte the upload may start, then makes attempts until one has
// an outcome. Of the returns below, only a failed upload attempt leaves the new temp file on disk;
// success, an over-long recording and an offset out of range all let the guard delete it.
asio::awaitable<OneshotUploadOutcome> encode_and_upload_oneshot_dictation(
    const DictationSessionContext& ctx, OstrelServiceClient client, backend::StreamingConnectionConfig,
    AsyncReceiver<DictationCommand>& commands, std::shared_ptr<EndOfStreamMark> mark, uint64_t resume_offset) {
  OneshotEncodeOutcome enc = co_await encode_oneshot_dictation_flac(ctx.session_id, commands);
  if (auto* e = std::get_if<std::string>(&enc)) co_return OneshotUploadFailure{*e};
  if (std::holds_alternative<OneshotNoAudio>(enc)) co_return OneshotNoAudio{};
  const EncodedFlac flac = std::get<EncodedFlac>(enc);
  TempFileGuard guard{flac.path};
  {
    // Start of the time that post_eos_ms reports. It is taken after the file is finished, so the
    // logged delay covers upload and processing but not encoding. The lock pairs with the one in
    // post_eos_ms.
    std::lock_guard lk(mark->mu);
    mark->at = std::chrono::steady_clock::now();
  }
  // An offset equal to the size is allowed and leaves no bytes to send: with 5000 bytes, 5000
  // passes and 5001 fails. This return comes before the earlier files are deleted, so they remain
  // for another attempt.
  if (resume_offset > flac.total_bytes)
    co_return OneshotUploadFailure{fmt::format(
        "Resume cursor {} exceeds local FLAC total_bytes {}; force_rerun may be needed", resume_offset,
        flac.total_bytes)};
  // The service's bytes before the resume offset came from an earlier
  // upload of this session; this one's file continues them only when it
  // starts with the same bytes. Otherwise (other audio, another encoding, or
  // no earlier file to compare with) the upload starts again from byte 0 and
  // asks the service to drop what it holds.
  bool force_rerun = ctx.force_rerun;
  // The list must not contain flac.path, because each file in it is deleted below while the new
  // one is still to be uploaded.
  const auto earlier = earlier_oneshot_temp_files("dictation", ctx.session_id, flac.path);
  if (resume_offset > 0) {
    // Only the first listed file is compared, so the decision rests on the order in which the list
    // comes back. The test for an empty list has to stay in front, since front() on an empty
    // vector is undefined. With an offset of 4096, the first 4096 bytes of both files must agree.
    const bool same = !earlier.empty() && same_leading_bytes(earlier.front(), flac.path, resume_offset);
    if (!same) {
      KLOG_WARN(kDictationGrpcTarget,
                "Oneshot dictation resume offset does not point into the bytes of this upload; restarting from byte 0",
                {{"session_id", ctx.session_id}, {"resume_from_byte_offset", resume_offset},
                 {"reason", earlier.empty() ? "no_earlier_upload_file" : "bytes_differ"},
                 {"error_type", "oneshot_resume_bytes_mismatch"}});
      resume_offset = 0;
      force_rerun = true;
    } else {
      KLOG_INFO(kDictationGrpcTarget, "Oneshot dictation upload resumes over the same bytes",
                {{"session_id", ctx.session_id}, {"resume_from_byte_offset", resume_offset}});
    }
  }
  // Deleted only now, after the comparison that needed them. If this upload fails, its own kept
  // file takes their place for the next attempt.
  for (const auto& p : earlier) remove_file_if_present(p);
  bool fast_path = ctx.fast_path;
  for (;;) {
    // The file is encoded once; a second attempt sends the same bytes from the same offset.
    AttemptEnd end = co_await upload_attempt(ctx, client, flac, resume_offset, fast_path, force_rerun);
    if (end.outcome) {
      // A failed upload keeps its file for the next attempt of the session.
      if (std::holds_alternative<OneshotUploadFailure>(*end.outcome)) guard.keep = true;
      co_return std::move(*end.outcome);
    }
    // An attempt without an outcome requires the fast path to be on, so switching it off here
    // limits the loop to two attempts.
    fast_path = false;
  }
}

namespace {
// For use once the service is known to have a job. The failed upload kept its file for a resume,
// and with a job in place no resume follows.
void remove_kept_oneshot_dictation_uploads(const std::string& session_id) {
  for (const auto& p : earlier_oneshot_temp_files("dictation", session_id, {})) remove_file_if_present(p);
}
}  // namespace

// result_text joins the final transcripts. raw_result_text prefers the service's own text,
// trimmed, and falls back to the joined text when that is missing or blank: " hi " gives "hi",
// while a result of only spaces gives the joined transcripts.
OneshotTexts assemble_oneshot_dictation_texts(const std::vector<Transcript>& transcripts,
                                              const std::optional<v1::DictationResult>& result) {
  OneshotTexts out;
  out.result_text = join_final_transcript_texts(transcripts);
  if (result) {
    if (auto c = backend::dictation_result_text(*result)) {
      std::string x = trimmed(*c);
      if (!x.empty()) out.raw_result_text = x;
    }
  }
  if (!out.raw_result_text) out.raw_result_text = out.result_text;
  return out;
}

// ---- the worker ------------------------------------------------------------------

namespace {

// Common ending of the fast path and of a finished job. The wire state is applied to the stream
// before publishing, because state.current() is read for the update and has to hold the new
// transcripts by then.
void complete(const DictationSessionContext& ctx, DictationStreamState& state,
              const std::optional<v1::DictationResult>& result, const v1::StreamState& wire) {
  TranscriptState st = stream_state_from_wire(wire);
  auto texts = assemble_oneshot_dictation_texts(st.transcripts, result);
  state.stream.apply_state(st);
  state.has_received_init = true;
  publish_dictation_completed(ctx.registry, ctx.session_id, ctx.generation, state.current(), texts.result_text,
                              texts.raw_result_text);
}

// None until the mark is set, that is, before the temp file is finished. The result only goes into
// log fields, where the callers replace none with 0.
std::optional<uint64_t> post_eos_ms(const std::shared_ptr<EndOfStreamMark>& mark) {
  std::lock_guard lk(mark->mu);
  if (!mark->at) return std::nullopt;
  auto now = std::chrono::steady_clock::now();
  // Keeps a negative difference from becoming a huge number in the unsigned cast.
  if (now < *mark->at) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - *mark->at).count());
}

// Used for a job that was found and not just submitted: by the preflight and by the submit
// recovery. The worker's branch for a fresh job takes the same steps itself and also logs the time
// since the mark. Either way one final update is published.
asio::awaitable<void> poll_and_publish(const DictationSessionContext& ctx, const backend::StreamingConnectionConfig& cfg,
                                       OstrelServiceClient client, std::string job_id, DictationStreamState& state) {
  auto r = co_await poll_oneshot_dictation_job(ctx, JobPollSettings::from(cfg), client, job_id);
  if (!r) {
    publish_dictation_state_update(ctx.registry, ctx.session_id, ctx.generation, DictationStatus::Error, std::nullopt,
                                   std::nullopt, r.error());
    co_return;
  }
  complete(ctx, state, r->result, r->state);
}

// Connects within the connect phase; none after publishing its error.
asio::awaitable<std::optional<OstrelServiceClient>> connect_phase(const DictationSessionContext& ctx,
                                                                  const backend::StreamingConnectionConfig& cfg) {
  auto& clock = ctx.clock_ref();
  // One budget for attempts and pauses together, measured on the context's clock, which also does
  // the sleeping.
  const auto deadline = clock.now() + cfg.connect_phase_deadline;
  ExponentialBackoff backoff(cfg.reconnect_backoff, cfg.reconnect_backoff_max);
  std::optional<std::string> last_error;
  for (;;) {
    // connect_dictation_grpc is bounded by the phase budget, so the
    // deadline is checked between attempts.
    auto r = co_await backend::connect_dictation_grpc(cfg, ctx.grpc_url, ctx.tls_root_mode);
    if (r) co_return std::move(*r);
    last_error = r.error().display();
    log_connect_attempt_failed(ctx.session_id, ctx.generation, ctx.otel_carrier, ConnectStage::GrpcConnect,
                               *last_error, false, false);
    // The deadline is tested after an attempt and again after the pause, so no new attempt starts
    // once the budget is used up. The first attempt runs even when the budget is zero.
    auto now = clock.now();
    if (now >= deadline) break;
    // The pause is cut to the time left: with a backoff of 2000 ms and 300 ms to go it lasts 300
    // ms. Rounding up keeps it from ending just short of the deadline and letting in one more
    // attempt.
    auto delay = std::min(backoff.next(), std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    co_await clock.sleep(delay);
    if (clock.now() >= deadline) break;
  }
  std::string reason = kConnectTimeoutText;
  // The loop is left only after last_error was set, so the fixed text appears only when that error
  // is blank.
  if (last_error && !backend::is_blank(*last_error)) reason = *last_error;
  KLOG_WARN(kDictationGrpcTarget,
            "Oneshot cloud dictation connect phase exhausted its bounded retry budget; surfacing recoverable error "
            "instead of an unrecovered no-result terminal",
            {{"session_id", ctx.session_id}});
  log_connect_attempt_failed(ctx.session_id, ctx.generation, ctx.otel_carrier, ConnectStage::GrpcConnect, reason,
                             false, false);
  publish_dictation_state_update(ctx.registry, ctx.session_id, ctx.generation, DictationStatus::Error, std::nullopt,
                                 std::nullopt, reason);
  co_return std::nullopt;
}

}  // namespace

// Connects, asks the service what it already holds, uploads, and ends in one branch per outcome.
// Each way out publishes a final update first: completed, too long or error. Context and receiver
// are taken by value, so they live in this coroutine's frame and the references and pointers
// handed to the helpers stay valid until it ends.
asio::awaitable<void> run_dictation_oneshot_worker(DictationSessionContext ctx, AsyncReceiver<DictationCommand> commands) {
  const auto cfg = backend::streaming_connection_config_from_env();
  DictationStreamState state;
  KLOG_INFO(kDictationGrpcTarget, "Starting dictation oneshot worker",
            {{"session_id", ctx.session_id}, {"fast_path", ctx.fast_path},
             {"enable_resumption", ctx.enable_resumption}, {"force_rerun", ctx.force_rerun}});
  publish_dictation_state_update(ctx.registry, ctx.session_id, ctx.generation, DictationStatus::Connecting);
  log_connect_session_start(ctx.session_id, ctx.generation, ctx.otel_carrier);

  auto client = co_await connect_phase(ctx, cfg);
  if (!client) co_return;

  // Preflight: an earlier attempt of this session may have left an upload
  // or a job behind.
  auto pre = co_await get_oneshot_dictation_upload_state(ctx, *client, ReadRecoverySettings::from(cfg));
  if (!pre) {
    KLOG_ERROR(kDictationGrpcTarget, "GetOneshotDictationUploadState preflight failed",
               {{"session_id", ctx.session_id}, {"error", pre.error()}});
    publish_dictation_state_update(ctx.registry, ctx.session_id, ctx.generation, DictationStatus::Error, std::nullopt,
                                   std::nullopt, pre.error());
    co_return;
  }
  // With a job in place, this run's audio commands are not read; the result is that of the earlier
  // submit.
  if (pre->has_job_id() && !pre->job_id().empty()) {
    KLOG_INFO(kDictationGrpcTarget, "Oneshot dictation upload state references an existing job; skipping submit + polling",
              {{"session_id", ctx.session_id}, {"job_id", pre->job_id()}});
    co_await poll_and_publish(ctx, cfg, *client, pre->job_id(), state);
    co_return;
  }
  // Read as a signed number so that a negative offset can be recognized: -1 becomes 0, a start
  // from the beginning, instead of a huge unsigned position.
  const auto signed_offset = static_cast<int64_t>(pre->next_byte_offset());
  const uint64_t resume_offset = signed_offset < 0 ? 0 : static_cast<uint64_t>(signed_offset);
  // A copy, so that turning off the fast path affects the upload and leaves ctx as it was given.
  DictationSessionContext upload_ctx = ctx;
  // One held byte is enough to rule out the fast path. It then stays off even if the bytes turn
  // out to differ and the upload restarts from 0.
  if (resume_offset >= 1 && upload_ctx.fast_path) {
    KLOG_INFO(kDictationGrpcTarget, "Disabling fast_path: prior partial upload requires the slow-path resume protocol",
              {{"session_id", ctx.session_id}, {"resume_from_byte_offset", resume_offset}});
    upload_ctx.fast_path = false;
  }

  auto mark = std::make_shared<EndOfStreamMark>();
  OneshotUploadOutcome out = co_await encode_and_upload_oneshot_dictation(upload_ctx, *client, cfg, commands, mark,
                                                                          resume_offset);
  // The alternatives are tested one after another, and OneshotUploadFailure is what remains for
  // the std::get further down. A new alternative needs a branch of its own before that point,
  // since std::get throws on a mismatch.
  if (auto* fp = std::get_if<OneshotFastPath>(&out)) {
    KLOG_INFO(kDictationGrpcTarget, "Oneshot dictation completed via fast_path",
              {{"session_id", ctx.session_id}, {"post_eos_ms", post_eos_ms(mark).value_or(0)}});
    complete(ctx, state, fp->result, fp->state);
    co_return;
  }
  if (auto* job = std::get_if<OneshotJob>(&out)) {
    auto r = co_await poll_oneshot_dictation_job(ctx, JobPollSettings::from(cfg), *client, job->job_id);
    if (!r) {
      publish_dictation_state_update(ctx.registry, ctx.session_id, ctx.generation, DictationStatus::Error,
                                     std::nullopt, std::nullopt, r.error());
      co_return;
    }
    KLOG_INFO(kDictationGrpcTarget, "Oneshot dictation completed via slow_path",
              {{"session_id", ctx.session_id}, {"post_eos_ms", post_eos_ms(mark).value_or(0)}, {"job_id", job->job_id}});
    complete(ctx, state, r->result, r->state);
    co_return;
  }
  if (std::holds_alternative<OneshotNoAudio>(out)) {
    KLOG_INFO(kDictationGrpcTarget,
              "Oneshot dictation produced zero audio samples; emitting empty result without submitting to Ostrel",
              {{"session_id", ctx.session_id}});
    // No samples is a normal end: an empty state is published as completed, without texts and
    // without an error.
    publish_dictation_completed(ctx.registry, ctx.session_id, ctx.generation, TranscriptState{}, std::nullopt,
                                std::nullopt);
    co_return;
  }
  if (auto* tl = std::get_if<OneshotTooLong>(&out)) {
    KLOG_INFO(kDictationGrpcTarget, "Oneshot dictation rejected: recording exceeds maximum duration",
              {{"session_id", ctx.session_id}, {"audio_duration_ms", tl->audio_duration_ms}});
    publish_dictation_recording_too_long_error(ctx.registry, ctx.session_id, ctx.generation,
                                               recording_too_long_text(tl->audio_duration_ms));
    co_return;
  }
  // Submit recovery: the service may have accepted the upload although
  // the call failed here.
  const std::string error = std::get<OneshotUploadFailure>(out).error;
  // Local failures, such as a failed encode, arrive here as well, not just failed calls. The
  // lookup below runs for them too.
  KLOG_ERROR(kDictationGrpcTarget, "SubmitOneshotDictation failed", {{"session_id", ctx.session_id}, {"error", error}});
  const auto reads = ReadRecoverySettings::from(cfg);
  ExponentialBackoff backoff(reads.backoff, reads.backoff_max);
  // A job found in the upload state is polled. A complete upload without a job is looked up again
  // after a pause, as the job may still appear, and an incomplete one ends the loop. With
  // max_retries at 3 there are up to four lookups, reread 0 to 3, and three pauses; each lookup
  // has its own retries inside.
  for (uint32_t reread = 0;; ++reread) {
    auto st = co_await get_oneshot_dictation_upload_state(ctx, *client, reads);
    // The lookup's own error is dropped, so that the update after the loop shows why the submit
    // failed.
    if (!st) break;
    if (st->has_job_id() && !st->job_id().empty()) {
      KLOG_INFO(kDictationGrpcTarget,
                "SubmitOneshotDictation transport failed but the server has a job for this session; recovering via poll",
                {{"session_id", ctx.session_id}, {"job_id", st->job_id()}, {"recovered_after_submit_error", true},
                 {"submit_error", error}});
      remove_kept_oneshot_dictation_uploads(ctx.session_id);  // the service has it all
      // No error has been published up to this point, so observers go from waiting straight to the
      // outcome of the job.
      publish_dictation_state_update(ctx.registry, ctx.session_id, ctx.generation, DictationStatus::Waiting);
      co_await poll_and_publish(ctx, cfg, *client, st->job_id(), state);
      co_return;
    }
    if (!st->upload_complete() || reread >= reads.max_retries) break;
    co_await ctx.clock_ref().sleep(backoff.next());
  }
  publish_dictation_state_update(ctx.registry, ctx.session_id, ctx.generation, DictationStatus::Error, std::nullopt,
                                 std::nullopt, error);
}

}  // namespace vantro::session_runtime
