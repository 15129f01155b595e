// The replay's on-device branch: a checkpoint's stereo audio processed
// offline by the meeting engine, with progress on the session registry.
#include <memory>
#include <utility>

#include "vantro/voice_engine/meeting/offline.hpp"

namespace vantro::voice_engine::meeting {

namespace sr = vantro::session_runtime;

namespace {

// An adapter without state of its own: it turns the request into the engine's stream
// configuration, runs the meeting synchronously and moves the result into the session runtime's
// type. An engine error is passed on unchanged in substance.
class EngineOfflineProcessor final : public sr::OfflineMeetingProcessor {
 public:
  kavlo::Result<sr::OfflineMeetingResult> run_offline_meeting(const sr::OfflineMeetingRequest& q) override {
    LocalMeetingStreamConfig c;
    // Copies only the base-class part; what the stream configuration adds keeps its default unless
    // set below.
    static_cast<sr::MeetingEngineSettings&>(c) = q.config;
    c.stream_id = q.session_id;
    c.analysis_snapshots = q.config.meeting_analysis_events;
    c.skip_llm_cleanup = q.config.skip_llm_cleanup;
    // A request without a flag gets a private one that nobody sets, so the engine receives a valid
    // pointer either way.
    auto cancel = q.cancelled ? q.cancelled : std::make_shared<std::atomic<bool>>(false);
    auto r = meeting::run_offline_meeting(q.audio_path, c, registry_progress(q.session_id, q.generation, q.registry),
                                          std::move(cancel));
    if (!r) return kavlo::fail(std::move(r.error()));
    sr::OfflineMeetingResult out;
    out.transcripts = std::move(r->transcripts);
    out.audio_time_seconds = r->duration_seconds;
    out.processing_seconds = 0.0;
    out.text = std::move(r->language);
    out.audio_length_ns = r->duration_ns;
    return out;
  }
};

}  // namespace

void install_offline_meeting_processor() {
  sr::set_offline_meeting_processor(std::make_shared<EngineOfflineProcessor>());
}

}  // namespace vantro::voice_engine::meeting
