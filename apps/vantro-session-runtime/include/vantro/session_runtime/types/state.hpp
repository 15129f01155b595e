// The state the session runtime keeps and broadcasts, and the events that
// travel on the events channel towards JS.
//
// Every record is a plain value type (owns its texts and lists, copies
// deeply); fields are in declaration order, which is also the order in which
// logs and the JS objects list them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vantro/session_runtime/types/debug_text.hpp"
#include "vantro/session_runtime/types/shared_enums.hpp"
#include "vantro/session_runtime/types/reflect.hpp"
#include "vantro/voice_engine/records/meeting.hpp"
#include "vantro/voice_engine/records/transcript.hpp"

namespace vantro::session_runtime {

// --- sessions ---------------------------------------------------------------

enum class SessionKind : uint8_t { Meeting = 0, Dictation = 1 };
// `SessionState` starts at `Live`, so a replay has to set its mode explicitly.
enum class SessionMode : uint8_t { Live = 0, Replay = 1 };
// A recorder failure carries one of these codes beside a free message, so code that reacts to a
// failure can branch on the code and leave the message for display.
enum class RecorderErrorCode : uint8_t {
  CheckpointFolderMissing, CheckpointAudioMissing, CheckpointAudioInvalid, CheckpointFinalizeFailed,
  MicrophoneSyncUnavailable, UnsupportedStreamConfiguration, Internal,
};
// In each pair the first text repeats the enumerator's name and the second is the snake-case form.
// A new enumerator needs a pair of its own here.
VSR_ENUM_NAMES(SessionKind, ("Meeting", "meeting"), ("Dictation", "dictation"))
VSR_ENUM_NAMES(SessionMode, ("Live", "live"), ("Replay", "replay"))
VSR_ENUM_NAMES(RecorderErrorCode, ("CheckpointFolderMissing", "checkpoint_folder_missing"),
               ("CheckpointAudioMissing", "checkpoint_audio_missing"),
               ("CheckpointAudioInvalid", "checkpoint_audio_invalid"),
               ("CheckpointFinalizeFailed", "checkpoint_finalize_failed"),
               ("MicrophoneSyncUnavailable", "microphone_sync_unavailable"),
               ("UnsupportedStreamConfiguration", "unsupported_stream_configuration"),
               ("Internal", "internal"))

struct RecorderError {
  // The initializer matters: `RecorderErrorCode{}` has the value 0, which is
  // `CheckpointFolderMissing`, while a default `RecorderError` reads as `Internal`.
  RecorderErrorCode code = RecorderErrorCode::Internal;
  std::string message;
  // Compares code and message, so two failures with the same code and different texts count as
  // different.
  bool operator==(const RecorderError&) const = default;
};
VSR_REFLECT(RecorderError, code, message)

// Starting | Recording | Paused | Error(RecorderError).
struct RecorderState {
  // The kind says which state holds; `error` sits beside it in memory in all four cases, so
  // readers check the kind before they use it.
  enum class Kind : uint8_t { Starting, Recording, Paused, Error };
  Kind kind = Kind::Starting;
  RecorderError error;  // meaningful for Kind::Error only

  // Passes an empty initializer for `error`, which leaves it at `Internal` with no message. The
  // three factories without an error share this form, so two `paused()` values, for example,
  // compare equal.
  static RecorderState starting() { return {Kind::Starting, {}}; }
  static RecorderState recording() { return {Kind::Recording, {}}; }
  static RecorderState paused() { return {Kind::Paused, {}}; }
  // The nested braces fill `kind` and `error`, then `code` and `message`, by position, so
  // reordering the fields of either struct would break this line. `failed(CheckpointAudioMissing,
  // "no file")` gives kind `Error` with that code and text.
  static RecorderState failed(RecorderErrorCode code, std::string message) {
    return {Kind::Error, {code, std::move(message)}};
  }
  bool is_error() const { return kind == Kind::Error; }
  // Compares `error` whatever the kind is. A `Recording` state with a leftover message would
  // therefore differ from `recording()`, which is why a change of state should replace the whole
  // value and not just `kind`.
  bool operator==(const RecorderState&) const = default;
};
// These names cover the kind alone. `RecorderState` has no field list like the other records; its
// debug text comes from the `append_debug` declared next, which has to be kept in step by hand.
VSR_ENUM_NAMES(RecorderState::Kind, ("Starting", "starting"), ("Recording", "recording"),
               ("Paused", "paused"), ("Error", "error"))
void append_debug(std::string& out, const RecorderState& s);

struct SessionState {
  // Goes with a session id in the updates and events further down. The id itself is absent here
  // because a session is found by its key in `State::sessions`.
  uint64_t generation = 0;
  SessionKind session_kind = SessionKind::Meeting;
  SessionMode session_mode = SessionMode::Live;
  InferenceBackend inference_backend = InferenceBackend::Server;
  // Starts as `Starting` through the default of `RecorderState::kind`, so a fresh entry does not
  // claim to be recording.
  RecorderState recorder_state;
  // Empty means that no reason has been recorded, which a plain `StopReason` could not express.
  std::optional<StopReason> stop_reason;
  bool enable_meeting_analysis = false;
  bool noise_suppression = false;
  bool echo_cancellation = false;
  bool operator==(const SessionState&) const = default;
};
VSR_REFLECT(SessionState, generation, session_kind, session_mode, inference_backend, recorder_state,
            stop_reason, enable_meeting_analysis, noise_suppression, echo_cancellation)

struct OstrelNetworkStatus {
  // A default status reads as unreachable, so a value that was never filled in does not pass for a
  // working network.
  bool is_reachable = false;
  // Empty means no measurement, whereas 0 is a measured value below one millisecond or rounded
  // down to it; test for presence before doing arithmetic. The same holds for the jitter.
  std::optional<uint64_t> latency_ms;
  std::optional<uint64_t> jitter_ms;
  std::optional<std::string> error;
  uint64_t checked_at = 0;
  bool operator==(const OstrelNetworkStatus&) const = default;
};
VSR_REFLECT(OstrelNetworkStatus, is_reachable, latency_ms, jitter_ms, error, checked_at)

// --- meeting detection --------------------------------------------------------

enum class MeetingAppType : uint8_t { GoogleMeet, Zoom, Teams, Slack, Other };
// JS keeps the variant names of this one.
VSR_ENUM_NAMES(MeetingAppType, ("GoogleMeet", "GoogleMeet"), ("Zoom", "Zoom"), ("Teams", "Teams"),
               ("Slack", "Slack"), ("Other", "Other"))

struct MeetingAppInfo {
  int32_t pid = 0;
  // Set explicitly because the enumeration's zero value is `GoogleMeet`; without the initializer
  // an unfilled record could name the wrong app.
  MeetingAppType app_type = MeetingAppType::Other;
  std::string app_name;
  // Here and in the title, a missing value and an empty text are different states and compare as
  // unequal.
  std::optional<std::string> bundle_id;
  std::optional<std::string> window_title;
  bool operator==(const MeetingAppInfo&) const = default;
};
VSR_REFLECT(MeetingAppInfo, pid, app_type, app_name, bundle_id, window_title)

// The meeting records are the voice engine's (voice_engine/records/meeting.hpp).
using voice_engine::AttendeeMatchSource;
using voice_engine::MeetingAnalysis;
using voice_engine::MeetingAttendee;
// The voice engine's types get their names and field lists here, after the using declarations that
// make the unqualified names visible. The lists contain `image` itself, while the debug text
// declared below writes `image_size` and uses another order for an attendee. A field added to
// either record therefore has to be considered in both places.
VSR_ENUM_NAMES(AttendeeMatchSource, ("Meeting", "meeting"), ("User", "user"), ("Virtual", "virtual"))
VSR_REFLECT(MeetingAttendee, name, is_speaking, image, uuid, match_source)
VSR_REFLECT(MeetingAnalysis, title, id, attendees, image)

}  // namespace vantro::session_runtime

namespace vantro::voice_engine {
// Logs show an image's length, never its data (found by argument-dependent
// lookup from the session runtime's debug text):
// MeetingAttendee { name, uuid, match_source, is_speaking, image_size },
// MeetingAnalysis { title, id, attendees, image_size }.
void append_debug(std::string& out, const MeetingAttendee& a);
// Both overloads have to live in this namespace: argument-dependent lookup searches the namespace
// where the type is defined, and a using declaration elsewhere does not add the session runtime to
// that search.
void append_debug(std::string& out, const MeetingAnalysis& a);
}  // namespace vantro::voice_engine

namespace vantro::session_runtime {

// --- the runtime snapshot -------------------------------------------------------

struct State {
  // An ordered map, so iteration follows the text order of the keys and not the order of
  // insertion: "10" comes before "9". Equal contents thus give the same listing however they were
  // built up.
  std::map<std::string, SessionState> sessions;
  std::optional<OstrelNetworkStatus> ostrel_network;
  uint64_t timestamp = 0;  // host clock, nanoseconds
  // Held separately from `meeting_app_info`, and nothing in the type ties the two together. Code
  // that sets or clears one has to see to the other, or the snapshot can name an app whose details
  // are absent or belong to another one.
  std::optional<MeetingAppType> meeting_app;
  std::optional<MeetingAppInfo> meeting_app_info;
  // Includes `timestamp`, so two snapshots taken at different times differ even when the sessions,
  // the network and the meeting app are the same. To learn whether anything else changed, compare
  // those fields separately.
  bool operator==(const State&) const = default;
};
VSR_REFLECT(State, sessions, ostrel_network, timestamp, meeting_app, meeting_app_info)

// --- transcripts ----------------------------------------------------------------

// Transcripts are the voice engine's (voice_engine/records/transcript.hpp).
using voice_engine::Transcript;
using voice_engine::TranscriptTrack;
VSR_ENUM_NAMES(TranscriptTrack, ("Unspecified", "unspecified"), ("Microphone", "microphone"),
               ("System", "system"))
VSR_REFLECT(Transcript, uuid, text, start_time, end_time, speaker, people, is_final, track,
            detected_language)

struct TranscriptState {
  // A floating-point field inside a defaulted comparison: a NaN here would make a state unequal
  // even to its own copy.
  double audio_time = 0;
  uint64_t sequence_id = 0;
  std::vector<Transcript> transcripts;
  // Depends on `Transcript` having an equality operator. If it lost it, this one would be
  // implicitly deleted, as would those of the dictation and meeting updates that contain this
  // struct, and the error would show up where they are compared.
  bool operator==(const TranscriptState&) const = default;
};
VSR_REFLECT(TranscriptState, audio_time, sequence_id, transcripts)

// --- dictation progress -----------------------------------------------------------

enum class DictationStatus : uint8_t { Connecting, Recording, Waiting, Completed, Error };
// Finer steps than `DictationStatus`: an update carries its status in any case and adds a phase
// when there is one to report.
enum class DictationLifecyclePhase : uint8_t {
  AsrStarted, AsrCompleted, CleanupLocalStarted, CleanupApiStarted, CleanupWorkerDequeued,
  CleanupModelReady, CleanupPromptPrepared, CleanupPrefillCompleted, CleanupFirstTokenGenerated,
  CleanupFirstPartial, CleanupCompleted,
};
// The coded counterpart of the free `error` text in `DictationStateUpdate`; the two fields are
// independently optional, so either can arrive without the other.
enum class DictationErrorCode : uint8_t {
  LocalModelUnavailable, CaptureGapExceeded, ResumeRecoveryFailed, IncompleteTranscript, RecordingTooLong,
};
enum class ModelLoadState : uint8_t { AlreadyLoaded, LoadedForRequest };
// `None` is a reported answer. In the metrics below it differs from an empty `context_kind`, which
// says nothing about the context.
enum class CleanupContextKind : uint8_t { None, FocusedField };
VSR_ENUM_NAMES(DictationStatus, ("Connecting", "connecting"), ("Recording", "recording"),
               ("Waiting", "waiting"), ("Completed", "completed"), ("Error", "error"))
VSR_ENUM_NAMES(DictationLifecyclePhase, ("AsrStarted", "asr_started"), ("AsrCompleted", "asr_completed"),
               ("CleanupLocalStarted", "cleanup_local_started"),
               ("CleanupApiStarted", "cleanup_api_started"),
               ("CleanupWorkerDequeued", "cleanup_worker_dequeued"),
               ("CleanupModelReady", "cleanup_model_ready"),
               ("CleanupPromptPrepared", "cleanup_prompt_prepared"),
               ("CleanupPrefillCompleted", "cleanup_prefill_completed"),
               ("CleanupFirstTokenGenerated", "cleanup_first_token_generated"),
               ("CleanupFirstPartial", "cleanup_first_partial"),
               ("CleanupCompleted", "cleanup_completed"))
VSR_ENUM_NAMES(DictationErrorCode, ("LocalModelUnavailable", "local_model_unavailable"),
               ("CaptureGapExceeded", "capture_gap_exceeded"),
               ("ResumeRecoveryFailed", "resume_recovery_failed"),
               ("IncompleteTranscript", "incomplete_transcript"),
               ("RecordingTooLong", "recording_too_long"))
VSR_ENUM_NAMES(ModelLoadState, ("AlreadyLoaded", "already_loaded"), ("LoadedForRequest", "loaded_for_request"))
VSR_ENUM_NAMES(CleanupContextKind, ("None", "none"), ("FocusedField", "focused_field"))

struct CleanupInferenceMetrics {
  // All fields of this record are optional so that a figure that is unknown stays apart from one
  // that is 0: `reused_prompt_tokens` of 0 says nothing was reused, an empty one that no count was
  // given.
  std::optional<uint64_t> prompt_tokens;
  std::optional<uint64_t> generated_tokens;
  std::optional<uint64_t> reused_prompt_tokens;
  // The two limits are 32 bits wide and the token counts 64; a comparison widens the limit, but
  // storing a count in a limit would cut it.
  std::optional<uint32_t> max_tokens;
  std::optional<uint32_t> context_window_tokens;
  std::optional<ModelLoadState> model_load_state;
  std::optional<uint64_t> model_load_ms;
  std::optional<std::string> prompt_revision;
  // Character counts, not to be added to or compared with the token counts above.
  std::optional<uint64_t> input_chars;
  std::optional<CleanupContextKind> context_kind;
  std::optional<uint64_t> context_chars;
  std::optional<uint64_t> prompt_chars;
  bool operator==(const CleanupInferenceMetrics&) const = default;
};
VSR_REFLECT(CleanupInferenceMetrics, prompt_tokens, generated_tokens, reused_prompt_tokens, max_tokens,
            context_window_tokens, model_load_state, model_load_ms, prompt_revision, input_chars,
            context_kind, context_chars, prompt_chars)

struct AsrFinalizationMetrics {
  // Plain numbers, unlike the cleanup metrics: absence is expressed by the optional around the
  // whole record, so when it is present both times count as given, including 0.
  uint64_t drain_wait_ms = 0;
  uint64_t final_transcribe_ms = 0;
  bool operator==(const AsrFinalizationMetrics&) const = default;
};
VSR_REFLECT(AsrFinalizationMetrics, drain_wait_ms, final_transcribe_ms)

struct DictationStateUpdate {
  std::string session_id;
  uint64_t generation = 0;
  std::optional<uint64_t> event_timestamp_ms;
  std::optional<DictationLifecyclePhase> lifecycle_phase;
  // The one progress field that always has a value. The optional ones around it are filled as they
  // apply, so a reader should not take an empty field as an instruction to clear what an earlier
  // update said.
  DictationStatus status = DictationStatus::Connecting;
  // The transcript with its audio position, not a lifecycle state; that is in `status` and
  // `lifecycle_phase`.
  std::optional<TranscriptState> state;
  std::optional<std::string> result_text;
  std::optional<std::string> raw_result_text;
  std::optional<std::string> cleanup_text;
  // Three cases: empty, false and true. Writing `if (cleanup_is_final)` tests whether a value is
  // present and would also accept a present false, so the value has to be read out explicitly.
  std::optional<bool> cleanup_is_final;
  // Separate from `error`, so a failed cleanup can be reported while `status` is something other
  // than `Error`.
  std::optional<std::string> cleanup_error;
  std::optional<CleanupInferenceMetrics> cleanup_inference_metrics;
  std::optional<AsrFinalizationMetrics> asr_finalization_metrics;
  std::optional<DictationErrorCode> error_code;
  std::optional<std::string> error;
  bool operator==(const DictationStateUpdate&) const = default;
};
VSR_REFLECT(DictationStateUpdate, session_id, generation, event_timestamp_ms, lifecycle_phase, status,
            state, result_text, raw_result_text, cleanup_text, cleanup_is_final, cleanup_error,
            cleanup_inference_metrics, asr_finalization_metrics, error_code, error)

// --- meeting progress ---------------------------------------------------------------

enum class MeetingStreamStatus : uint8_t { Connecting, Streaming, Waiting, Completed, Incomplete, Error };
// `Unspecified` is a value of its own; an update without any job status leaves
// `meeting_job_status` empty instead.
enum class MeetingJobStatus : uint8_t {
  Unspecified, Queued, Diarizing, Running, Polishing, Succeeded, Failed, Canceled,
};
enum class MeetingSavePhase : uint8_t { DrainingAudio, FinalizingCheckpoint };
VSR_ENUM_NAMES(MeetingStreamStatus, ("Connecting", "connecting"), ("Streaming", "streaming"),
               ("Waiting", "waiting"), ("Completed", "completed"), ("Incomplete", "incomplete"),
               ("Error", "error"))
VSR_ENUM_NAMES(MeetingJobStatus, ("Unspecified", "unspecified"), ("Queued", "queued"),
               ("Diarizing", "diarizing"), ("Running", "running"), ("Polishing", "polishing"),
               ("Succeeded", "succeeded"), ("Failed", "failed"), ("Canceled", "canceled"))
VSR_ENUM_NAMES(MeetingSavePhase, ("DrainingAudio", "draining_audio"),
               ("FinalizingCheckpoint", "finalizing_checkpoint"))

struct MeetingStateUpdate {
  std::string session_id;
  uint64_t generation = 0;
  MeetingStreamStatus status = MeetingStreamStatus::Connecting;
  std::optional<TranscriptState> state;
  std::optional<std::string> error;
  // Free text here, whereas the dictation update uses the closed `DictationErrorCode`. A misspelt
  // code compiles, and a reader needs a branch for codes it does not know.
  std::optional<std::string> error_code;
  // The type sets no range for this or the job progress, and empty differs from a progress of 0.
  std::optional<double> upload_progress;
  std::optional<MeetingJobStatus> meeting_job_status;
  std::optional<double> meeting_job_progress;
  bool operator==(const MeetingStateUpdate&) const = default;
};
VSR_REFLECT(MeetingStateUpdate, session_id, generation, status, state, error, error_code, upload_progress,
            meeting_job_status, meeting_job_progress)

struct MeetingSaveProgress {
  MeetingSavePhase phase = MeetingSavePhase::DrainingAudio;
  double elapsed_seconds = 0;
  // Empty when there is no estimate, which must not be shown as 0 seconds left.
  std::optional<double> remaining_seconds;
  // In milliseconds, while the two durations above are in seconds: an elapsed value of 2.5
  // corresponds to 2500 here.
  uint64_t updated_at_ms = 0;
  bool operator==(const MeetingSaveProgress&) const = default;
};
VSR_REFLECT(MeetingSaveProgress, phase, elapsed_seconds, remaining_seconds, updated_at_ms)

// --- workflow view ------------------------------------------------------------------

enum class RecorderLifecycle : uint8_t { Active = 0, Inactive = 1 };
VSR_ENUM_NAMES(RecorderLifecycle, ("Active", "active"), ("Inactive", "inactive"))

struct SessionWorkflowSnapshot {
  std::string session_id;
  uint64_t generation = 0;
  // Part of the comparison, so two snapshots with identical contents and different versions are
  // unequal.
  uint64_t version = 0;
  SessionKind session_kind = SessionKind::Meeting;
  // The initializer differs from the enumeration's zero value, which is `Active`; a snapshot
  // without recorder data therefore starts as inactive.
  RecorderLifecycle recorder_lifecycle = RecorderLifecycle::Inactive;
  // Brings its own `generation` and `session_kind`, as the two progress records bring their own id
  // and generation. The type does not force these copies to agree with the fields above, so
  // whoever builds a snapshot must fill them consistently.
  std::optional<SessionState> recorder_session;
  // Nothing prevents both this and `meeting_state` from being set; `session_kind` tells which one
  // to expect.
  std::optional<DictationStateUpdate> dictation_state;
  std::optional<MeetingStateUpdate> meeting_state;
  std::optional<MeetingSaveProgress> meeting_save_progress;
  bool operator==(const SessionWorkflowSnapshot&) const = default;
};
VSR_REFLECT(SessionWorkflowSnapshot, session_id, generation, version, session_kind, recorder_lifecycle,
            recorder_session, dictation_state, meeting_state, meeting_save_progress)

// --- event payloads -------------------------------------------------------------------

struct SyncChunk {
  std::string session_id;
  uint64_t generation = 0;
  uint64_t timestamp = 0;
  uint64_t elapsed = 0;
  uint64_t sequence_id = 0;
  uint64_t duration = 0;
  float sys_amplitude = 0;
  // The length is not fixed by the type and may differ from `mic_spectrum`, so loops should use
  // each list's own size.
  std::vector<float> sys_spectrum;
  float sys_vad = 0;
  float mic_amplitude = 0;
  std::vector<float> mic_spectrum;
  float mic_vad = 0;
};
VSR_REFLECT(SyncChunk, session_id, generation, timestamp, elapsed, sequence_id, duration, sys_amplitude,
            sys_spectrum, sys_vad, mic_amplitude, mic_spectrum, mic_vad)

struct MicChunk {
  std::string session_id;
  uint64_t generation = 0;
  uint64_t timestamp = 0;
  uint64_t elapsed = 0;
  uint64_t sequence_id = 0;
  uint64_t duration = 0;
  float mic_amplitude = 0;
  std::vector<float> mic_spectrum;
  float mic_vad = 0;
  // The one field that `SyncChunk` lacks; in return this record has none of the system-audio
  // fields.
  float mic_snr_db = 0;
};
VSR_REFLECT(MicChunk, session_id, generation, timestamp, elapsed, sequence_id, duration, mic_amplitude,
            mic_spectrum, mic_vad, mic_snr_db)

// One meeting-analysis run of a session.
struct RuntimeInfo {
  std::string session_id;
  uint64_t generation = 0;
  uint64_t timestamp = 0;
  uint64_t elapsed = 0;
  uint64_t duration = 0;
  std::optional<MeetingAnalysis> meeting_analysis;
};
VSR_REFLECT(RuntimeInfo, session_id, generation, timestamp, elapsed, duration, meeting_analysis)

enum class PowerEventKind : uint8_t { LidClosed };
VSR_ENUM_NAMES(PowerEventKind, ("LidClosed", "lid_closed"))
struct PowerEvent {
  PowerEventKind kind = PowerEventKind::LidClosed;
};
VSR_REFLECT(PowerEvent, kind)

struct MeetingCaptureStopped {
  std::string session_id;
  uint64_t generation = 0;
  // An event built without a reason reads as a manual stop, so an emitter has to pass the real
  // one.
  StopReason reason = StopReason::ManualStop;
};
VSR_REFLECT(MeetingCaptureStopped, session_id, generation, reason)

struct MeetingCheckpointReady {
  // Has the same fields as `MeetingCaptureStopped` but is a type of its own, because the variant
  // tells the two events apart by type alone.
  std::string session_id;
  uint64_t generation = 0;
  StopReason reason = StopReason::ManualStop;
};
VSR_REFLECT(MeetingCheckpointReady, session_id, generation, reason)

struct SessionAudioOutputReady {
  std::string session_id;
  uint64_t generation = 0;
  SessionKind session_kind = SessionKind::Meeting;
  std::filesystem::path path;
};
VSR_REFLECT(SessionAudioOutputReady, session_id, generation, session_kind, path)

enum class WarmUpPhase : uint8_t { Loading, Ready, Error };
VSR_ENUM_NAMES(WarmUpPhase, ("Loading", "loading"), ("Ready", "ready"), ("Error", "error"))
struct ModelWarmUpStatus {
  PreloadModel model = PreloadModel::Asr;
  WarmUpPhase phase = WarmUpPhase::Loading;
  // Independent of `phase` as far as the type goes; a reader should look at the phase first.
  std::optional<std::string> error;
};
VSR_REFLECT(ModelWarmUpStatus, model, phase, error)

struct GrpcAuthTokenRefreshRequested {
  std::string session_id;
  std::optional<std::string> reason;
};
VSR_REFLECT(GrpcAuthTokenRefreshRequested, session_id, reason)

// The events channel's element. A RuntimeEvent is moved into the channel and
// belongs to its receiver from then on.
using RuntimeEvent =
    std::variant<SyncChunk, MicChunk, RuntimeInfo, PowerEvent, MeetingCaptureStopped,
                 MeetingCheckpointReady, SessionAudioOutputReady, State, Box<SessionWorkflowSnapshot>,
                 ModelWarmUpStatus, GrpcAuthTokenRefreshRequested>;

// The JS kind of an event ("sync_chunk" ... "grpc_auth_token_refresh_requested").
std::string_view event_kind(const RuntimeEvent& e);

// Capacity of the events channel.
inline constexpr std::size_t kRuntimeEventCapacity = 10000;

}  // namespace vantro::session_runtime
