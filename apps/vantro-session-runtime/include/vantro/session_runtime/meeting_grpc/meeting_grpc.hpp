// The backend route of a meeting: one worker task per session that either
// streams the meeting live over StreamMeeting (reconnecting with resume or a
// full replay of the buffered audio) or, in oneshot mode, encodes the whole
// meeting into one stereo FLAC file, uploads it and polls the backend's job.
// Both publish the meeting's state into the session registry and hand one
// final status back to the session.
//
//   auto worker = start_meeting_grpc_worker(std::move(start));
//   worker->commands.send(MeetingAudioChunk{mic, sys, 0});
//   worker->commands.send(MeetingEndOfStream{12.8, std::nullopt});
//   auto status = worker->completion.recv();   // Completed, Incomplete or Error
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "kavlo/base/channel.hpp"
#include "kavlo/base/error.hpp"
#include "vantro/ostrel/v1/ostrel.pb.h"
#include "vantro/session_runtime/async_runtime/app_runtime.hpp"
#include "vantro/session_runtime/async_runtime/async_channel.hpp"
#include "vantro/session_runtime/backend/channel.hpp"
#include "vantro/session_runtime/backend/client.hpp"
#include "vantro/session_runtime/backend_recovery/async_clock.hpp"
#include "vantro/session_runtime/meeting_grpc/commands.hpp"
#include "vantro/session_runtime/records/meeting.hpp"
#include "vantro/session_runtime/server/auth_check.hpp"
#include "vantro/session_runtime/state/runtime_state.hpp"
#include "vantro/session_runtime/records/session.hpp"

namespace vantro::session_runtime::meeting_grpc {

namespace v1 = ::vantro::ostrel::v1;

inline constexpr const char* kWorkerTarget = "vantro_session_runtime::meeting_grpc::worker";
inline constexpr const char* kStreamingTarget = "vantro_session_runtime::meeting_grpc::streaming";
inline constexpr const char* kStateTarget = "vantro_session_runtime::meeting_grpc::state";
inline constexpr const char* kOneshotTarget = "vantro_session_runtime::meeting_grpc::oneshot";

// ---- settings ----------------------------------------------------------------------

// Edit-distance limits of speaker matching (SPEAKER_MATCH_MAX_DISTANCE,
// SPEAKER_MATCH_MAX_DISTANCE_RATIO), read anew for every worker.
struct SpeakerMatchConfig {
  uint64_t max_distance = 4;
  float max_distance_ratio = 0.4f;
  static SpeakerMatchConfig from_env();
};

// A retry family: how many retries, the first back-off and the largest.
struct RetryPolicy {
  uint32_t max_retries = 0;
  uint64_t backoff_ms = 0;
  uint64_t backoff_max_ms = 0;
};

// The meeting worker's OSTREL_* settings, read once per worker. Durations
// are kept as whole units as the variables give them.
struct MeetingGrpcConfig {
  uint64_t end_of_transcript_timeout_s = 30;
  uint64_t connect_timeout_s = 5;
  uint64_t ping_interval_ms = 3000;  // never 0 (0 is read as 1 ms)
  uint64_t keepalive_interval_ms = 20000;
  uint64_t keepalive_timeout_ms = 20000;
  uint64_t reconnect_backoff_ms = 200;  // 0 is read as 1 ms
  uint64_t reconnect_backoff_max_ms = 10000;
  uint64_t offline_poll_interval_ms = 500;
  uint64_t offline_poll_max_interval_ms = 2000;
  uint64_t offline_poll_timeout_s = 1800;
  RetryPolicy submit{2, 500, 2000};
  RetryPolicy lock_contention{7, 2000, 10000};
  uint64_t lock_contention_max_total_wait_ms = 300000;
  RetryPolicy confirm_read{3, 300, 2000};
  RetryPolicy preflight{2, 500, 2000};
  static MeetingGrpcConfig from_env();
};

// The capped exponential back-off every meeting retry uses: min(base * 2^k,
// max(base, cap)) in ms with base at least 1 and saturating arithmetic; then
// k += 1.
uint64_t next_backoff_delay(uint64_t base_ms, uint64_t cap_ms, uint32_t& k);


// ---- meeting state publishing ------------------------------------------------------

struct MeetingStatePart {
  MeetingStreamStatus status = MeetingStreamStatus::Connecting;
  std::optional<TranscriptState> state;
  std::optional<std::string> error;
  std::optional<std::string> error_code;
  std::optional<double> upload_progress;
  std::optional<double> meeting_job_progress;
  std::optional<MeetingJobStatus> meeting_job_status;
};

// Applies the meeting part of a session's state to the registry entry of
// (session id, generation); nothing happens without such an entry. An error
// without transcripts keeps the transcripts already shown.
void publish_meeting_state_update(const SessionRegistry& registry, std::string_view session_id, uint64_t generation,
                                  MeetingStatePart part);

// ---- token --------------------------------------------------------------------------

using TokenRefreshCallback = std::function<void(std::string session_id, std::string reason)>;

// The session's token-refresh callback behind a mutex, shared by its workers.
struct TokenRefreshHolder {
  std::mutex mu;
  std::shared_ptr<TokenRefreshCallback> callback;
};
// Calls the callback (when one is installed) outside the lock.
void invoke_shared_callback(TokenRefreshHolder& holder, std::string_view session_id, std::string_view reason);

// What a meeting session's backend calls are made for.
struct MeetingContext {
  std::string grpc_url;
  std::string session_id;
  std::string app_user_id;
  MeetingConfig config;  // user_people_id, people, languages, hot_words
  TextMap otel_carrier;
  uint64_t generation = 0;
  std::optional<uint64_t> expected_chunk_count;  // replays only
  bool force_rerun = false;                      // replays only
  // The front end's pushed token lives here (with the user it was pushed for).
  std::shared_ptr<RecorderContextSlot> auth;
  backend::TlsRootMode tls_root_mode = backend::TlsRootMode::Auto;
};

struct MeetingTokenError {
  bool missing = false;  // no token source at all
  std::string text;
};
// The pushed token when it belongs to the session's user (else a warning and
// it is ignored), else OSTREL_TOKEN, else a locally signed JWT; as a metadata
// value.
std::expected<std::string, MeetingTokenError> resolve_meeting_auth_token(const MeetingContext& ctx);

inline constexpr uint32_t kTokenRefreshAttempts = 3;
inline constexpr std::chrono::milliseconds kTokenRefreshWait{1500};
// Asks the front end for a token (at most three times, 1.5 s apart) while
// none is available; any other token failure returns at once.
asio::awaitable<std::expected<std::string, std::string>> resolve_auth_token_with_refresh(const MeetingContext& ctx,
                                                                                       TokenRefreshHolder& refresh,
                                                                                       std::string_view label,
                                                                                       AsyncClock& clock);

// ---- meeting stream state -----------------------------------------------------------

inline constexpr std::size_t kMaxObservationsPerName = 2000;

struct MeetingStreamState {
  bool replay_start_fixed = false;
  uint64_t replay_start = 0;
  std::optional<double> captured_audio_time;
  std::vector<Transcript> transcripts;
  double audio_time = 0;
  uint64_t sequence_id = 0;
  std::vector<PeopleCandidate> people;
  std::optional<std::vector<TranscriptSpeakerCue>> speaker_cues;
  std::map<std::string, std::deque<double>> observations;
  SpeakerMatchConfig limits;
  std::optional<std::chrono::steady_clock::time_point> end_of_transcript_deadline;
  std::unordered_map<std::string, Transcript> transcript_map;
  std::map<uint64_t, MeetingAudioChunk> audio;
  int64_t acknowledged_sequence_id = -1;
  bool init_received = false;
  bool end_of_stream_sent = false;
  bool replay_pending = false;
  bool capture_final = false;

  // Empty, with the limits read from the environment.
  static MeetingStreamState create();
  TranscriptState transcript_state() const;
};

void apply_meeting_command(MeetingStreamState& s, const MeetingCommand& c);
void apply_meeting_init(MeetingStreamState& s, const v1::StreamState& init);
struct DeltaCounts {
  std::size_t upserts = 0, deletes = 0, before = 0, after = 0;
};
DeltaCounts apply_stream_delta(MeetingStreamState& s, const v1::StreamDelta& delta);
std::optional<std::vector<TranscriptSpeakerCue>> current_config_stream(const MeetingStreamState& s);


// ---- one StreamMeeting call ---------------------------------------------------------

enum class MeetingStreamMode : uint8_t { Fresh = 0, FreshReplay = 1, Resume = 2 };

struct MeetingStreamOutcome {
  enum class Kind { Completed, Incomplete, Fatal, Disconnected } kind = Kind::Disconnected;
  std::string text;  // fatal: the error; disconnected: the reason
  bool was_streaming = false;
  bool unauthenticated = false;
  bool resume_rejected = false;
  bool fresh_replay_committed = false;
};


// ---- the worker ---------------------------------------------------------------------

struct MeetingGrpcWorkerArgs {
  MeetingContext context;
  kavlo::Receiver<MeetingCommand> commands;
  SessionRegistry registry;
  std::shared_ptr<TokenRefreshHolder> token_refresh;
  std::shared_ptr<std::atomic<bool>> capture_gap;
  kavlo::Sender<MeetingStreamStatus> completion;
  bool oneshot = false;
  // Set by the owner to stop a worker that cannot finish (a backend that
  // stays unreachable): it ends with status Error at its next step.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // Settings override (tests); from the environment when absent.
  std::optional<MeetingGrpcConfig> config;
  // Waits of the oneshot path (back-offs, token waits, polls).
  std::shared_ptr<AsyncClock> clock = real_async_clock();
};

// The task body: runs to the meeting's end, then sends the final status.
asio::awaitable<void> run_meeting_grpc_worker(MeetingGrpcWorkerArgs args);

// The oneshot path (what the worker runs in oneshot mode); returns the final
// status: Completed, Incomplete or Error.
asio::awaitable<MeetingStreamStatus> run_oneshot_meeting_worker(MeetingGrpcWorkerArgs& args,
                                                                const MeetingGrpcConfig& config);

// The oneshot path's command queue: expected chunks + 8, within 1024..65536
// (1024 when the count is unknown).
std::size_t oneshot_bridge_capacity(std::optional<uint64_t> expected_chunks);

// A started worker as a session thread holds it.
struct MeetingWorkerHandle {
  kavlo::Sender<MeetingCommand> commands;
  kavlo::Receiver<MeetingStreamStatus> completion;
  TaskHandle task;
  std::shared_ptr<std::atomic<bool>> stop;
};

inline constexpr std::size_t kMeetingCommandCapacity = 1024;

// Starts the worker on the shared async runtime. `args.commands` and
// `args.completion` are replaced by fresh channels whose other ends the
// handle holds.
kavlo::Result<MeetingWorkerHandle> start_meeting_grpc_worker(MeetingGrpcWorkerArgs args);

// Installs the backend meeting route of recording sessions.
void install_backend_meeting_routes();

// Test builds only: the room of a submit call's request channel (0: the
// default of 256 messages), so that a small upload is still being sent when
// the server ends the call.
void set_submit_request_capacity_for_tests(std::size_t capacity);

// ---- oneshot errors -----------------------------------------------------------------

struct OneshotMeetingError {
  enum class Kind { InvalidToken, GetUploadStateFailed, GetExistingJobFailed, ResetUploadFailed } kind =
      Kind::InvalidToken;
  std::string text;  // InvalidToken
  std::string job_id;
  int code = 255;  // gRPC code; 255 for InvalidToken
  std::string message;
  bool transport_layer = false;
  std::string display() const;
  std::string debug() const;
};

struct MeetingUploadFailure {
  std::string message;
  std::optional<std::string> error_code;
  std::string debug() const;
};

inline constexpr const char* kWorkerStoppedText = "Meeting gRPC worker stopped before the meeting finished";

inline constexpr const char* kLockContentionExhaustedCode = "upload_lock_contention_exhausted";

}  // namespace vantro::session_runtime::meeting_grpc
