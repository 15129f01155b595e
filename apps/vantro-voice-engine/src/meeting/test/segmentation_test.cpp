// The live segmenter of one meeting track on scripted frame probabilities
// (each frame's samples hold its probability).
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>

#include "kavlo/testing/gguf_writer.hpp"
#include "kavlo/testing/spoken.hpp"
#include "meeting_fakes.hpp"
#include "vantro/voice_engine/asr/speech_segmenter.hpp"
#include "vantro/voice_engine/meeting/engine.hpp"
#include "vantro/voice_engine/meeting/stream.hpp"

namespace {

using namespace vantro::voice_engine::meeting;
using meeting_test::Fakes;

std::unique_ptr<MeetingChannelSegmenter> make(Fakes& f) {
  auto p = f.parts();
  p.voice_activity = []() -> kavlo::Result<std::unique_ptr<FrameVoiceActivity>> {
    return std::unique_ptr<FrameVoiceActivity>(std::make_unique<meeting_test::ValueVad>());
  };
  auto s = MeetingChannelSegmenter::create(MeetingSegmenterSettings{}, p);
  EXPECT_TRUE(s);
  return std::move(*s);
}

// Frames of the given probabilities; returns every chunk of every batch.
std::vector<SpeechChunk> feed(MeetingChannelSegmenter& s, const std::vector<float>& probs) {
  std::vector<SpeechChunk> out;
  for (float p : probs) {
    std::vector<float> frame(kFrameSamples, p);
    auto r = s.process_frame(frame);
    EXPECT_TRUE(r);
    for (auto& b : *r)
      for (auto& c : b.chunks) out.push_back(std::move(c));
  }
  return out;
}

std::vector<float> frames(std::initializer_list<std::pair<size_t, float>> runs) {
  std::vector<float> out;
  for (auto [n, p] : runs) out.insert(out.end(), n, p);
  return out;
}

TEST(MeetingSegmenter, ChunkKeepsPreRollAndThreeTrailingFramesOnAbsolutePositions) {
  Fakes f;
  auto s = make(f);
  // 2000 ms of silence ends a segment, and its chunk is handed on at that frame.
  EXPECT_TRUE(feed(*s, frames({{10, 0.0f}, {20, 0.9f}, {31, 0.0f}})).empty());
  EXPECT_EQ(s->next_chunk_start(), 10u * 1024u - 480u);  // the open segment's start
  auto out = feed(*s, frames({{1, 0.0f}}));
  ASSERT_EQ(out.size(), 1u);
  const auto& c = out[0];
  EXPECT_EQ(c.start, 10u * 1024u - 480u);
  EXPECT_EQ(c.end, c.start + 480u + 23u * 1024u);
  EXPECT_TRUE(c.fully_covered);
  EXPECT_EQ(c.voiced_samples, 20u * 1024u);
  EXPECT_DOUBLE_EQ(c.start_time, double(c.start) / 16000.0);
  EXPECT_EQ(s->pending_samples(), 0u);
  // Idle, a chunk to come can start no earlier than the pre-roll before the next frame.
  feed(*s, frames({{5, 0.0f}}));
  EXPECT_EQ(s->next_chunk_start(), s->total_samples() - 480u);
  EXPECT_FALSE(s->flush());
}

TEST(MeetingSegmenter, AShortChunkIsHandedOnAloneAndFlushTakesAnOpenSegment) {
  Fakes f;
  auto s = make(f);
  // 0.6 s of speech then the 32 silent frames that end it: far below 5 s,
  // it still leaves the segmenter on its own.
  auto out = feed(*s, frames({{10, 0.9f}, {32, 0.0f}}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].audio.size(), 13u * 1024u);
  EXPECT_EQ(s->pending_samples(), 0u);
  // A short open segment (below the 4000-sample minimum) still becomes a chunk at flush.
  EXPECT_TRUE(feed(*s, frames({{2, 0.9f}})).empty());
  auto b = s->flush();
  ASSERT_TRUE(b);
  ASSERT_EQ(b->chunks.size(), 1u);
  EXPECT_EQ(b->chunks[0].audio.size(), 2u * 1024u);
  EXPECT_EQ(b->emitted_until, out[0].end);
}

TEST(MeetingSegmenter, MonologueIsCutAtTheQuietestFrameBeforeThirtySeconds) {
  Fakes f;
  auto s = make(f);
  auto probs = frames({{500, 0.9f}});
  probs[455] = 0.6f;  // the quietest of the last 46 frames before the room
  auto out = feed(*s, probs);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].start, 0u);
  EXPECT_EQ(out[0].audio.size(), 456u * 1024u);
  // The rest stays open and starts where the cut chunk ended.
  auto tail = s->flush();
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->chunks[0].start, 456u * 1024u);
  EXPECT_EQ(tail->chunks[0].end, 500u * 1024u);
}

TEST(MeetingSegmenter, EndOfTurnEndsAPauseEarlyAndIsAskedAtMostEvery400ms) {
  {
    Fakes f;
    f.turn = [] { return kavlo::Result<float>(0.9f); };
    auto s = make(f);
    ASSERT_TRUE(s->has_turn_detector());
    // Ended at the 8th silent frame, 3 kept.
    auto out = feed(*s, frames({{10, 0.9f}, {7, 0.0f}}));
    EXPECT_TRUE(out.empty());
    out = feed(*s, frames({{1, 0.0f}}));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].audio.size(), 13u * 1024u);
    EXPECT_EQ(f.turn_calls->load(), 1);
  }
  {
    Fakes f;
    f.turn = [] { return kavlo::Result<float>(0.1f); };
    auto s = make(f);
    auto out = feed(*s, frames({{10, 0.9f}, {40, 0.0f}}));
    EXPECT_EQ(f.turn_calls->load(), 4);  // at 512, 960, 1408 and 1856 ms of silence
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].audio.size(), 13u * 1024u);
  }
  {
    Fakes f;
    f.turn = [] { return kavlo::Result<float>(kavlo::fail("turn detector inference failed: boom")); };
    auto s = make(f);
    feed(*s, frames({{10, 0.9f}, {40, 0.0f}}));
    EXPECT_EQ(f.turn_calls->load(), 1);
    EXPECT_FALSE(s->has_turn_detector());
  }
}

TEST(MeetingSegmenter, VoiceActivityFailureIsReturned) {
  Fakes f;
  auto p = f.parts();
  auto s = MeetingChannelSegmenter::create(MeetingSegmenterSettings{}, p);
  ASSERT_TRUE(s);
  std::vector<float> frame(kFrameSamples, std::nanf(""));
  auto r = (*s)->process_frame(frame);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "silero_vad_detect failed");
  p.voice_activity = []() -> kavlo::Result<std::unique_ptr<FrameVoiceActivity>> {
    return kavlo::fail("failed to init silero VAD from embedded weights");
  };
  EXPECT_FALSE(MeetingChannelSegmenter::create(MeetingSegmenterSettings{}, p));
}

// With the carried end-of-turn model and voice activity, a track's segment
// ends sooner after a finished sentence than after one that stops part-way
// (which waits for the silence limit). Held-out sentences in voices the
// model never heard; the delay is from the last sounding sample to the
// frame whose step ends the segment.
TEST(MeetingSegmenter, SegmentsEndSoonerAfterFinishedSentences) {
  struct Case {
    const char* voice;
    const char* text;
    bool complete;
  };
  const Case cases[] = {
      {"en-us+m8", "the old man walked slowly to the station.", true},
      {"en-us+m8", "the old man walked,", false},
      {"en-gb+f5", "we found a small red box under the bed.", true},
      {"en-gb+f5", "we found a small red box,", false},
      {"en-us+klatt3", "my friend will call you after the meeting.", true},
      {"en-us+klatt3", "my friend will call you after,", false},
  };
  kavlo::testing::TempDir dir;
  auto parts = default_meeting_engine_parts();
  double sum[2] = {0.0, 0.0};
  for (const Case& c : cases) {
    auto pcm = kavlo::testing::espeak_pcm(c.voice, c.text, dir.path());
    ASSERT_FALSE(pcm.empty()) << c.voice;
    size_t last = 0;
    for (size_t i = 0; i < pcm.size(); ++i)
      if (std::fabs(pcm[i]) > 1e-3f) last = i;
    pcm.resize((pcm.size() + 3 * 16000) / kFrameSamples * kFrameSamples, 0.0f);
    auto s = MeetingChannelSegmenter::create(MeetingSegmenterSettings{}, parts);
    ASSERT_TRUE(s) << s.error().display();
    ASSERT_TRUE((*s)->has_turn_detector());
    std::optional<size_t> ended;
    bool started = false;
    for (size_t at = 0; at < pcm.size() && !ended; at += kFrameSamples) {
      auto r = (*s)->process_frame(std::span<const float>(pcm).subspan(at, kFrameSamples));
      ASSERT_TRUE(r) << r.error().display();
      if ((*s)->open_segment_samples() > 0) started = true;
      if (started && (*s)->open_segment_samples() == 0) ended = at + kFrameSamples;
    }
    ASSERT_TRUE(ended) << c.voice << ": " << c.text;
    const double ms = (double(*ended) - double(last)) / 16.0;
    std::cerr << c.voice << " \"" << c.text << "\": segment ended " << ms << " ms after the speech\n";
    sum[c.complete] += ms;
  }
  const double complete = sum[1] / 3.0, unfinished = sum[0] / 3.0;
  std::cerr << "mean: finished " << complete << " ms, unfinished " << unfinished << " ms\n";
  EXPECT_LT(complete + 500.0, unfinished);
}

}  // namespace
