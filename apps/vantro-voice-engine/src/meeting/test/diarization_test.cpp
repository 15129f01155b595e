// The live diarizer's alignment of the two tracks, the grouping of chunks
// into speaker utterances, spans from probabilities, and the attribution
// of system-track speakers from speaking indicators.
#include <gtest/gtest.h>

#include "meeting_fakes.hpp"
#include "vantro/voice_engine/meeting/stream.hpp"

namespace {

using namespace vantro::voice_engine::meeting;
using vantro::voice_engine::Transcript;
using vantro::voice_engine::TranscriptTrack;

SpeakerFrameProbs rows(int64_t n, int speaker, int64_t width = 2) {
  SpeakerFrameProbs p;
  p.n_frames = n;
  p.n_speakers = width;
  for (int64_t f = 0; f < n; ++f)
    for (int64_t s = 0; s < width; ++s) p.probs.push_back(s == speaker ? 0.9f : 0.1f);
  return p;
}

// Frames of one track: `speakers[f]` talks in frame f (-1: nobody).
DiarizationFrames track(const std::vector<int>& speakers) {
  DiarizationFrames d;
  d.n_speakers = 3;
  d.n_frames = speakers.size();
  for (int s : speakers)
    for (int k = 0; k < 3; ++k) d.probs.push_back(k == s ? 0.9f : 0.2f);
  return d;
}

SpeechChunk chunk(uint64_t start, uint64_t len) {
  SpeechChunk c;
  c.start = start, c.end = start + len;
  c.audio.assign(len, 0.1f);
  return c;
}

TEST(BatchDiarizer, UnequalOutputsKeepTheSurplusForTheNextStep) {
  BatchDiarizer d;
  d.take_aligned_output(rows(5, 0), rows(4, 1), "push", false);
  EXPECT_EQ(d.mic.n_frames, 4u);
  EXPECT_EQ(d.sys.n_frames, 4u);
  d.take_aligned_output(rows(3, 0), rows(4, 1), "push", false);  // mic: 1 held + 3 = 4
  EXPECT_EQ(d.mic.n_frames, 8u);
  EXPECT_EQ(d.sys.n_frames, 8u);
  d.take_aligned_output({}, {}, "flush", true);
  EXPECT_EQ(d.mic.probs.size(), 16u);
  EXPECT_EQ(d.sys.n_speakers, 2u);
  // A malformed result counts as none.
  SpeakerFrameProbs bad = rows(2, 0);
  bad.probs.pop_back();
  d.take_aligned_output(bad, rows(2, 0), "push", false);
  EXPECT_EQ(d.mic.n_frames, 8u);
}

TEST(BatchDiarizer, PushRunsBothStreamsAndAFailedPushStopsTheCaller) {
  auto m = std::make_unique<meeting_test::ScriptedStream>();
  auto s = std::make_unique<meeting_test::ScriptedStream>();
  auto* sys = s.get();
  BatchDiarizer d(LiveDiarizerPair{std::move(m), std::move(s)});
  std::vector<float> block(2560, 0.5f);
  ASSERT_TRUE(d.push(block, block));
  EXPECT_EQ(d.mic.n_frames, 2u);
  EXPECT_EQ(d.sys.n_frames, 2u);
  EXPECT_EQ(d.mic.pushed_samples, 2560u);
  sys->throw_on_push = true;
  auto st = d.push(block, block);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().display(), "sys diarizer push panic");
}

TEST(BatchDiarizer, OneSessionTakesBothTracksPaddedToOneLength) {
  auto b = std::make_unique<meeting_test::ScriptedBatch>();
  auto* batch = b.get();
  LiveDiarizerPair pair;
  pair.both = std::move(b);
  BatchDiarizer d(std::move(pair));
  const std::vector<float> mic(2560, 0.5f), sys(1280, 0.9f);
  ASSERT_TRUE(d.push(mic, sys));
  EXPECT_EQ(batch->pushed, std::vector<size_t>{2560});
  EXPECT_EQ(d.mic.n_frames, 2u);
  EXPECT_EQ(d.sys.n_frames, 2u);  // the second frame is the padding: nobody
  EXPECT_EQ(d.sys.probs[4 + 1], 0.02f);
  EXPECT_EQ(d.sys.pushed_samples, 1280u);
  batch->throw_on_push = true;
  auto st = d.push(mic, mic);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().display(), "mic diarizer push panic");
}

TEST(BatchDiarizer, SkippedBlocksBecomeFramesOfNobodyWhereTheStreamsReachThem) {
  auto b = std::make_unique<meeting_test::ScriptedBatch>();
  LiveDiarizerPair pair;
  pair.both = std::move(b);
  BatchDiarizer d(std::move(pair));
  const std::vector<float> loud(2560, 0.9f);
  ASSERT_TRUE(d.push(loud, loud));  // frames 0, 1
  d.skip(3200);                      // 2.5 frames: two whole ones now
  d.skip(640);                       // with the half left over, the third
  ASSERT_TRUE(d.push(loud, loud));  // the streams' frames 2, 3
  d.flush();
  // 2 + 3 skipped + 2 frames for 8960 samples (7 frames), speaker 1 around
  // three rows of nobody.
  ASSERT_EQ(d.mic.n_frames, 7u);
  ASSERT_EQ(d.sys.n_frames, 7u);
  const std::vector<int> want = {1, 1, -1, -1, -1, 1, 1};
  for (size_t f = 0; f < want.size(); ++f) {
    SCOPED_TRACE(f);
    EXPECT_EQ(d.mic.probs[f * 4 + 1], want[f] == 1 ? 0.95f : 0.0f);
    EXPECT_EQ(d.sys.probs[f * 4 + 1], d.mic.probs[f * 4 + 1]);
  }
  // Audio skipped at the end is filled at the flush.
  BatchDiarizer e(LiveDiarizerPair{nullptr, nullptr, std::make_unique<meeting_test::ScriptedBatch>()});
  ASSERT_TRUE(e.push(loud, loud));
  e.skip(12800);
  e.flush();
  EXPECT_EQ(e.mic.n_frames, 12u);
  EXPECT_EQ(e.sys.n_frames, 12u);
}

TEST(BatchDiarizer, QuietStretchesReachTheSessionOnItsOwnCount) {
  auto b = std::make_unique<meeting_test::ScriptedBatch>();
  const auto* batch = b.get();
  BatchDiarizer d(LiveDiarizerPair{nullptr, nullptr, std::move(b)});
  using Q = meeting_test::ScriptedBatch::Quiet;
  const std::vector<float> block(3200, 0.0f), half(1600, 0.0f);
  ASSERT_TRUE(d.push(block, block));
  d.note_quiet(0, 1000, 3200);
  // The system block was padded: its count is behind the session's by the
  // padding, and a quiet stretch starts no earlier than where it ended.
  ASSERT_TRUE(d.push(block, half));
  d.note_quiet(1, 2000, 4800);
  d.note_quiet(0, 5000, 6400);
  // A skipped block is not in the session.
  d.skip(3200);
  ASSERT_TRUE(d.push(block, block));
  d.note_quiet(0, 9000, 12800);
  d.note_quiet(0, 12000, 12800);
  const std::vector<Q> want = {{0, 1000, 3200}, {1, 6400, 6400}, {0, 6400, 6400}, {0, 6400, 9600}, {0, 8800, 9600}};
  EXPECT_EQ(batch->quiet, want);
  // Two streams of their own take no note.
  BatchDiarizer two(LiveDiarizerPair{std::make_unique<meeting_test::ScriptedStream>(),
                                     std::make_unique<meeting_test::ScriptedStream>()});
  two.note_quiet(0, 0, 3200);
}

TEST(SpeakerUtterances, AddChunkCases) {
  // Speaker 0 for frames 0..199 (16 s), speaker 1 after.
  std::vector<int> spk(400, 0);
  for (size_t i = 200; i < 400; ++i) spk[i] = 1;
  const auto frames = track(spk);
  {
    // A 0.4 s chunk of another speaker after 10 s of speaker 0 stays in the utterance.
    UtteranceBuilder b;
    EXPECT_TRUE(add_chunk(b, chunk(96000, 160000), frames).empty());
    EXPECT_TRUE(add_chunk(b, chunk(16 * 16000, 6400), frames).empty());
    EXPECT_EQ(b.current.speaker, 0u);
    EXPECT_EQ(b.current.chunks.size(), 2u);
  }
  {
    // A 1 s chunk of speaker 1 after 0.3 s of speaker 0 relabels the builder.
    UtteranceBuilder b;
    EXPECT_TRUE(add_chunk(b, chunk(15 * 16000, 4800), frames).empty());
    EXPECT_EQ(b.current.speaker, 0u);
    EXPECT_TRUE(add_chunk(b, chunk(16 * 16000 + 4800, 16000), frames).empty());
    EXPECT_EQ(b.current.speaker, 1u);
    EXPECT_EQ(b.current.chunks.size(), 2u);
  }
  {
    // A speaker change after at least 0.5 s closes the utterance.
    UtteranceBuilder b;
    add_chunk(b, chunk(14 * 16000, 16000), frames);
    auto out = add_chunk(b, chunk(16 * 16000 + 1000, 16000), frames);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].speaker, 0u);
    EXPECT_EQ(b.current.speaker, 1u);
  }
  {
    // A 3 s gap splits only once 0.5 s is held.
    UtteranceBuilder b;
    add_chunk(b, chunk(0, 4000), frames);
    EXPECT_TRUE(add_chunk(b, chunk(4000 + 48000, 4000), frames).empty());
    auto out = add_chunk(b, chunk(8000 + 48000 + 48000, 4000), frames);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].chunks.size(), 2u);
    EXPECT_EQ(b.current.speaker, 0u);  // the new chunk names speaker 0 again
  }
  {
    // 30 s of one speaker is cut; the speaker carries over to a short, unattributed chunk.
    const auto quiet = track(std::vector<int>(400, -1));
    UtteranceBuilder b;
    auto out = add_chunk(b, chunk(0, 480000), frames);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(b.current.speaker, 0u);
    EXPECT_TRUE(b.current.chunks.empty());
    add_chunk(b, chunk(480000, 2000), quiet);
    EXPECT_EQ(b.current.speaker, 0u);
    // A chunk whose frames are all at or below 0.5 keeps the current speaker.
    add_chunk(b, chunk(482000, 20000), quiet);
    EXPECT_EQ(b.current.speaker, 0u);
  }
}

// A track quiet for the gap after an utterance closes it as the next chunk
// would have: not a sample earlier, and not while it holds under 0.5 s.
TEST(SpeakerUtterances, AQuietTrackClosesTheUtteranceAtTheSplitGap) {
  const auto frames = track(std::vector<int>(400, 1));
  UtteranceBuilder b;
  add_chunk(b, chunk(16000, 16000), frames);  // ends at 32000
  EXPECT_FALSE(close_if_quiet(b, 32000 + 47999));
  auto u = close_if_quiet(b, 32000 + 48000);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->speaker, 1u);
  EXPECT_EQ(u->chunks.size(), 1u);
  EXPECT_TRUE(b.current.chunks.empty());
  EXPECT_FALSE(b.current.speaker);  // as after a gap split
  EXPECT_EQ(b.total_samples, 0u);
  EXPECT_FALSE(close_if_quiet(b, 1u << 30));  // nothing left to close
  add_chunk(b, chunk(200000, 4000), frames);
  EXPECT_FALSE(close_if_quiet(b, 1u << 30));  // a quarter second waits for more speech
}

TEST(SpeakerUtterances, DrainReadyWaitsForFramesAndDrainAllClosesTheRest) {
  auto frames = track(std::vector<int>(10, 2));  // covers 12800 samples
  std::deque<SpeechChunk> q{chunk(0, 12000), chunk(12000, 9000)};
  UtteranceBuilder b;
  EXPECT_TRUE(drain_ready(q, frames, b).empty());
  EXPECT_EQ(q.size(), 1u);
  EXPECT_EQ(b.current.speaker, 2u);
  auto out = drain_all(q, frames, b);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].chunks.size(), 2u);
  EXPECT_TRUE(q.empty());
}

TEST(SpeakerSpans, RunsAtLeastAQuarterSecondClampedToTheTrack) {
  // Speaker 0 in frames 0..9, speaker 1 in frame 12 only (too short) and 20..end.
  std::vector<float> p;
  const uint64_t n = 30;
  for (uint64_t f = 0; f < n; ++f) {
    p.push_back(f < 10 ? 0.5f : 0.1f);
    p.push_back(f == 12 || f >= 20 ? 0.7f : 0.1f);
  }
  auto spans = speaker_segments_from_probabilities(p, n, 2, 36000);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0], (DiarSpan{0, 0, 12800}));
  EXPECT_EQ(spans[1], (DiarSpan{1, 25600, 36000}));
  EXPECT_TRUE(speaker_segments_from_probabilities({}, 0, 2, 100).empty());
}

Transcript sys_transcript(double a, double b, uint64_t speaker) {
  Transcript t;
  t.start_time = a, t.end_time = b;
  t.track = TranscriptTrack::System;
  t.speaker = fmt::format("sys_{}", speaker);
  return t;
}

TEST(Attribution, ThreeSightingsBindASpeakerAndAChangeRelabelsEarlierTranscripts) {
  ObservationStore store;
  store.add({{"ann", 10.0}, {"ann", 11.0}, {"ann", 12.0}, {"bob", 10.5}, {"bob", 11.5}, {"bob", 20.0}});
  // Both ends count; three each in [10, 20]: bob was seen last.
  auto t1 = sys_transcript(10.0, 20.0, 2);
  auto r = attribute_speaker_from_observations(store, t1, true, 2);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->person, "bob");
  EXPECT_EQ(t1.people, "bob");
  // Too few sightings: the binding names a transcript ending within 120 s of it.
  auto t2 = sys_transcript(100.0, 139.0, 2);
  EXPECT_FALSE(attribute_speaker_from_observations(store, t2, true, 2));
  EXPECT_EQ(t2.people, "bob");
  auto t3 = sys_transcript(130.0, 141.0, 2);
  attribute_speaker_from_observations(store, t3, true, 2);
  EXPECT_FALSE(t3.people);
  // Disabled (microphone): nothing.
  auto mic = sys_transcript(10.0, 20.0, 2);
  EXPECT_FALSE(attribute_speaker_from_observations(store, mic, false, 2));
  EXPECT_FALSE(mic.people);
  // A new binding relabels the speaker's system transcripts only.
  std::vector<Transcript> list{t1, t2, sys_transcript(0, 1, 3)};
  Transcript m = sys_transcript(0, 1, 2);
  m.track = TranscriptTrack::Microphone;
  m.speaker = "sys_2";
  list.push_back(m);
  relabel_speaker_people(list, {"cy", 2, 1});
  EXPECT_EQ(list[0].people, "cy");
  EXPECT_EQ(list[1].people, "cy");
  EXPECT_FALSE(list[2].people);
  EXPECT_FALSE(list[3].people);
}

TEST(Attribution, StorePrunesOlderThanTheWindow) {
  ObservationStore store;
  store.add({{"a", 100.0}, {"b", 179.0}, {"c", 181.0}});
  store.add({});
  EXPECT_EQ(store.size(), 3u);
  store.add({{"d", 300.0}});
  ASSERT_EQ(store.size(), 2u);
  EXPECT_EQ(store.observations().front().person, "c");
}

}  // namespace
