// The replay of a meeting checkpoint folder: what the replay session thread
// runs for a `replay` call that is not a dictation replay.
//
// Pipeline replay (no meeting configuration, or the `server` backend): the
// stereo audio.flac is decoded into a microphone and a system track, paired
// by the syncer, cleaned by the preprocessor and written to the session
// audio output (its intermediate file); with a backend meeting worker (the
// installed MeetingRoutes) every block is streamed to it. Afterwards the
// stored meeting analyses are sent again as runtime_info events.
//
// Local offline replay (the `local` backend): the whole checkpoint goes
// through the installed OfflineMeetingProcessor on a worker thread; Stop
// cancels it. The audio output is then normalised per channel.
//
// A replay only reads its checkpoint folder.
//
//   set_default_session_bodies(std::make_shared<ReplaySessionBodies>(
//       std::make_shared<RecordingSessionBodies>(dictation_bodies)));
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kavlo/base/error.hpp"
#include "vantro/session_runtime/checkpoint/checkpoint.hpp"
#include "vantro/session_runtime/recording_session/recording_session.hpp"
#include "vantro/session_runtime/records/meeting.hpp"
#include "vantro/session_runtime/server/session_bodies.hpp"

namespace vantro::session_runtime {

inline constexpr const char* kReplayTarget = "vantro_session_runtime::replay_session";

// Fixed values of the pipeline replay.
inline constexpr uint8_t kReplayChannels = 2;
inline constexpr uint64_t kReplayBlockNanos = 128'000'000;

// ---- on-device offline meeting processing -------------------------------------------

// What the offline processing is given besides the audio.
struct OfflineMeetingConfig : MeetingEngineSettings {
  std::string session_id;
  // The checkpoint's meeting analyses; absent when none could be read.
  std::optional<std::vector<CheckpointMeetingAnalysis>> meeting_analysis_events;
  bool skip_llm_cleanup = false;
};

struct OfflineMeetingResult {
  std::vector<Transcript> transcripts;
  double audio_time_seconds = 0;  // the transcript state's audio time
  double processing_seconds = 0;
  std::optional<std::string> text;
  uint64_t audio_length_ns = 0;   // length of the processed audio
};

struct OfflineMeetingRequest {
  std::string session_id;
  uint64_t generation = 0;
  std::filesystem::path audio_path;  // the checkpoint's stereo audio.flac
  OfflineMeetingConfig config;
  // Set by Stop; the processing checks it and then ends with
  // offline_meeting_cancelled().
  std::shared_ptr<std::atomic<bool>> cancelled;
  // Where the processing publishes its MeetingStateUpdate progress.
  SessionRegistry registry;
};

// The error of a processing stopped through `cancelled` (the meeting
// engine's, voice_engine/records/meeting.hpp).
using voice_engine::is_offline_meeting_cancelled;
using voice_engine::kOfflineMeetingCancelledCode;
using voice_engine::kOfflineMeetingCancelledText;
using voice_engine::offline_meeting_cancelled;

// The on-device offline meeting processing (the meeting engine). Runs on a
// worker thread of the replay, one call at a time per replay.
class OfflineMeetingProcessor {
 public:
  virtual ~OfflineMeetingProcessor() = default;
  virtual kavlo::Result<OfflineMeetingResult> run_offline_meeting(const OfflineMeetingRequest& request) = 0;
};
// None is installed until the meeting engine provides one: a local replay
// then fails with "On-device offline meeting processing is not available in
// this build". Null uninstalls.
void set_offline_meeting_processor(std::shared_ptr<OfflineMeetingProcessor> processor);

// ---- the replay session -------------------------------------------------------------

// The replay's own state, published through the session registry.
struct ReplaySessionState {
  std::string session_id;
  uint64_t generation = 0;
  RecorderState recorder_state = RecorderState::recording();
  std::optional<InferenceBackend> inference_backend;
  // The backend meeting worker, when one was started.
  std::optional<StartedMeetingRoute> meeting;
  bool worker_finished_early = false;
};

void publish_replay_state(const ReplaySessionState& state, const SessionRegistry& registry);

// The replay body; answers the start acknowledgement and every command.
kavlo::Status replay_session_run(ReplaySessionArgs args);

// Runs meeting replays; the other two bodies go to `others` (none: the
// refusing defaults).
class ReplaySessionBodies final : public SessionBodies {
 public:
  explicit ReplaySessionBodies(std::shared_ptr<SessionBodies> others = nullptr)
      : others_(others ? std::move(others) : unavailable_session_bodies()) {}
  kavlo::Status dictation_session_run(DictationSessionArgs args) override;
  kavlo::Status recording_session_main(RecordingSessionArgs args) override;
  kavlo::Status replay_session_run(ReplaySessionArgs args) override;

 private:
  std::shared_ptr<SessionBodies> others_;
};

// ---- pieces shared by both modes ------------------------------------------------------

// The non-blank lines of meeting_analysis.json in file order ("\r\n" ends a
// line like "\n"); a missing file has none.
kavlo::Result<std::vector<std::string>> read_meeting_analysis(const CheckpointPaths& paths);

// Sends every stored analysis again as a runtime_info event (timestamp 0,
// elapsed = duration = `elapsed_ns`) and tells a running backend worker who
// was speaking. Failures are logged.
void replay_meeting_analysis_events(const ReplaySessionArgs& args, ReplaySessionState& state,
                                    const CheckpointPaths& paths, uint64_t elapsed_ns);

// The people list for the backend worker: grpc_people.json when it exists
// and reads, else the meeting configuration's people.
std::optional<std::vector<PeopleCandidate>> replay_people(const CheckpointPaths& paths,
                                                          const std::optional<MeetingConfig>& config);

// The two-pass, voice-gated loudness normalisation of a stereo checkpoint
// audio file into `output_path`, one gain per channel.
kavlo::Status normalize_stereo_flac(const std::filesystem::path& source_path,
                                    const std::filesystem::path& output_path);

}  // namespace vantro::session_runtime
