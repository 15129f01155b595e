/*
 * Builds dictation state records and hands each published one to the session registry, which is
 * the only place they go; nothing is kept here. Records for results and errors are stamped from
 * the clock passed in, while lifecycle records carry a time chosen by the caller. The errors with
 * a fixed code go through the general error publisher, so they share its shape. Session id and
 * generation travel together in every record.
 */
#include "vantro/session_runtime/dictation_grpc/state_records.hpp"

namespace vantro::session_runtime {

namespace {
// Common start of the clock-stamped records. Fields not set here keep their defaults until the
// publisher fills them in. The id is copied, so the caller's view need only last for the call.
DictationStateUpdate record(std::string_view session_id, uint64_t generation, DictationStatus status,
                            const kavlo::Clock& clock) {
  DictationStateUpdate u;
  u.session_id = std::string(session_id);
  u.generation = generation;
  u.event_timestamp_ms = dictation_event_timestamp_ms(clock);
  u.status = status;
  return u;
}
}  // namespace

std::optional<uint64_t> dictation_event_timestamp_ms(const kavlo::Clock& clock) {
  int64_t nanos = clock.unix_nanos();
  // Checked before the cast, which would turn a negative time into a huge unsigned one. Otherwise
  // the division rounds down: 1,999,999 ns gives 1 ms.
  if (nanos < 0) return std::nullopt;
  return static_cast<uint64_t>(nanos) / 1'000'000;
}

// The general form, for any status. It sets no error code even when the status is Error; a caller
// that has a code needs publish_dictation_error().
void publish_dictation_state_update(const SessionRegistry& registry, std::string_view session_id, uint64_t generation,
                                    DictationStatus status, std::optional<TranscriptState> state,
                                    std::optional<std::string> result_text, std::optional<std::string> error,
                                    const kavlo::Clock& clock) {
  DictationStateUpdate u = record(session_id, generation, status, clock);
  u.state = std::move(state);
  u.result_text = std::move(result_text);
  u.error = std::move(error);
  session_registry_apply_dictation_update(registry, std::move(u));
}

// The status is fixed to Error and no result text is set; whatever transcript exists can only
// travel in state.
void publish_dictation_error(const SessionRegistry& registry, std::string_view session_id, uint64_t generation,
                             DictationErrorCode code, std::optional<TranscriptState> state,
                             std::optional<std::string> error, const kavlo::Clock& clock) {
  DictationStateUpdate u = record(session_id, generation, DictationStatus::Error, clock);
  u.error_code = code;
  u.state = std::move(state);
  u.error = std::move(error);
  session_registry_apply_dictation_update(registry, std::move(u));
}

// Takes the transcript state along, so the part that was recognized is not lost with the error.
void publish_dictation_incomplete_transcript_error(const SessionRegistry& registry, std::string_view session_id,
                                                   uint64_t generation, std::optional<TranscriptState> state,
                                                   std::optional<std::string> error, const kavlo::Clock& clock) {
  publish_dictation_error(registry, session_id, generation, DictationErrorCode::IncompleteTranscript,
                          std::move(state), std::move(error), clock);
}

// Has no state parameter: the record goes out without a transcript.
void publish_dictation_recording_too_long_error(const SessionRegistry& registry, std::string_view session_id,
                                                uint64_t generation, std::optional<std::string> error,
                                                const kavlo::Clock& clock) {
  publish_dictation_error(registry, session_id, generation, DictationErrorCode::RecordingTooLong, std::nullopt,
                          std::move(error), clock);
}

// The only publisher here that fills raw_result_text, next to the result text.
void publish_dictation_completed(const SessionRegistry& registry, std::string_view session_id, uint64_t generation,
                                 std::optional<TranscriptState> state, std::optional<std::string> result_text,
                                 std::optional<std::string> raw_result_text, const kavlo::Clock& clock) {
  DictationStateUpdate u = record(session_id, generation, DictationStatus::Completed, clock);
  u.state = std::move(state);
  u.result_text = std::move(result_text);
  u.raw_result_text = std::move(raw_result_text);
  session_registry_apply_dictation_update(registry, std::move(u));
}

// Builds the record without publishing it. The status is Waiting whatever the phase, so the phase
// field alone tells the steps apart. A missing timestamp stays missing and is not replaced by the
// current time.
DictationStateUpdate lifecycle_phase_update(std::string_view session_id, uint64_t generation,
                                            DictationLifecyclePhase phase, std::optional<uint64_t> event_timestamp_ms) {
  DictationStateUpdate u;
  u.session_id = std::string(session_id);
  u.generation = generation;
  u.event_timestamp_ms = event_timestamp_ms;
  u.status = DictationStatus::Waiting;
  u.lifecycle_phase = phase;
  return u;
}

// Metrics are added after the shared builder has run, and may be absent.
void publish_lifecycle_phase(const SessionRegistry& registry, std::string_view session_id, uint64_t generation,
                             DictationLifecyclePhase phase, std::optional<AsrFinalizationMetrics> asr_metrics,
                             std::optional<uint64_t> event_timestamp_ms) {
  DictationStateUpdate u = lifecycle_phase_update(session_id, generation, phase, event_timestamp_ms);
  u.asr_finalization_metrics = std::move(asr_metrics);
  session_registry_apply_dictation_update(registry, std::move(u));
}

}  // namespace vantro::session_runtime
