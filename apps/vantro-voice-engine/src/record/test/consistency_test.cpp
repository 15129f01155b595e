#include <gtest/gtest.h>

#include "kavlo/testing/log_capture.hpp"
#include "vantro/voice_engine/record/audio_track.hpp"

using namespace vantro::voice_engine::record;

namespace {
// Feeds `count` chunks of `samples` at `rate`, spaced `spacing_ns` apart,
// returning the index of the first rejected chunk (-1 when all pass).
int first_rejection(ChunkConsistencyWindow& w, int count, uint64_t samples, uint32_t rate, uint64_t spacing_ns) {
  for (int i = 0; i < count; ++i)
    if (w.check(1'000'000'000ull + uint64_t(i) * spacing_ns, uint64_t(i), samples, rate)) return i;
  return -1;
}
}  // namespace

TEST(ChunkConsistency, RateWithinThresholdPassesAndDriftIsRejected) {
  struct Case {
    uint64_t spacing_ns;
    int expected_first_rejection;
  } cases[] = {{10'000'000, -1}, {10'100'000, -1}, {10'200'000, 1}};
  for (const auto& c : cases) {
    ChunkConsistencyWindow w;
    EXPECT_EQ(first_rejection(w, 100, 480, 48000, c.spacing_ns), c.expected_first_rejection) << c.spacing_ns;
  }
}

TEST(ChunkConsistency, IndexGapRejectsAndRestartsTheWindow) {
  kavlo::testing::LogCapture logs;
  ChunkConsistencyWindow w;
  EXPECT_FALSE(w.check(0, 3, 480, 48000));
  auto e = w.check(10'000'000, 5, 480, 48000);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, ChunkConsistencyKind::IndexOutOfOrder);
  EXPECT_EQ(e->dropped_samples, 480u);
  EXPECT_EQ(e->debug(), "AudioChunkConsistencyError { kind: IndexOutOfOrder, dropped_samples: 480, sample_rate: 48000 }");
  auto ev = logs.find("Audio chunk index out of order");
  ASSERT_TRUE(ev);
  EXPECT_EQ(kavlo::testing::LogCapture::field(*ev, "index_difference"), "1");
  EXPECT_EQ(kavlo::testing::LogCapture::field(*ev, "source"), "Microphone");
  EXPECT_EQ(w.size(), 0u);
  // A new window starts with the next chunk, whatever its index.
  EXPECT_FALSE(w.check(20'000'000, 6, 480, 48000));
}

TEST(ChunkConsistency, BackwardsAndZeroDeltaTimestamps) {
  ChunkConsistencyWindow w;
  EXPECT_FALSE(w.check(1000, 0, 480, 48000));
  auto zero = w.check(1000, 1, 480, 48000);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->kind, ChunkConsistencyKind::TimestampZeroDelta);
  EXPECT_EQ(w.size(), 2u);  // the rejected entry stays in the window

  ChunkConsistencyWindow b;
  EXPECT_FALSE(b.check(5000, 0, 480, 48000));
  auto back = b.check(4000, 1, 480, 48000);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kind, ChunkConsistencyKind::TimestampBackwards);
  EXPECT_EQ(b.size(), 0u);
}

TEST(ChunkConsistency, WindowIsBoundedBySpanAndLength) {
  ChunkConsistencyWindow w10;
  ASSERT_EQ(first_rejection(w10, 200, 480, 48000, 10'000'000), -1);
  EXPECT_EQ(w10.size(), 51u);
  ChunkConsistencyWindow w1;
  ASSERT_EQ(first_rejection(w1, 300, 48, 48000, 1'000'000), -1);
  EXPECT_EQ(w1.size(), 128u);
}

TEST(ChunkConsistency, InconsistentEntryStaysAndKeepsFailingLaterChunks) {
  ChunkConsistencyWindow w;
  EXPECT_FALSE(w.check(0, 0, 480, 48000));
  EXPECT_FALSE(w.check(10'000'000, 1, 480, 48000));
  // A late chunk (30 ms instead of 20 ms) is rejected ...
  auto e = w.check(30'000'000, 2, 480, 48000);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, ChunkConsistencyKind::TimestampInconsistency);
  // ... and the next regular chunk is still measured against it.
  EXPECT_TRUE(w.check(40'000'000, 3, 480, 48000));
}
