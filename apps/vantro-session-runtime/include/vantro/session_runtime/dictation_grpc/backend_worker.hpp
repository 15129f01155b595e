// The backend route of a dictation: one async worker task per session
// between the session thread and the backend speech service.
//
// Streamed: audio goes to StreamDictation as it is captured; every chunk is
// kept, so that a broken stream is resumed (the service continues its
// session and the unacknowledged audio is re-sent) or, when the service has
// lost the session, replayed from the first chunk into a new one. Oneshot:
// the whole recording is encoded into one FLAC file, uploaded in 256 KiB
// chunks from the service's resume offset, and the result comes back at
// once (fast path) or from a job that is polled.
//
// Every phase reaches JS as a dictation state record; each session ends
// with exactly one final record, completed or error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <grpcpp/support/status.h>

#include "kavlo/base/channel.hpp"
#include "vantro/session_runtime/async_runtime/async_channel.hpp"
#include "vantro/session_runtime/backend/channel.hpp"
#include "vantro/session_runtime/backend/client.hpp"
#include "vantro/session_runtime/backend/endpoint.hpp"
#include "vantro/session_runtime/backend_recovery/async_clock.hpp"
#include "vantro/session_runtime/backend_recovery/transcript_folding.hpp"
#include "vantro/session_runtime/records/dictation.hpp"
#include "vantro/session_runtime/records/session.hpp"
#include "vantro/session_runtime/server/auth_check.hpp"
#include "vantro/session_runtime/state/runtime_state.hpp"

namespace vantro::session_runtime {

inline constexpr const char* kDictationGrpcTarget = "vantro_session_runtime::dictation_grpc";

// ---- commands from the session ------------------------------------------------

struct DictationAudioChunk {
  std::string pcm;  // 16-bit little-endian mono at 16 kHz
  uint64_t sequence_id = 0;
};
struct DictationEndOfStream {
  // Dropped by the worker as soon as it has taken the request.
  std::optional<kavlo::Sender<bool>> ack;
};
using DictationCommand = std::variant<DictationAudioChunk, DictationEndOfStream>;

// ---- the session context --------------------------------------------------------

// Asks the front end for a new auth token: (session id, reason).
using TokenRefreshHook = std::function<void(const std::string&, const std::string&)>;

struct DictationSessionContext {
  std::string session_id;
  uint64_t generation = 0;
  DictationConfig config;
  std::string app_user_id;  // the auth context's user
  TextMap otel_carrier;
  bool oneshot = false;
  bool enable_resumption = false;
  bool force_rerun = false;
  bool fast_path = false;
  SessionRegistry registry;
  std::shared_ptr<RecorderContextSlot> recorder_context;  // pushed tokens; may be null
  TokenRefreshHook refresh_token;                         // may be empty
  std::string grpc_url;
  backend::TlsRootMode tls_root_mode = backend::TlsRootMode::Auto;
  std::shared_ptr<AsyncClock> clock;  // null: the real clock
  AsyncClock& clock_ref() const;
};

// The token the front end pushed for this session's user, or none (a token
// of another user is ignored with a warning).
std::optional<std::string> resolve_dictation_auth_token(const DictationSessionContext& ctx);
// The value of the "token" request metadata: the pushed token, OSTREL_TOKEN,
// or a locally signed JWT; an error when there is none or it cannot be sent.
kavlo::Result<std::string> build_dictation_request_auth(const DictationSessionContext& ctx);
// Calls the refresh hook, when there is one.
void request_token_refresh(const DictationSessionContext& ctx, const std::string& reason);

// ---- streaming state -------------------------------------------------------------------

struct RetainedTranscripts {
  std::vector<Transcript> transcripts;
  double audio_time = 0;
  uint64_t sequence_id = 0;
};

// The state of a streamed dictation that survives reconnects.
struct DictationStreamState {
  StreamTranscripts stream;
  BufferedAudio audio;
  std::optional<uint64_t> flush_cursor;
  std::optional<std::string> final_text;
  std::optional<RetainedTranscripts> retained;
  std::optional<std::chrono::steady_clock::time_point> end_of_stream_deadline;
  bool waiting_for_result = false;
  bool end_of_stream_sent = false;
  bool flush_buffer_after_init = false;
  bool has_received_init = false;
  bool fresh_replay_scheduled = false;
  bool fresh_replay_in_progress = false;

  TranscriptState current() const { return stream.snapshot(); }
};

// Keeps the chunk unless the stop was requested or its id is buffered.
void buffer_dictation_audio_chunk(DictationStreamState& state, const DictationAudioChunk& chunk);
// The retained snapshot when a fresh replay has not yet caught up with it,
// otherwise the current transcripts.
TranscriptState best_available_transcripts(const DictationStreamState& state);
// Logs and measures one resume-recovery transition.
void record_dictation_resume_recovery(const DictationSessionContext& ctx, const DictationStreamState& state,
                                      std::string_view failure_cause, std::string_view retry_outcome,
                                      std::string_view final_outcome);

enum class ResumeMode : uint8_t { NewSession = 0, FreshReplay = 1, ResumeSession = 2 };

struct ResumeStateMissing {
  bool fresh_replay_allowed = false;
};
// Only a NOT_FOUND in ResumeSession mode is a missing resume state.
std::optional<ResumeStateMissing> classify_resume_state_error(ResumeMode mode, const grpc::Status& status,
                                                              const backend::ResponseMetadata& trailers);

bool result_covers_recorded_audio(const DictationStreamState& state, const ::vantro::ostrel::v1::DictationResult& r);

struct DictationFinalTexts {
  std::optional<std::string> result_text;
  std::optional<std::string> raw_result_text;
};
// The texts of the final transcripts, each trimmed, empty ones skipped,
// joined with one space; none when nothing is left.
std::optional<std::string> join_final_transcript_texts(const std::vector<Transcript>& transcripts);
// Applies the result's state and builds both texts.
DictationFinalTexts assemble_dictation_final_result(DictationStreamState& state,
                                                    const ::vantro::ostrel::v1::DictationResult& r);

// ---- one stream attempt ---------------------------------------------------------------

struct DictationStreamOutcome {
  enum class Kind : uint8_t { Completed, ResumeStateMissing, RecoveryFailed, Incomplete, Fatal, Retryable };
  Kind kind = Kind::Retryable;
  std::string message;  // the cause for RecoveryFailed
  bool was_streaming = false;
  bool unauthenticated = false;
  bool fresh_replay_allowed = false;
  DictationFinalTexts texts;
};

// What the worker's event loop is fed: the session's commands and the
// completions of its own network operations and timers.
struct DictationWorkerEvent;
using DictationEventSender = AsyncSender<DictationWorkerEvent>;
using DictationEventReceiver = AsyncReceiver<DictationWorkerEvent>;

// ---- entry points ------------------------------------------------------------------------

// The worker task: the streaming route, or the oneshot route when
// ctx.oneshot is set. Ends when the session has its final record.
asio::awaitable<void> start_dictation_grpc_worker(DictationSessionContext ctx,
                                                  kavlo::Receiver<DictationCommand> commands);

// Moves the commands of a blocking channel into an unbounded async one on
// a detached thread that ends with the blocking channel.
AsyncReceiver<DictationCommand> spawn_dictation_command_forwarder(kavlo::Receiver<DictationCommand> commands);

// The oneshot route (run by start_dictation_grpc_worker).
asio::awaitable<void> run_dictation_oneshot_worker(DictationSessionContext ctx,
                                                   AsyncReceiver<DictationCommand> commands);

// Number of streaming workers running now.
uint64_t running_dictation_stream_workers();

}  // namespace vantro::session_runtime
