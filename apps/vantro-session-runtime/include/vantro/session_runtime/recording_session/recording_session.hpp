// The recording session: what the session thread runs for a meeting. It
// pairs the microphone and system-audio tracks into one pipeline, writes the
// checkpoint folder and the session audio, feeds the meeting route, starts
// meeting analysis and answers every command of the session.
//
//   set_default_session_bodies(std::make_shared<RecordingSessionBodies>(dictation_bodies));
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kavlo/base/channel.hpp"
#include "kavlo/base/error.hpp"
#include "vantro/session_runtime/checkpoint/checkpoint.hpp"
#include "vantro/session_runtime/record_session/meeting_analysis.hpp"
#include "vantro/session_runtime/meeting_grpc/commands.hpp"
#include "vantro/session_runtime/server/auth_check.hpp"
#include "vantro/session_runtime/record_session/recorder_stopped.hpp"
#include "vantro/session_runtime/server/session_bodies.hpp"
#include "vantro/voice_engine/codec/pcm16.hpp"

namespace vantro::session_runtime {

inline constexpr const char* kRecordingTarget = "vantro_session_runtime::recording_session";

using voice_engine::codec::samples_to_pcm16;
// 16-bit samples as little-endian bytes (what the backend worker sends).
std::vector<uint8_t> pcm16_to_le_bytes(const std::vector<int16_t>& samples);

// ---- meeting routes ---------------------------------------------------------------

// Audio for the backend meeting worker: 16-bit little-endian bytes.
using BackendMeetingAudio = MeetingAudioChunk;
// Audio for the on-device meeting stream.
struct LocalMeetingAudio {
  std::vector<float> microphone;
  std::vector<float> system;
  // Samples of each track dropped since the previous block that got through
  // (the route's input was full); the route keeps its clock on captured time.
  uint64_t skipped_samples = 0;
};

using MeetingWorkerStatus = MeetingStreamStatus;

// Events of the local meeting stream, turned into meeting state updates.
struct LocalMeetingEvent {
  enum class Kind { Update, Finished, Failed } kind = Kind::Update;
  std::optional<TranscriptState> state;
  double received_audio_time = 0;  // Finished
  std::string message;             // Failed
};

struct LocalMeetingEventSink {
  std::string session_id;
  uint64_t generation = 0;
  SessionRegistry registry;
  std::shared_ptr<std::atomic<uint64_t>> captured_audio_ns;
  std::shared_ptr<std::atomic<bool>> capture_incomplete;
  void on_local_meeting_event(const LocalMeetingEvent& event) const;
};

// What a started route hands the session. Exactly one of the two senders is
// valid. `finish` blocks until the route has ended (after the recorder-stopped
// notice) and returns its completion status, or an error for a thread that
// ended abnormally or a completion channel that closed.
struct StartedMeetingRoute {
  // Audio, configuration and the end of the capture, in order.
  kavlo::Sender<MeetingCommand> backend;
  kavlo::Sender<LocalMeetingAudio> local;
  MeetingRouteInputs stopped;
  std::function<void(const MeetingConfigUpdate&)> config_update;  // backend only
  // The people (attendee uuids) shown as speaking by one meeting analysis,
  // with its time in seconds since the recording started (local only).
  std::function<void(std::vector<std::string> people, double time)> speaker_observations;
  std::function<kavlo::Result<MeetingWorkerStatus>()> finish;
  // Where meeting-analysis runs send people and speaking names, and
  // speaker cues (each optional).
  kavlo::Sender<MeetingDownstreamMessage> analysis_downstream;
  kavlo::Sender<SpeakerCues> speaker_cues;
  // Optional, backend only. A look at the completion channel without
  // waiting: nothing pending, the final status (taken), or an error when
  // the channel closed without one.
  std::function<std::optional<kavlo::Result<MeetingWorkerStatus>>()> poll_status;
  // Optional, backend only: who was speaking at `seconds` of audio; false
  // when the worker has closed its input.
  std::function<bool(const std::vector<std::string>& names, double seconds)> speaking_attendees;
  // Optional, backend only: the end of stream without a captured audio time
  // (a replay); false when the worker has closed its input. Without it a
  // replay sends `stopped` with the replayed audio time.
  std::function<bool()> end_of_stream;
};


struct MeetingRouteRequest {
  std::string session_id;
  uint64_t generation = 0;
  MeetingConfig config;
  RecorderIdentity identity;
  std::shared_ptr<std::atomic<bool>> capture_incomplete;
  LocalMeetingEventSink local_sink;  // for the local route
  // For the backend route.
  std::string grpc_url;
  TextMap otel_carrier;
  std::shared_ptr<RecorderContextSlot> recorder_context;
  uint8_t connection_flag = 2;
  bool oneshot = false;                          // upload as one file (replays)
  std::optional<uint64_t> expected_chunk_count;  // replays
  bool force_rerun = false;                      // replays
};

// The meeting transcription routes (backend worker, on-device meeting
// engine). None is installed until those routes exist: a meeting then
// records without transcription. Tests install scripted ones.
class MeetingRoutes {
 public:
  virtual ~MeetingRoutes() = default;
  virtual kavlo::Result<StartedMeetingRoute> start_backend(const MeetingRouteRequest& request) = 0;
  virtual kavlo::Result<StartedMeetingRoute> start_local(const MeetingRouteRequest& request) = 0;
};
void set_meeting_routes(std::shared_ptr<MeetingRoutes> routes);
// The installed routes (null when none).
std::shared_ptr<MeetingRoutes> meeting_routes();

// ---- session ------------------------------------------------------------------------

// The session thread's entry for a recording session.
kavlo::Status recording_session_main(RecordingSessionArgs args);

// Runs recording sessions; the other two bodies go to `others` (none: the
// refusing defaults).
class RecordingSessionBodies final : public SessionBodies {
 public:
  explicit RecordingSessionBodies(std::shared_ptr<SessionBodies> others = nullptr)
      : others_(others ? std::move(others) : unavailable_session_bodies()) {}
  kavlo::Status dictation_session_run(DictationSessionArgs args) override;
  kavlo::Status recording_session_main(RecordingSessionArgs args) override;
  kavlo::Status replay_session_run(ReplaySessionArgs args) override;

 private:
  std::shared_ptr<SessionBodies> others_;
};

// Run on the loudness post-process thread: rewrites the intermediate file
// into the output with the two channel gains and deletes it.
struct LoudnessPostProcessInput {
  std::optional<double> mic_lufs, mic_gain, sys_lufs, sys_gain;
  std::optional<std::string> intermediate_path, output_path;
  std::string session_id;
};
kavlo::Status run_loudness_post_process(const LoudnessPostProcessInput& input);

// ---- meeting performance metrics ---------------------------------------------------

struct MeetingMetricSession {
  std::string session_id;
  uint64_t generation = 0;
  InferenceBackend inference_backend = InferenceBackend::Server;
  std::optional<std::string> user_id, db_user_id, device_id, app_version, app_build, app_commit,
      deployment_environment, device_platform;
  bool operator==(const MeetingMetricSession&) const = default;
};

using MetricAttributes = std::vector<std::pair<std::string, std::string>>;

struct MeetingObservation {
  MetricAttributes attributes;
  std::string instrument;
  double value = 0;
};

enum class MeetingQueueKind : uint8_t {
  CheckpointFlac, IntermediateFlac, MeetingGrpc, MeetingLocal, MicResampler, SystemResampler
};
const char* meeting_queue_kind_text(MeetingQueueKind kind);

void register_meeting_metric_session(MeetingMetricSession session);
void unregister_meeting_metric_session(const std::string& session_id, uint64_t generation);

void record_input_buffer_stats(const std::string& session_id, uint64_t generation, uint8_t source, uint64_t backlog,
                               std::optional<double> duration);
void record_queue_backlog(const std::string& session_id, uint64_t generation, MeetingQueueKind kind, uint64_t backlog);
void record_elapsed(const std::string& session_id, uint64_t generation, double seconds);
void clear_meeting_observation_cache();

MetricAttributes meeting_metric_session_attributes(const MeetingMetricSession& session);
MetricAttributes meeting_metric_attributes(const std::string& session_id, uint64_t generation,
                                           const MetricAttributes& extra);
std::vector<MeetingObservation> collect_meeting_performance_observations();
// Number of times the observation set was computed (not served from cache).
uint64_t meeting_observation_computations();

void record_checkpoint_ready_duration(double seconds, const MetricAttributes& attributes);
void record_checkpoint_finalize_duration(double seconds, const MetricAttributes& attributes);

// Feeds the meeting performance gauges from this registry.
void install_meeting_performance_source();

#ifdef KAVLO_TEST_HOOKS
void reset_meeting_performance_for_tests();
#endif

}  // namespace vantro::session_runtime
