// A recording session on a running server, its on-device meeting route and
// the meeting engine together: synthetic microphone and system voices paced
// like devices, the real voice-activity model and a small test-written
// Sortformer model; recognition and cleanup are scripted.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "meeting_fakes.hpp"
#include "recording_fixture.hpp"
#include "sortformer_holder.hpp"
#include "vantro/session_runtime/local_meeting/route.hpp"

namespace vantro::session_runtime {
namespace {

namespace mt = vantro::voice_engine::meeting;

class RecordingOnTheDevice : public RecordingServerFixture {
 protected:
  // The stop waits for the engine, which runs the diarizer over the whole
  // recording on the test machine's CPU.
  RecordingOnTheDevice() { ack_timeout = 300s; }
  void on_event(const RuntimeEvent& ev) override {
    auto* b = std::get_if<Box<SessionWorkflowSnapshot>>(&ev);
    if (!b || !(**b).meeting_state) return;
    std::lock_guard lk(mu);
    states.push_back(*(**b).meeting_state);
  }
  void SetUp() override {
    auto parts = fakes.parts();
    parts.voice_activity = mt::default_meeting_engine_parts().voice_activity;
    parts.end_of_turn = nullptr;
    parts.live_diarizer = mt::live_diarizer_on(*sortformer);
    set_meeting_routes(std::make_shared<LocalMeetingRoutes>(nullptr, std::move(parts)));
    ServerFixture::SetUp();
  }
  void TearDown() override {
    ServerFixture::TearDown();
    set_meeting_routes(nullptr);
  }

  kavlo::testing::TempDir dir;
  meeting_test::SortformerHolder sortformer{dir};
  meeting_test::Fakes fakes;
  std::mutex mu;
  std::vector<MeetingStateUpdate> states;
};

TEST_F(RecordingOnTheDevice, AMeetingIsTranscribedByTheEngineBehindTheRoute) {
  Start s = recording_start("lm");
  s.meeting_config->inference_backend = InferenceBackend::Local;
  s.num_bands = 16;
  s.checkpoint = (dir / "ckpt").string();
  auto started = start(std::move(s));
  ASSERT_TRUE(started) << started.error().message();
  std::this_thread::sleep_for(3s);
  auto stopped = stop("lm", StopReason::ManualStop, StopWaitFor::Transcription);
  ASSERT_TRUE(stopped) << stopped.error().message();
  ASSERT_TRUE(wait_completed("lm", 60s));
  stop_server();  // every event is in

  std::lock_guard lk(mu);
  ASSERT_FALSE(states.empty());
  const MeetingStateUpdate& last = states.back();
  EXPECT_EQ(last.status, MeetingStreamStatus::Completed) << last.error.value_or("");
  ASSERT_TRUE(last.state);
  // The captured time of the whole recording, and the user's voice (speech
  // from the start, in words of 1.6 s) as final transcripts of the
  // microphone track, in order.
  EXPECT_GT(last.state->audio_time, 2.5);
  size_t mic = 0;
  double previous = -1;
  for (const auto& t : last.state->transcripts) {
    EXPECT_TRUE(t.is_final);
    EXPECT_GE(t.start_time, previous);
    previous = t.start_time;
    EXPECT_LE(t.end_time, last.state->audio_time + 0.1);
    if (t.track != TranscriptTrack::Microphone) continue;
    ++mic;
    EXPECT_EQ(t.text.rfind("speech ", 0), 0u) << t.text;
  }
  EXPECT_GE(mic, 1u);
  EXPECT_GT(fakes.asr->calls.load(), 0);
  EXPECT_EQ(sortformer->active_refs(), 0u);  // the route gave the diarizer back
}

}  // namespace
}  // namespace vantro::session_runtime
