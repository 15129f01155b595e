// The state of a streamed dictation that survives reconnects, the auth
// token choice of the backend route and the resume-recovery metric.
#include <cmath>

#include <fmt/format.h>

#include "kavlo/base/log.hpp"
#include "kavlo/base/metrics.hpp"
#include "kavlo/base/utf8.hpp"
#include "vantro/session_runtime/backend/auth_token.hpp"
#include "vantro/session_runtime/backend/messages.hpp"
#include "vantro/session_runtime/dictation_grpc/backend_worker.hpp"

namespace vantro::session_runtime {

namespace v1 = ::vantro::ostrel::v1;

AsyncClock& DictationSessionContext::clock_ref() const { return clock ? *clock : *real_async_clock(); }

// Nullopt covers three cases: no recorder context, no pushed token, or a blank one. The blank one
// is folded in so that the token resolver is not handed an empty choice as if it were a real
// token.
std::optional<std::string> resolve_dictation_auth_token(const DictationSessionContext& ctx) {
  if (!ctx.recorder_context) return std::nullopt;
  auto pushed = backend::pushed_token_for_user(*ctx.recorder_context, ctx.app_user_id, "dictation",
                                               kDictationGrpcTarget, ctx.session_id);
  if (pushed && backend::is_blank(*pushed)) return std::nullopt;
  return pushed;
}

// A failed token resolution is flattened to its display text. run_stream takes the same two steps
// itself, because it has to tell the Jwt error kind from the others before it decides on a retry.
kavlo::Result<std::string> build_dictation_request_auth(const DictationSessionContext& ctx) {
  auto token = backend::resolve_ostrel_auth_token(resolve_dictation_auth_token(ctx), ctx.app_user_id);
  if (!token) return kavlo::fail(token.error().display());
  return backend::auth_token_metadata_value(*token);
}

void request_token_refresh(const DictationSessionContext& ctx, const std::string& reason) {
  if (ctx.refresh_token) ctx.refresh_token(ctx.session_id, reason);
}

// The buffer is keyed by sequence id so that a later stream can replay from a given position.
// Chunks that arrive after the stop are dropped, which keeps the recorded length and the highest
// id fixed while a result is checked against them.
void buffer_dictation_audio_chunk(DictationStreamState& state, const DictationAudioChunk& chunk) {
  if (state.waiting_for_result) return;
  state.audio.insert(chunk.sequence_id, chunk.pcm);
}

// A fresh replay rebuilds the transcript from the start, so for a while it covers less than what
// was retained. Retained at 12.0 s against a stream at 4.0 s returns the retained copy; at 12.0 s
// or later the stream wins.
TranscriptState best_available_transcripts(const DictationStreamState& state) {
  if (state.retained && state.stream.audio_time < state.retained->audio_time)
    return {state.retained->audio_time, state.retained->sequence_id, state.retained->transcripts};
  return state.current();
}

void record_dictation_resume_recovery(const DictationSessionContext& ctx, const DictationStreamState& state,
                                      std::string_view failure_cause, std::string_view retry_outcome,
                                      std::string_view final_outcome) {
  const bool audio_available = !state.audio.empty();
  KLOG_WARN(kDictationGrpcTarget, "Cloud dictation resume-expiry recovery transition",
            {{"session_id", ctx.session_id},
             {"failure_stage", "stream_resume"},
             {"failure_cause", std::string(failure_cause)},
             {"recovery_audio_available", audio_available},
             {"retry_outcome", std::string(retry_outcome)},
             {"final_outcome", std::string(final_outcome)}});
  const double captured = state.audio.recorded_seconds();
  double extent = 0;
  // Before the first init there is no transcript to measure, so the extent stays 0 and the delta
  // equals all captured audio.
  if (state.has_received_init) {
    for (const auto& t : best_available_transcripts(state).transcripts)
      if (std::isfinite(t.end_time) && t.end_time >= 0) extent = std::max(extent, t.end_time);
  }
  // Rare: the instruments are made at each transition, from the provider of the moment.
  auto meter = kavlo::metrics::meter("vantro-session-runtime.dictation-recovery");
  // The session id stays in the log alone; as a metric attribute it would create a new series per
  // session.
  kavlo::metrics::Attributes attrs{{"failure_stage", "stream_resume"},
                                   {"failure_cause", std::string(failure_cause)},
                                   {"recovery_audio_available", audio_available},
                                   {"retry_outcome", std::string(retry_outcome)},
                                   {"final_outcome", std::string(final_outcome)}};
  meter.f64_histogram("vantro.dictation.resume_recovery.captured_audio_seconds", "", "s").record(captured, attrs);
  meter.f64_histogram("vantro.dictation.resume_recovery.transcript_extent_seconds", "", "s").record(extent, attrs);
  // Captured 10.0 s with text up to 7.5 s records 2.5; text that ends at 10.4 s records 0, not a
  // negative value.
  meter.f64_histogram("vantro.dictation.resume_recovery.coverage_delta_seconds", "", "s")
      .record(std::max(captured - extent, 0.0), attrs);
}

namespace {
bool printable(const std::string& v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  return true;
}
bool metadata_equals(const backend::ResponseMetadata& md, const char* key, const char* want) {
  auto it = md.find(key);
  return it != md.end() && printable(it->second) && it->second == want;
}
}  // namespace

// A value is returned only for NOT_FOUND on a resume; the two trailers decide just whether a fresh
// replay is allowed. Without them the caller still gets a value, with the replay refused, and the
// worker ends the session as a failed recovery.
std::optional<ResumeStateMissing> classify_resume_state_error(ResumeMode mode, const grpc::Status& status,
                                                              const backend::ResponseMetadata& trailers) {
  if (mode != ResumeMode::ResumeSession || status.error_code() != grpc::StatusCode::NOT_FOUND) return std::nullopt;
  return ResumeStateMissing{metadata_equals(trailers, "dictation-resume-state", "missing") &&
                            metadata_equals(trailers, "x-vantro-fresh-replay-allowed", "true")};
}

bool result_covers_recorded_audio(const DictationStreamState& state, const v1::DictationResult& r) {
  // A result that comes before end_of_stream went out, or while buffered audio is still unsent,
  // cannot stand for the whole recording.
  if (!state.waiting_for_result || !state.end_of_stream_sent || state.flush_buffer_after_init) return false;
  if (!r.has_state()) return false;
  const double t = r.state().audio_time();
  if (!std::isfinite(t) || t < 0) return false;
  for (const auto& tr : r.state().transcripts())
    if (!tr.is_final()) return false;
  // Up to one second of uncovered tail is accepted: 10.0 s recorded against 9.2 s passes, against
  // 8.9 s it fails.
  if (state.audio.recorded_seconds() - t > 1.0) return false;
  // With no audio buffered there is no id to reach; otherwise a highest id of 41 needs a result at
  // 41 or above.
  auto highest = state.audio.highest_sequence_id();
  return !highest || *highest <= r.state().sequence_id();
}

namespace {
std::string trimmed(const std::string& s) { return std::string(kavlo::trim_unicode_space(s)); }

}  // namespace

std::optional<std::string> join_final_transcript_texts(const std::vector<Transcript>& transcripts) {
  std::string joined;
  for (const auto& t : transcripts) {
    // Interim transcripts and those that trim to nothing are skipped, so no doubled spaces appear.
    // If none is left the answer is nullopt, which lets the caller fall back on another text.
    if (!t.is_final) continue;
    std::string x = trimmed(t.text);
    if (x.empty()) continue;
    if (!joined.empty()) joined.push_back(' ');
    joined += x;
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

DictationFinalTexts assemble_dictation_final_result(DictationStreamState& state, const v1::DictationResult& r) {
  std::optional<std::string> content;
  if (auto t = backend::dictation_result_text(r)) {
    std::string x = trimmed(*t);
    if (!x.empty()) content = std::move(x);
  }
  state.stream.apply_state(stream_state_from_wire(r.state()));
  state.has_received_init = true;
  auto joined = join_final_transcript_texts(state.stream.transcripts);
  DictationFinalTexts out;
  // The two texts prefer opposite sources and fall back on each other. Finals "hello" and "world"
  // with the content "Hello, world." give "hello world" as result_text and "Hello, world." as
  // raw_result_text; with no finals both are the content.
  out.result_text = joined ? joined : content;
  out.raw_result_text = content ? content : joined;
  state.final_text = out.result_text;
  return out;
}

}  // namespace vantro::session_runtime
