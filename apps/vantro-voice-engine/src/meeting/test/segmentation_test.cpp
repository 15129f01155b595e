// The live segmenter of one meeting track on scripted frame probabilities
// (each frame's samples hold its probability).
#include <gtest/gtest.h>

#include "meeting_fakes.hpp"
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
  // 2000 ms of silence ends a segment; fewer than 80000 pending samples stay pending.
  EXPECT_TRUE(feed(*s, frames({{10, 0.0f}, {20, 0.9f}, {40, 0.0f}})).empty());
  EXPECT_EQ(s->pending_samples(), 480u + 23u * 1024u);
  auto b = s->flush();
  ASSERT_TRUE(b);
  ASSERT_EQ(b->chunks.size(), 1u);
  const auto& c = b->chunks[0];
  EXPECT_EQ(c.start, 10u * 1024u - 480u);
  EXPECT_EQ(c.end, c.start + 480u + 23u * 1024u);
  EXPECT_TRUE(c.fully_covered);
  EXPECT_EQ(c.voiced_samples, 20u * 1024u);
  EXPECT_DOUBLE_EQ(c.start_time, double(c.start) / 16000.0);
  EXPECT_FALSE(s->flush());
}

TEST(MeetingSegmenter, FiveSecondsPendingLeaveAsOneBatchAndFlushTakesAnOpenSegment) {
  Fakes f;
  auto s = make(f);
  // 80 speech frames (5.1 s) then the 32 silent frames that end it.
  auto out = feed(*s, frames({{80, 0.9f}, {32, 0.0f}}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].audio.size(), 83u * 1024u);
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
    feed(*s, frames({{10, 0.9f}, {8, 0.0f}}));
    EXPECT_EQ(f.turn_calls->load(), 1);
    EXPECT_EQ(s->pending_samples(), 13u * 1024u);  // ended at the 8th silent frame, 3 kept
  }
  {
    Fakes f;
    f.turn = [] { return kavlo::Result<float>(0.1f); };
    auto s = make(f);
    feed(*s, frames({{10, 0.9f}, {40, 0.0f}}));
    EXPECT_EQ(f.turn_calls->load(), 4);  // at 512, 960, 1408 and 1856 ms of silence
    EXPECT_EQ(s->pending_samples(), 13u * 1024u);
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

}  // namespace
