// The recording session's on-device route: audio, speaking indicators and
// the recorder-stopped notice in, meeting state updates out; and the
// offline progress reporter.
#include <gtest/gtest.h>

#include <utility>

#include "meeting_fakes.hpp"
#include "vantro/session_runtime/local_meeting/replay_processor.hpp"
#include "vantro/session_runtime/local_meeting/route.hpp"
#include "vantro/session_runtime/state/runtime_state.hpp"

namespace {

using namespace vantro::voice_engine::meeting;
namespace sr = vantro::session_runtime;
using sr::LocalMeetingRoutes;

// Looks the record up inside the store's with() and returns the state by value. An unknown session
// and a session without a meeting state both give nullopt.
std::optional<sr::MeetingStateUpdate> meeting_state(const sr::SessionRegistry& r, const std::string& id) {
  return r.workflow_store->with([&](sr::WorkflowStoreData& s) -> std::optional<sr::MeetingStateUpdate> {
    auto it = s.records.find(id);
    if (it == s.records.end()) return std::nullopt;
    return it->second.meeting_state;
  });
}

// Owns the registry that the route's sink writes to, so a test can read the published state back
// after the route has ended.
struct RouteRun {
  sr::SessionRegistry registry = sr::SessionRegistry::create(nullptr);
  meeting_test::Fakes fakes;
  sr::MeetingRouteRequest request() {
    sr::MeetingRouteRequest req;
    req.session_id = "s1";
    req.generation = 3;
    // The sink repeats the request's id and generation. The captured-audio counter starts at zero;
    // tests that check the clock set it before starting the route.
    req.local_sink = {"s1", 3, registry, std::make_shared<std::atomic<uint64_t>>(0),
                      std::make_shared<std::atomic<bool>>(false)};
    return req;
  }
};

TEST(LocalMeetingRoute, RecordsAMeetingIntoTheSessionState) {
  RouteRun run;
  LocalMeetingRoutes routes(nullptr, run.fakes.parts());
  // With a null backend, start_backend fails with this fixed text without using the request.
  EXPECT_EQ(routes.start_backend(run.request()).error().display(),
            "the meeting backend worker is not available in this build");
  auto req = run.request();
  // 12 s in nanoseconds, matching the audio sent below: 60 blocks of 3200 samples at 16 kHz, 0.2 s
  // each.
  req.local_sink.captured_audio_ns->store(12'000'000'000ull);
  auto route = routes.start_local(req);
  ASSERT_TRUE(route) << route.error().display();
  ASSERT_TRUE(route->local.valid());
  // Remote speech from 1 s to 7 s; ann is shown speaking three times in it.
  route->speaker_observations({"ann"}, 2.0);
  // Observations go straight to the stream's input, not through the audio bridge, so these are
  // queued before the first block. Each carries its own time and needs no matching audio yet.
  route->speaker_observations({"ann"}, 3.0);
  route->speaker_observations({"ann"}, 4.0);
  const size_t block = 3200;
  for (size_t at = 0; at < 12 * 16000; at += block) {
    std::vector<float> mic(block, 0.0f), sys(block, 0.0f);
    // Only the system track gets sound, in samples 16000 to 111999. The microphone stays silent,
    // which is why a single System transcript is expected.
    for (size_t i = 0; i < block; ++i)
      if (at + i >= 16000 && at + i < 7 * 16000) sys[i] = (i % 2 ? 0.8f : -0.8f);
    ASSERT_TRUE(route->local.send(sr::LocalMeetingAudio{mic, sys}));
  }
  // Must come before the audio sender is dropped. The bridge forwards the blocks still queued and
  // then the stopped notice; if it found the channel closed with no stop set, it would end without
  // sending that notice.
  EXPECT_TRUE(route->stopped.local_recorder_stopped());
  route->local = {};
  // finish() joins the bridge and the stream's thread, so the registry is read only after the last
  // event has gone through the sink.
  auto status = route->finish();
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_EQ(*status, sr::MeetingWorkerStatus::Completed);
  auto st = meeting_state(run.registry, "s1");
  ASSERT_TRUE(st && st->state);
  EXPECT_EQ(st->status, sr::MeetingStreamStatus::Completed);
  ASSERT_EQ(st->state->transcripts.size(), 1u);
  const auto& t = st->state->transcripts[0];
  EXPECT_EQ(t.uuid, "local-stream-stream-System-0");
  EXPECT_EQ(t.speaker, "sys_1");
  EXPECT_EQ(t.people, "ann");
  EXPECT_NEAR(st->state->audio_time, 12.0, 0.07);
}

// Two seconds the session had to drop (the route's input was full): the
// meeting's clock still ends on the captured 12 s, but the transcript did
// not hear them, so the meeting is Incomplete (it can be redone from the
// checkpoint) rather than Completed.
TEST(LocalMeetingRoute, DroppedAudioKeepsTheClockAndMakesTheMeetingIncomplete) {
  RouteRun run;
  LocalMeetingRoutes routes(nullptr, run.fakes.parts());
  auto req = run.request();
  req.local_sink.captured_audio_ns->store(12'000'000'000ull);
  auto route = routes.start_local(req);
  ASSERT_TRUE(route) << route.error().display();
  const size_t block = 3200;
  uint64_t skipped = 0;
  for (size_t at = 0; at < 12 * 16000; at += block) {
    // Leaves out the ten blocks from 8 s to 10 s, 32000 samples in all. The block that starts at
    // 10 s reports them.
    if (at >= 8 * 16000 && at < 10 * 16000) {
      skipped += block;
      continue;
    }
    std::vector<float> mic(block, 0.0f), sys(block, 0.0f);
    // Speech ends at 5 s, well before the gap, so the one expected transcript does not depend on
    // the dropped audio.
    for (size_t i = 0; i < block; ++i)
      if (at + i >= 16000 && at + i < 5 * 16000) sys[i] = (i % 2 ? 0.8f : -0.8f);
    // The exchange resets the count as it is handed over. Without that, later blocks would report
    // the same gap again and push the clock past 12 s.
    ASSERT_TRUE(route->local.send(sr::LocalMeetingAudio{mic, sys, std::exchange(skipped, 0)}));
  }
  EXPECT_TRUE(route->stopped.local_recorder_stopped());
  route->local = {};
  ASSERT_TRUE(route->finish());
  auto st = meeting_state(run.registry, "s1");
  ASSERT_TRUE(st && st->state);
  // The route subtracts 32000 / 16000 = 2 s from the final clock, so the sink is told that about
  // 10 s were received against 12 s captured.
  EXPECT_EQ(st->status, sr::MeetingStreamStatus::Incomplete);
  EXPECT_NEAR(st->state->audio_time, 12.0, 0.07);
  EXPECT_EQ(st->state->transcripts.size(), 1u);
}

TEST(LocalMeetingRoute, AFailedStreamBecomesAnErrorState) {
  RouteRun run;
  auto parts = run.fakes.parts();
  // The stream cannot get its diarizer, so it fails on its own thread after start_local has
  // already succeeded.
  parts.live_diarizer = []() -> kavlo::Result<LiveDiarizerPair> { return kavlo::fail("model is shutting down"); };
  LocalMeetingRoutes routes(nullptr, parts);
  auto route = routes.start_local(run.request());
  ASSERT_TRUE(route);
  // No stop notice is given here; closing the channel is enough to end the bridge, so finish()
  // does not hang.
  route->local = {};
  auto status = route->finish();
  ASSERT_FALSE(status);
  // The bare text shows that the failure came as a Failed event. An error returned by the stream's
  // thread would carry the "pipeline thread panicked" prefix.
  EXPECT_EQ(status.error().display(), "model is shutting down");
  auto st = meeting_state(run.registry, "s1");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, sr::MeetingStreamStatus::Error);
  EXPECT_EQ(st->error, "model is shutting down");
}

TEST(OfflineProgress, RegistryReporterPublishesWaitingWithTheJobStatus) {
  auto registry = sr::SessionRegistry::create(nullptr);
  // The throttle sits in front of the reporter, so the checks below see only the reports it lets
  // through.
  ProgressThrottle throttle{sr::registry_progress("r1", 2, registry)};
  throttle.report_exact(OfflineStage::Diarizing, 0.25);
  auto st = meeting_state(registry, "r1");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, sr::MeetingStreamStatus::Waiting);
  EXPECT_EQ(st->meeting_job_status, sr::MeetingJobStatus::Diarizing);
  EXPECT_EQ(st->meeting_job_progress, 0.25);
  EXPECT_FALSE(st->upload_progress);
  throttle.report_exact(OfflineStage::Transcribing, 0.25);  // same fraction: no update
  // Still Diarizing: a change of stage alone is not published while the fraction stays the same.
  EXPECT_EQ(meeting_state(registry, "r1")->meeting_job_status, sr::MeetingJobStatus::Diarizing);
  throttle.report(OfflineStage::Transcribing, 0.2504);  // same thousandths: none either
  EXPECT_EQ(meeting_state(registry, "r1")->meeting_job_progress, 0.25);
  // The fraction has moved, so this one passes, and CleaningUp takes the reporter's last branch,
  // Polishing.
  throttle.report(OfflineStage::CleaningUp, 0.5);
  EXPECT_EQ(meeting_state(registry, "r1")->meeting_job_status, sr::MeetingJobStatus::Polishing);
}

}  // namespace
