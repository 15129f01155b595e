// The replay's on-device branch: a checkpoint's stereo audio processed
// offline by the meeting engine, with progress on the session registry.
#include "vantro/session_runtime/local_meeting/replay_processor.hpp"

#include <memory>
#include <utility>

#include "vantro/session_runtime/replay_session/replay_session.hpp"

namespace vantro::session_runtime {

namespace ve = vantro::voice_engine::meeting;

// Builds a callback that owns its copies of the id, generation and registry, so it can be called
// after the caller's arguments are gone. Each call publishes a fresh update whose stream status
// stays Waiting; only the job status and the fraction tell how far the run is.
ve::OfflineProgress registry_progress(std::string session_id, uint64_t generation, SessionRegistry registry) {
  return [session_id = std::move(session_id), generation, registry = std::move(registry)](ve::OfflineStage stage,
                                                                                           double fraction) {
    MeetingStateUpdate u;
    u.session_id = session_id;
    u.generation = generation;
    u.status = MeetingStreamStatus::Waiting;
    // Any stage other than the two named here is shown as Polishing, so a new stage would land
    // there too.
    u.meeting_job_status = stage == ve::OfflineStage::Diarizing     ? MeetingJobStatus::Diarizing
                           : stage == ve::OfflineStage::Transcribing ? MeetingJobStatus::Running
                                                                     : MeetingJobStatus::Polishing;
    u.meeting_job_progress = fraction;
    session_registry_apply_stream_update(registry, std::move(u));
  };
}

namespace {

class EngineOfflineProcessor final : public OfflineMeetingProcessor {
 public:
  kavlo::Result<OfflineMeetingResult> run_offline_meeting(const OfflineMeetingRequest& q) override {
    ve::LocalMeetingStreamConfig c;
    // The cast assigns only the settings base. What the stream config adds on top, such as the
    // stream id, keeps its default unless set below.
    static_cast<MeetingEngineSettings&>(c) = q.config;
    c.stream_id = q.session_id;
    c.analysis_snapshots = q.config.meeting_analysis_events;
    c.skip_llm_cleanup = q.config.skip_llm_cleanup;
    // A request without a cancel flag gets a private one that stays false, so the engine receives
    // a real flag either way.
    auto cancel = q.cancelled ? q.cancelled : std::make_shared<std::atomic<bool>>(false);
    auto r = ve::run_offline_meeting(q.audio_path, c, registry_progress(q.session_id, q.generation, q.registry),
                                     std::move(cancel));
    if (!r) return kavlo::fail(std::move(r.error()));
    OfflineMeetingResult out;
    out.transcripts = std::move(r->transcripts);
    out.audio_time_seconds = r->duration_seconds;
    out.processing_seconds = 0.0;
    out.text = std::move(r->language);
    out.audio_length_ns = r->duration_ns;
    return out;
  }
};

}  // namespace

// The processor has no fields; all that a run needs comes with its request.
void install_offline_meeting_processor() { set_offline_meeting_processor(std::make_shared<EngineOfflineProcessor>()); }

}  // namespace vantro::session_runtime
