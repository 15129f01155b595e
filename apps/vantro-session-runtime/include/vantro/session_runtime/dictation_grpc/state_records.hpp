// The dictation state records of the backend route. Every phase of a
// backend dictation reaches JS as a DictationStateUpdate inside the
// session's workflow snapshot; the workers never fill the record field by
// field but call one of these builders, which stamp it with the wall clock
// and the session identity and apply it to the session registry.
//
// session_registry_apply_dictation_update (state/runtime_state.hpp) decides
// what becomes of a record: one of an older generation than the registered
// one is dropped, a newer one starts a fresh entry; a stored error with a
// sticky code (capture_gap_exceeded, resume_recovery_failed,
// incomplete_transcript) is never replaced; an error without transcripts
// keeps the stored ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kavlo/base/clock.hpp"
#include "vantro/session_runtime/state/runtime_state.hpp"

namespace vantro::session_runtime {

// Milliseconds since the Unix epoch, or none when the clock reads before it.
std::optional<uint64_t> dictation_event_timestamp_ms(const kavlo::Clock& clock = kavlo::Clock::real());

// `status` is connecting, recording, waiting or error.
void publish_dictation_state_update(const SessionRegistry& registry, std::string_view session_id, uint64_t generation,
                                    DictationStatus status, std::optional<TranscriptState> state = std::nullopt,
                                    std::optional<std::string> result_text = std::nullopt,
                                    std::optional<std::string> error = std::nullopt,
                                    const kavlo::Clock& clock = kavlo::Clock::real());

// An error record with `code` (the streaming route's resume_recovery_failed
// goes through here too).
void publish_dictation_error(const SessionRegistry& registry, std::string_view session_id, uint64_t generation,
                             DictationErrorCode code, std::optional<TranscriptState> state,
                             std::optional<std::string> error, const kavlo::Clock& clock = kavlo::Clock::real());

void publish_dictation_incomplete_transcript_error(const SessionRegistry& registry, std::string_view session_id,
                                                   uint64_t generation, std::optional<TranscriptState> state,
                                                   std::optional<std::string> error,
                                                   const kavlo::Clock& clock = kavlo::Clock::real());

void publish_dictation_recording_too_long_error(const SessionRegistry& registry, std::string_view session_id,
                                                uint64_t generation, std::optional<std::string> error,
                                                const kavlo::Clock& clock = kavlo::Clock::real());

void publish_dictation_completed(const SessionRegistry& registry, std::string_view session_id, uint64_t generation,
                                 std::optional<TranscriptState> state, std::optional<std::string> result_text,
                                 std::optional<std::string> raw_result_text,
                                 const kavlo::Clock& clock = kavlo::Clock::real());

// The update that announces a lifecycle phase of the dictation (status
// waiting, no texts, no transcript state, no metrics) stamped with
// `event_timestamp_ms`.
DictationStateUpdate lifecycle_phase_update(std::string_view session_id, uint64_t generation,
                                            DictationLifecyclePhase phase, std::optional<uint64_t> event_timestamp_ms);
// That update with the recognition timings, applied to the registry.
void publish_lifecycle_phase(const SessionRegistry& registry, std::string_view session_id, uint64_t generation,
                             DictationLifecyclePhase phase, std::optional<AsrFinalizationMetrics> asr_metrics,
                             std::optional<uint64_t> event_timestamp_ms);

}  // namespace vantro::session_runtime
