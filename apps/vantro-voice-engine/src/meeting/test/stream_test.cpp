// The live meeting stream on scripted models: events, partials, ids,
// speakers, people, the flush at stop, failures, and a dropped diarizer
// block that must not stall the transcript.
#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <utility>

#include "meeting_fakes.hpp"
#include "kavlo/testing/log_capture.hpp"
#include "vantro/voice_engine/meeting/stream.hpp"

namespace {

using namespace vantro::voice_engine::meeting;
using vantro::voice_engine::Transcript;
using vantro::voice_engine::TranscriptTrack;
using meeting_test::Fakes;
using kavlo::testing::LogCapture;

// A track of `seconds` with speech at `level` over the given ranges.
std::vector<float> track(double seconds, std::initializer_list<std::tuple<double, double, float>> speech) {
  std::vector<float> x(size_t(seconds * 16000), 0.0f);
  for (auto [a, b, level] : speech)
    for (size_t i = size_t(a * 16000); i < size_t(b * 16000) && i < x.size(); ++i) x[i] = (i % 2 ? level : -level);
  return x;
}

struct Run {
  std::vector<LocalMeetingStreamEvent> events;
  kavlo::Status status;

  std::vector<LocalMeetingProgress> progress() const {
    std::vector<LocalMeetingProgress> out;
    for (const auto& e : events)
      if (auto* p = std::get_if<LocalMeetingProgress>(&e)) out.push_back(*p);
    return out;
  }
  const LocalMeetingFinished* finished() const {
    for (const auto& e : events)
      if (auto* f = std::get_if<LocalMeetingFinished>(&e)) return f;
    return nullptr;
  }
  const LocalMeetingFailed* failed() const {
    for (const auto& e : events)
      if (auto* f = std::get_if<LocalMeetingFailed>(&e)) return f;
    return nullptr;
  }
};

struct Feed {
  std::vector<float> mic, sys;
  size_t block = 1600;
  std::vector<std::pair<size_t, std::vector<SpeakerObservation>>> observations;  // before block n
  std::pair<size_t, size_t> dropped{0, 0};  // blocks [first, last) the recording dropped
  bool stop = true;
  // Every block is queued before the stream starts (it starts behind);
  // otherwise they are sent as it takes them, a few at a time.
  bool queued = false;
};

Run run(Fakes& f, const Feed& feed, LocalMeetingStreamConfig config = {},
        std::optional<MeetingEngineParts> parts = std::nullopt) {
  auto [tx, rx] = kavlo::make_channel<LocalMeetingInput>(feed.queued ? 100000 : 4);
  Run r;
  std::thread sender([&feed, tx = std::move(tx)]() mutable {
    const size_t n = std::max(feed.mic.size(), feed.sys.size());
    size_t k = 0;
    uint64_t skipped = 0;
    for (size_t at = 0; at < n; at += feed.block, ++k) {
      if (k >= feed.dropped.first && k < feed.dropped.second) {
        skipped += std::min(feed.block, n - at);
        continue;
      }
      // A stream that ended early takes no more.
      for (const auto& [when, list] : feed.observations)
        if (when == k && !tx.send(list)) return;
      auto slice = [&](const std::vector<float>& x) {
        if (at >= x.size()) return std::vector<float>{};
        return std::vector<float>(x.begin() + std::ptrdiff_t(at), x.begin() + std::ptrdiff_t(std::min(x.size(), at + feed.block)));
      };
      if (!tx.send(LocalMeetingAudio{slice(feed.mic), slice(feed.sys), std::exchange(skipped, 0)})) return;
    }
    if (feed.stop) (void)tx.send(RecorderStopped{});
  });
  if (feed.queued) sender.join();
  r.status = local_meeting_stream_thread(config, [&](LocalMeetingStreamEvent e) { r.events.push_back(std::move(e)); },
                                         std::move(rx), parts ? *parts : f.parts());
  if (sender.joinable()) sender.join();
  return r;
}

TEST(LocalMeetingStream, TranscribesBothTracksWithSpeakersIdsAndPartials) {
  Fakes f;
  LogCapture logs;
  Feed feed;
  feed.mic = track(14, {{1.0, 3.0, 0.5f}});
  feed.sys = track(14, {{5.0, 11.0, 0.8f}});
  auto r = run(f, feed);
  ASSERT_TRUE(r.status);
  auto progress = r.progress();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front().sequence, 1);
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_EQ(progress[i].sequence, progress[i - 1].sequence + 1);
  // While mic speech is pending its partial is a row of dots, one per second.
  bool saw_partial = false;
  for (const auto& p : progress)
    for (const auto& t : p.transcripts)
      if (t.uuid == "local-stream-partial-stream-mic") {
        saw_partial = true;
        EXPECT_FALSE(t.is_final);
        EXPECT_EQ(t.text.find_first_not_of('.'), std::string::npos);
        EXPECT_DOUBLE_EQ(t.end_time, p.audio_time);
        EXPECT_DOUBLE_EQ(t.start_time, std::max(p.audio_time - 0.5, 0.0));
        EXPECT_FALSE(t.speaker);
      }
  EXPECT_TRUE(saw_partial);
  const auto* fin = r.finished();
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->sequence, progress.back().sequence + 1);
  EXPECT_NEAR(fin->audio_time, 14.0, 0.07);
  ASSERT_EQ(fin->transcripts.size(), 2u);
  // The mic utterance is final once its track is quiet, the sys one at the flush.
  const auto& m = fin->transcripts[0];
  const auto& s = fin->transcripts[1];
  EXPECT_EQ(m.uuid, "local-stream-stream-Microphone-0");
  EXPECT_EQ(m.speaker, "mic_0");
  EXPECT_TRUE(m.is_final);
  EXPECT_TRUE(m.text.starts_with("speech ") && m.text.ends_with(" (clean)")) << m.text;
  EXPECT_NEAR(m.start_time, 1.0, 0.07);
  EXPECT_EQ(s.uuid, "local-stream-stream-System-1");
  EXPECT_EQ(s.speaker, "sys_1");
  EXPECT_EQ(s.detected_language, "de");
  EXPECT_NEAR(s.end_time, 11.2, 0.1);
  EXPECT_FALSE(m.people);
  // Text never reaches info-level logs.
  for (const auto& e : logs.events())
    if (e.level == kavlo::log::Level::Info)
      for (const auto& field : e.fields)
        if (auto* v = std::get_if<std::string>(&field.value)) EXPECT_EQ(v->find("speech 5"), std::string::npos) << e.message;
  EXPECT_GT(logs.count("flush ASR"), 0u);
  EXPECT_GT(logs.count("cross-language guard (observe only)"), 0u);
}

// A finished utterance is final once its track has been quiet for the gap
// that splits utterances (3 s after its last chunk), not when the track
// next speaks; speech within the gap still joins it.
TEST(LocalMeetingStream, AnUtteranceIsFinalOnceItsTrackStaysQuietForTheSplitGap) {
  Fakes f;
  Feed feed;
  feed.mic = track(30, {{1.0, 3.0, 0.5f}, {5.5, 7.0, 0.5f}, {19.0, 20.0, 0.5f}});
  feed.sys = track(30, {{2.0, 4.0, 0.8f}});
  LocalMeetingStreamConfig config;
  config.skip_llm_cleanup = true;
  auto r = run(f, feed, config);
  ASSERT_TRUE(r.status);
  // audio time of the first Progress that carries each final transcript
  std::map<std::string, double> final_at;
  for (const auto& p : r.progress())
    for (const auto& t : p.transcripts)
      if (t.is_final && !final_at.count(t.uuid)) final_at[t.uuid] = p.audio_time;
  ASSERT_TRUE(r.finished());
  const auto& fin = r.finished()->transcripts;
  ASSERT_EQ(fin.size(), 3u);
  struct Want {
    double start, end;
  };
  const Want want[] = {{2.0, 4.2}, {1.0, 7.2}, {19.0, 20.2}};  // in the order they became final
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(fin[i].uuid);
    EXPECT_NEAR(fin[i].start_time, want[i].start, 0.07);
    EXPECT_NEAR(fin[i].end_time, want[i].end, 0.07);
    ASSERT_TRUE(final_at.count(fin[i].uuid));
    // The gap, then at most a frame, the pre-roll and a block.
    const double after = final_at[fin[i].uuid] - fin[i].end_time;
    EXPECT_GE(after, 3.0);
    EXPECT_LE(after, 3.0 + 0.064 + 0.03 + 0.1 + 0.01);
  }
}

// Before each block reaches the diarizer, the segmenters have heard it:
// the diarizer learns, per track, where the audio holds no speech (half a
// second after the last frame that may, the open segment included) and how
// far that is known.
TEST(LocalMeetingStream, TheDiarizerLearnsWhereEachTrackIsQuiet) {
  Fakes f;
  Feed feed;
  feed.mic = track(8, {{1.0, 2.0, 0.5f}});
  feed.sys = track(8, {});
  feed.block = 3200;
  // The stream frees its diarizer at the end: what it was told stays here.
  auto batch = std::make_shared<meeting_test::ScriptedBatch>();
  struct Shared final : DiarizerBatch {
    std::shared_ptr<meeting_test::ScriptedBatch> b;
    std::array<SpeakerFrameProbs, 2> push(const float* m, const float* s, size_t n) override { return b->push(m, s, n); }
    std::array<SpeakerFrameProbs, 2> flush() override { return b->flush(); }
    void set_quiet(int t, uint64_t from, uint64_t until) override { b->set_quiet(t, from, until); }
  };
  auto parts = f.parts();
  parts.live_diarizer = [&]() -> kavlo::Result<LiveDiarizerPair> {
    auto shared = std::make_unique<Shared>();
    shared->b = batch;
    LiveDiarizerPair p;
    p.both = std::move(shared);
    return p;
  };
  LocalMeetingStreamConfig config;
  config.skip_llm_cleanup = true;
  auto r = run(f, feed, config, parts);
  ASSERT_TRUE(r.status);
  ASSERT_EQ(batch->quiet.size(), 2 * batch->pushed.size());
  uint64_t pushed = 0;
  for (size_t i = 0; i < batch->pushed.size(); ++i) {
    SCOPED_TRACE(i);
    pushed += batch->pushed[i];
    const auto& m = batch->quiet[2 * i];
    const auto& s = batch->quiet[2 * i + 1];
    EXPECT_EQ(m.track, 0);
    EXPECT_EQ(s.track, 1);
    // Whole frames heard, this block's included.
    EXPECT_EQ(m.until, pushed / 1024 * 1024);
    EXPECT_EQ(s.until, m.until);
    EXPECT_EQ(s.from, 8000u);  // nothing ever heard on the system track
  }
  // The microphone's speech ends at 2 s and its segment 2 s of silence later.
  const auto& last = batch->quiet[batch->quiet.size() - 2];
  EXPECT_GE(last.from, uint64_t((2.0 + 2.0) * 16000) + 8000);
  EXPECT_LE(last.from, uint64_t((2.0 + 2.2) * 16000) + 8000);
  // While the speech went on, no stretch was quiet.
  EXPECT_GT(batch->quiet[2 * 10].from, batch->quiet[2 * 10].until);  // at 2.2 s
}

// Once abandoned (nobody waits for the transcript) the stream stops after
// the block in hand and ends with the finals it has: what is still queued or
// open is not transcribed.
TEST(LocalMeetingStream, AnAbandonedStreamEndsWithTheTranscriptSoFar) {
  Fakes f;
  Feed feed;
  feed.mic = track(14, {{1.0, 3.0, 0.5f}});
  feed.sys = track(14, {{5.0, 11.0, 0.8f}});
  feed.queued = true;
  LocalMeetingStreamConfig config;
  auto abandon = std::make_shared<std::atomic<bool>>(true);
  config.abandon = abandon;
  auto r = run(f, feed, config);
  ASSERT_TRUE(r.status);
  const auto* fin = r.finished();
  ASSERT_TRUE(fin);
  EXPECT_TRUE(fin->transcripts.empty());
  EXPECT_LT(fin->audio_time, 1.0);  // the 14 s queued were not processed
  EXPECT_TRUE(r.progress().empty());
}

TEST(LocalMeetingStream, SightingsNameTheRemoteSpeakerAndRelabelEarlierTranscripts) {
  Fakes f;
  Feed feed;
  feed.mic = track(30, {});
  feed.sys = track(30, {{1.0, 7.0, 0.8f}, {12.0, 18.0, 0.8f}});
  // Three sightings of ann during the first utterance, three of bob in the second.
  feed.observations = {{0, {{"ann", 2.0}, {"ann", 3.0}}}, {1, {{"ann", 4.0}}},
                       {2, {{"bob", 13.0}, {"bob", 14.0}, {"bob", 15.0}}}};
  LocalMeetingStreamConfig config;
  config.stream_id = "m1";
  config.skip_llm_cleanup = true;
  auto r = run(f, feed, config);
  ASSERT_TRUE(r.status);
  const auto* fin = r.finished();
  ASSERT_TRUE(fin);
  ASSERT_EQ(fin->transcripts.size(), 2u);
  EXPECT_EQ(fin->transcripts[0].uuid, "local-stream-m1-System-0");
  EXPECT_TRUE(fin->transcripts[0].text.starts_with("speech 8 ")) << fin->transcripts[0].text;
  EXPECT_EQ(fin->transcripts[0].people, "bob");  // relabelled by the second binding
  EXPECT_EQ(fin->transcripts[1].people, "bob");
}

// Blocks the recording dropped (4 s of it, its input was full) still move
// the stream's clock: the times after the gap and the speaker sightings,
// which carry captured time, stay on one time line.
TEST(LocalMeetingStream, DroppedRecordingBlocksKeepTheClockOnCapturedTime) {
  Fakes f;
  LogCapture logs;
  Feed feed;
  feed.mic = track(16, {{1.0, 3.0, 0.5f}});
  feed.sys = track(16, {{9.0, 13.0, 0.8f}});
  feed.dropped = {40, 80};  // 4.0 s to 8.0 s
  feed.observations = {{90, {{"ann", 9.5}}}, {100, {{"ann", 10.5}}}, {110, {{"ann", 11.5}}}};
  LocalMeetingStreamConfig config;
  config.skip_llm_cleanup = true;
  auto r = run(f, feed, config);
  ASSERT_TRUE(r.status);
  const auto* fin = r.finished();
  ASSERT_TRUE(fin);
  EXPECT_NEAR(fin->audio_time, 16.0, 0.07);
  ASSERT_EQ(fin->transcripts.size(), 2u);
  EXPECT_NEAR(fin->transcripts[0].start_time, 1.0, 0.07);
  EXPECT_NEAR(fin->transcripts[1].start_time, 9.0, 0.1);
  EXPECT_EQ(fin->transcripts[1].people, "ann") << "sightings during the utterance, on the same clock";
  auto missed = logs.find("Local meeting stream missed dropped audio; its clock moves on over it as silence");
  ASSERT_TRUE(missed);
  EXPECT_EQ(LogCapture::field(*missed, "skipped_samples"), "64000");
}

TEST(LocalMeetingStream, ADroppedDiarizerBlockDoesNotStallTheTranscript) {
  Fakes f;
  f.script = [](meeting_test::ScriptedStream& mic, meeting_test::ScriptedStream&) {
    mic.drop = [](size_t i) { return i == 3; };
  };
  Feed feed;
  feed.block = 1000;  // frame boundaries of the two streams drift apart after the drop
  feed.mic = track(30, {{1.0, 7.0, 0.5f}, {14.0, 20.0, 0.5f}});
  feed.sys = track(30, {});
  auto r = run(f, feed);
  ASSERT_TRUE(r.status);
  // Both utterances are final before the stop.
  size_t live = 0;
  const auto progress = r.progress();
  for (const auto& t : progress.back().transcripts) live += t.is_final;
  EXPECT_EQ(live, 2u);
  ASSERT_TRUE(r.finished());
  EXPECT_EQ(r.finished()->transcripts.size(), 2u);
}

TEST(LocalMeetingStream, ADiarizerThatFallsBehindLetsBlocksGoByAndLosesNoSpeech) {
  Fakes f;
  Feed feed;
  feed.block = 1600;
  feed.queued = true;  // 240 blocks waiting at the start: the last 24 are diarized
  // A second passes for every 0.1 s block taken: the stream is behind from
  // its seventh block on.
  auto parts = f.parts();
  parts.clock = [t = std::chrono::steady_clock::time_point{}]() mutable { return t += std::chrono::seconds(1); };
  feed.mic = track(24, {{1.0, 7.0, 0.5f}, {11.0, 17.0, 0.5f}, {21.8, 23.0, 0.5f}});
  feed.sys = track(20, {{8.0, 9.0, 0.9f}});
  LogCapture logs;
  auto r = run(f, feed, {}, parts);
  ASSERT_TRUE(r.status);
  ASSERT_TRUE(r.finished());
  // Every utterance is transcribed: the ones in the blocks that went by
  // without a speaker, the last one (the stream had caught up) with its
  // speaker. The frames of the skipped blocks still release the chunks, so
  // all but the last utterance are final before the stop.
  const auto& fin = r.finished()->transcripts;
  ASSERT_EQ(fin.size(), 4u);
  size_t live = 0;
  for (const auto& t : r.progress().back().transcripts) live += t.is_final;
  EXPECT_EQ(live, 3u);
  for (const auto& t : fin) {
    SCOPED_TRACE(t.start_time);
    EXPECT_EQ(t.speaker.has_value(), t.start_time > 21.0);
  }
  EXPECT_NEAR(r.finished()->audio_time, 24.0, 0.1);
  EXPECT_GT(logs.count("Local meeting stream diarizer is behind; speakers stay unknown for the blocks it skips"), 0u);
}

TEST(LocalMeetingStream, EndsWithoutFinishedWhenTheChannelClosesAndReportsFailures) {
  {
    Fakes f;
    Feed feed;
    feed.mic = track(2, {{0.5, 1.5, 0.5f}});
    feed.sys = track(2, {});
    feed.stop = false;
    auto r = run(f, feed);
    EXPECT_TRUE(r.status);
    EXPECT_FALSE(r.finished());
    EXPECT_FALSE(r.failed());
  }
  {
    Fakes f;
    Feed feed;
    feed.mic = track(2, {});
    feed.mic[5000] = std::nanf("");
    feed.mic[4096] = std::nanf("");
    feed.sys = track(2, {});
    auto r = run(f, feed);
    ASSERT_TRUE(r.failed());
    EXPECT_EQ(r.failed()->message, "process mic frame");
    EXPECT_FALSE(r.finished());
  }
  {
    Fakes f;
    f.cleanup = [](const std::string&) { return vantro::voice_engine::llm_cleanup::BlockingCleanup(kavlo::Error("no model")); };
    Feed feed;
    feed.mic = track(4, {{0.5, 2.5, 0.5f}});
    feed.sys = track(4, {});
    LogCapture logs;
    auto r = run(f, feed);
    ASSERT_TRUE(r.finished());
    ASSERT_EQ(r.finished()->transcripts.size(), 1u);
    EXPECT_FALSE(r.finished()->transcripts[0].text.ends_with("(clean)"));  // raw text kept
    EXPECT_GT(logs.count("Transcript cleanup failed"), 0u);
  }
  {
    Fakes f;
    f.script = [](meeting_test::ScriptedStream&, meeting_test::ScriptedStream& sys) { sys.throw_on_push = true; };
    Feed feed;
    feed.mic = track(1, {});
    feed.sys = track(1, {});
    auto r = run(f, feed);
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().display(), "sys diarizer push panic");
    EXPECT_TRUE(r.events.empty());
  }
  {
    Fakes f;
    auto parts = f.parts();
    parts.live_diarizer = []() -> kavlo::Result<LiveDiarizerPair> { return kavlo::fail("model is shutting down"); };
    auto [tx, rx] = kavlo::make_channel<LocalMeetingInput>(4);
    std::vector<LocalMeetingStreamEvent> events;
    auto st = local_meeting_stream_thread({}, [&](LocalMeetingStreamEvent e) { events.push_back(std::move(e)); },
                                          std::move(rx), parts);
    EXPECT_TRUE(st);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<LocalMeetingFailed>(events[0]).message, "model is shutting down");
  }
}

TEST(LocalMeetingStream, LongUtterancesAreRecognisedInThirtySecondPieces) {
  Fakes f;
  Feed feed;
  feed.mic = track(45, {{1.0, 41.0, 0.5f}});
  feed.sys = track(45, {});
  LocalMeetingStreamConfig config;
  config.skip_llm_cleanup = true;
  auto r = run(f, feed, config);
  ASSERT_TRUE(r.finished());
  // The segmenter cuts the monologue before 30 s; both parts form one
  // utterance, recognised as a 30 s piece and the rest, joined by a space.
  ASSERT_EQ(r.finished()->transcripts.size(), 1u);
  const auto& t = r.finished()->transcripts[0];
  EXPECT_EQ(f.asr->calls.load(), 2);
  EXPECT_TRUE(t.text.starts_with("speech ")) << t.text;
  EXPECT_NE(t.text.find(" speech "), std::string::npos) << t.text;
  EXPECT_NEAR(t.end_time - t.start_time, 40.0, 0.3);
}

}  // namespace
