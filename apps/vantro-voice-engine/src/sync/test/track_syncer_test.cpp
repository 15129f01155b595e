#include <gtest/gtest.h>

#include "kavlo/testing/log_capture.hpp"
#include "scripted_track.hpp"
#include "vantro/voice_engine/sync/track_syncer.hpp"

using namespace vantro::voice_engine::sync;
using sync_test::ScriptedTrack;
using vantro::voice_engine::AudioChunkConsistencyError;
using vantro::voice_engine::ChunkConsistencyKind;

namespace {

struct Tracks {
  std::unique_ptr<ScriptedTrack> mic = std::make_unique<ScriptedTrack>();
  std::unique_ptr<ScriptedTrack> sys = std::make_unique<ScriptedTrack>();
};

std::vector<SyncedBlock> pull_all(AudioTrackSyncer& s, SyncPullResult* last = nullptr) {
  std::vector<SyncedBlock> out;
  for (;;) {
    auto r = s.pull_resampled_block();
    if (auto* b = std::get_if<SyncedBlock>(&r)) {
      out.push_back(std::move(*b));
      continue;
    }
    if (last) *last = std::move(r);
    return out;
  }
}

// The same audio through a converter fed in the needed pieces directly.
std::vector<float> reference(const std::vector<float>& in, uint32_t rate, size_t blocks) {
  auto r = SincFixedOutResampler::create(track_converter_config(rate));
  std::vector<float> out;
  size_t pos = 0;
  for (size_t b = 0; b < blocks; ++b) {
    size_t n = (*r)->input_frames_next();
    auto o = (*r)->process(std::span(in).subspan(pos, n));
    out.insert(out.end(), o->begin(), o->end());
    pos += n;
  }
  return out;
}

}  // namespace

TEST(TrackSyncer, PairsBlocksOfDifferentRatesWithoutLosingSamples) {
  kavlo::testing::LogCapture logs;
  Tracks t;
  const size_t mic_total = 48000 * 3, sys_total = 44100 * 3;
  // Odd chunk sizes, smaller and larger than a pull, split and joined.
  sync_test::fill_sine(*t.mic, mic_total, {480, 7001, 3, 20000}, 700.0, 48000, 5'250'000'000);
  sync_test::fill_sine(*t.sys, sys_total, {441, 13, 9000}, 300.0, 44100, 5'000'000'000);
  t.mic->end();
  auto* mic = t.mic.get();
  auto* sys = t.sys.get();
  auto s = AudioTrackSyncer::create(std::move(t.mic), std::move(t.sys));
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ((*s)->mic_frames_needed(), 6272u);
  EXPECT_EQ((*s)->sys_frames_needed(), 5773u);
  auto first = (*s)->pull_resampled_block();
  ASSERT_TRUE(std::holds_alternative<SyncedBlock>(first));
  EXPECT_EQ(mic->delivered() - (*s)->pending_samples(TrackSide::Microphone), 6272u);
  EXPECT_EQ(sys->delivered() - (*s)->pending_samples(TrackSide::System), 5773u);

  SyncPullResult last;
  auto blocks = pull_all(**s, &last);
  blocks.insert(blocks.begin(), std::get<SyncedBlock>(first));
  EXPECT_TRUE(std::holds_alternative<SyncEndOfStream>(last));
  ASSERT_GE(blocks.size(), 20u);
  std::vector<float> mic_out, sys_out;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const auto& b = blocks[i];
    ASSERT_EQ(b.mic_samples.size(), 2048u);
    ASSERT_EQ(b.sys_samples.size(), 2048u);
    EXPECT_EQ(b.block_index, i);
    EXPECT_EQ(b.timestamp_ns, 5'000'000'000 + i * 128'000'000);
    mic_out.insert(mic_out.end(), b.mic_samples.begin(), b.mic_samples.end());
    sys_out.insert(sys_out.end(), b.sys_samples.begin(), b.sys_samples.end());
  }
  EXPECT_EQ(mic_out, reference(sync_test::sine(0, mic_total, 700.0, 48000), 48000, blocks.size()));
  EXPECT_EQ(sys_out, reference(sync_test::sine(0, sys_total, 300.0, 44100), 44100, blocks.size()));

  EXPECT_EQ(logs.count("Mic sample rate: 48000"), 1u);
  EXPECT_EQ(logs.count("Sys sample rate: 44100"), 1u);
  EXPECT_EQ(logs.count("Initial timestamp offset (mic - sys): 0.250 s (alignment is handled downstream by "
                       "AudioPreprocessor)"),
            1u);
  EXPECT_EQ(logs.count("No more audio data available"), 1u);
  s->reset();
  EXPECT_EQ(logs.count("Dropping AudioTrackSyncer"), 1u);
}

TEST(TrackSyncer, SystemEndKeepsTheMicrophoneSamplesOfThatPull) {
  Tracks t;
  t.mic->chunk(std::vector<float>(40000, 0.25f), 16000);
  t.sys->chunk(std::vector<float>(3000, 0.25f), 16000);
  t.sys->end();
  auto s = AudioTrackSyncer::create(std::move(t.mic), std::move(t.sys));
  ASSERT_TRUE(s);
  // 16 kHz to 16 kHz: the first pull needs 2176 of each, the second 2048.
  ASSERT_TRUE(std::holds_alternative<SyncedBlock>((*s)->pull_resampled_block()));
  EXPECT_EQ((*s)->pending_samples(TrackSide::Microphone), 40000u - 2176u);
  EXPECT_TRUE(std::holds_alternative<SyncEndOfStream>((*s)->pull_resampled_block()));
  EXPECT_EQ((*s)->pending_samples(TrackSide::Microphone), 40000u - 2176u);
  EXPECT_EQ((*s)->mic_pending_len(), 2u);
  // What the system track gave before it ended stays too.
  EXPECT_EQ((*s)->pending_samples(TrackSide::System), 3000u - 2176u);
}

TEST(TrackSyncer, TheTailAfterTheEndHoldsEverySample) {
  for (uint32_t rate : {16000u, 48000u}) {
    SCOPED_TRACE(rate);
    Tracks t;
    const size_t total = rate * 2 + 555;  // ends inside a block
    sync_test::fill_sine(*t.mic, total, {1000}, 500.0, rate);
    sync_test::fill_sine(*t.sys, total, {777}, 300.0, rate);
    t.mic->end();
    t.sys->end();
    auto s = AudioTrackSyncer::create(std::move(t.mic), std::move(t.sys));
    ASSERT_TRUE(s);
    auto early = (*s)->flush_tail();
    ASSERT_TRUE(early);
    EXPECT_TRUE(early->empty()) << "nothing before the end";
    SyncPullResult last;
    auto blocks = pull_all(**s, &last);
    ASSERT_TRUE(std::holds_alternative<SyncEndOfStream>(last));
    auto tail = (*s)->flush_tail();
    ASSERT_TRUE(tail) << tail.error().display();
    ASSERT_FALSE(tail->empty());
    const size_t whole = blocks.size();
    blocks.insert(blocks.end(), tail->begin(), tail->end());
    const uint64_t owed = (uint64_t(total) * 16000 + rate - 1) / rate;
    EXPECT_EQ(blocks.size(), (owed + 2047) / 2048);
    std::vector<float> mic;
    for (size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(blocks[i].block_index, i);
      ASSERT_EQ(blocks[i].mic_samples.size(), 2048u);
      ASSERT_EQ(blocks[i].sys_samples.size(), 2048u);
      mic.insert(mic.end(), blocks[i].mic_samples.begin(), blocks[i].mic_samples.end());
    }
    // The whole blocks are unchanged; the tone goes on up to the owed end,
    // silence only after it.
    auto ref = reference(sync_test::sine(0, total, 500.0, rate), rate, whole);
    EXPECT_TRUE(std::equal(ref.begin(), ref.end(), mic.begin()));
    float late = 0;
    for (size_t j = owed - 300; j < owed - 100; ++j) late = std::max(late, std::abs(mic[j]));
    EXPECT_GT(late, 0.4f);
    for (size_t j = owed; j < mic.size(); ++j) ASSERT_EQ(mic[j], 0.0f) << j;
    auto again = (*s)->flush_tail();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
  }
}

TEST(TrackSyncer, TrackErrorsAreClassifiedBySide) {
  struct Case {
    bool mic_side;
    bool consistency;
  } cases[] = {{true, true}, {false, true}, {true, false}, {false, false}};
  for (auto c : cases) {
    Tracks t;
    t.mic->chunk(std::vector<float>(2176, 0.1f), 16000);
    t.sys->chunk(std::vector<float>(2176, 0.1f), 16000);
    ScriptedTrack& bad = c.mic_side ? *t.mic : *t.sys;
    if (!c.mic_side) t.mic->chunk(std::vector<float>(4096, 0.1f), 16000);
    if (c.consistency)
      bad.fail(AudioChunkConsistencyError{ChunkConsistencyKind::TimestampBackwards, 480, 48000});
    else
      bad.fail(kavlo::Error("device vanished"));
    auto s = AudioTrackSyncer::create(std::move(t.mic), std::move(t.sys));
    ASSERT_TRUE(s);
    ASSERT_TRUE(std::holds_alternative<SyncedBlock>((*s)->pull_resampled_block()));
    auto r = (*s)->pull_resampled_block();
    const TrackSide side = c.mic_side ? TrackSide::Microphone : TrackSide::System;
    if (c.consistency) {
      auto* a = std::get_if<SyncAnomaly>(&r);
      ASSERT_TRUE(a);
      EXPECT_EQ(a->side, side);
      EXPECT_EQ(a->kind, ChunkConsistencyKind::TimestampBackwards);
      EXPECT_EQ(a->dropped_samples, 480u);
      EXPECT_EQ(a->sample_rate, 48000u);
    } else {
      auto* f = std::get_if<SyncFailure>(&r);
      ASSERT_TRUE(f);
      EXPECT_EQ(f->side, side);
      EXPECT_EQ(f->error.display(), "device vanished");
    }
    if (!c.mic_side) EXPECT_EQ((*s)->pending_samples(TrackSide::Microphone), 4096u);
  }
}

TEST(TrackSyncer, ConstructionFailures) {
  {
    Tracks t;
    t.mic->end();
    auto s = AudioTrackSyncer::create(std::move(t.mic), std::move(t.sys));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code(), kInitialMicrophoneChunkUnavailable);
    EXPECT_EQ(s.error().display(), "Failed to get initial microphone chunk for synchronization");
  }
  {
    Tracks t;
    t.mic->chunk({0.1f}, 16000);
    t.sys->end();
    auto s = AudioTrackSyncer::create(std::move(t.mic), std::move(t.sys));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().display(), "Failed to get initial system audio chunk for synchronization");
  }
  {
    Tracks t;
    t.mic->fail(kavlo::Error("Microphone audio timeout", "timeout"));
    auto s = AudioTrackSyncer::create(std::move(t.mic), std::move(t.sys));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().display(), "Microphone audio timeout");
    EXPECT_EQ(s.error().code(), "timeout");
  }
  {
    Tracks t;
    t.mic->chunk({0.1f}, 48000);
    t.sys->chunk({0.1f}, 0);
    auto s = AudioTrackSyncer::create(std::move(t.mic), std::move(t.sys));
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().display().find("unsupported sample rate"), std::string::npos);
  }
}
