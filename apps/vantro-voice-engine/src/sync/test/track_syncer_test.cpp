/*
 * Drives AudioTrackSyncer with scripted microphone and system tracks and checks the blocks,
 * timestamps, leftover samples and log lines that come out. A test queues chunks, ends or failures
 * on the tracks, moves them into create(), pulls until something other than a block comes back,
 * and where the remainder matters calls flush_tail() for it. Expected audio comes either from a
 * converter run directly over the same input or from constant levels whose edges can be located.
 * Block positions count 16 kHz output samples, 2048 to a block, while pending counts are in
 * samples at the track's own rate.
 */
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

// Collects blocks until the first result that is not one, be it an end, a failure or an anomaly,
// and hands that result over through `last` when it is wanted. An anomaly stops it too, although
// the syncer could be pulled further.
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
    // The need varies, since at 44.1 kHz 2048 output samples take 5644.8 input frames, so it is
    // asked anew before each piece. The input must cover `blocks` pieces, or subspan() would reach
    // past its end.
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
  // Only the microphone ends. It is gathered first, so the last pull returns on its end without
  // asking the system track for more, and the end is logged once.
  t.mic->end();
  auto* mic = t.mic.get();
  auto* sys = t.sys.get();
  auto s = AudioTrackSyncer::create(std::move(t.mic), std::move(t.sys));
  ASSERT_TRUE(s) << s.error().display();
  // 2048 output samples take 2048 * 3 = 6144 frames at 48 kHz, and the first pull needs 128 more:
  // 6272. At 44.1 kHz it is 2048 * 2.75625 + 128 = 5772.8, rounded up to 5773.
  EXPECT_EQ((*s)->mic_frames_needed(), 6272u);
  EXPECT_EQ((*s)->sys_frames_needed(), 5773u);
  auto first = (*s)->pull_resampled_block();
  ASSERT_TRUE(std::holds_alternative<SyncedBlock>(first));
  // Delivered minus pending is what the converter was given, so a chunk used only in part must
  // leave the rest in the queue.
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
  // The system track covers the first pull and leaves 3000 - 2176 = 824 samples, too few for the
  // second.
  t.sys->chunk(std::vector<float>(3000, 0.25f), 16000);
  t.sys->end();
  auto s = AudioTrackSyncer::create(std::move(t.mic), std::move(t.sys));
  ASSERT_TRUE(s);
  // 16 kHz to 16 kHz: the first pull needs 2176 of each, the second 2048.
  ASSERT_TRUE(std::holds_alternative<SyncedBlock>((*s)->pull_resampled_block()));
  EXPECT_EQ((*s)->pending_samples(TrackSide::Microphone), 40000u - 2176u);
  EXPECT_TRUE(std::holds_alternative<SyncEndOfStream>((*s)->pull_resampled_block()));
  EXPECT_EQ((*s)->pending_samples(TrackSide::Microphone), 40000u - 2176u);
  // The second pull cut 2048 samples off the front buffer and put them back as a buffer of their
  // own: 2048 and 35776, together still 37824.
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
    // Called before an end or a stop, flush_tail() gives nothing and does not use up its single
    // run, which the later call depends on.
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
    // Input length in output samples, rounded up: 32555 at 16 kHz stays 32555, and 96555 at 48 kHz
    // becomes 32185. Both fill 16 blocks, the last one partly.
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
    // The window lies inside the last, partly filled block, so a tone here shows that the tail
    // carries captured audio and not just padding.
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
    // 2176 samples cover exactly the first pull at 16 kHz, so the failing track meets its scripted
    // error in the second one.
    t.mic->chunk(std::vector<float>(2176, 0.1f), 16000);
    t.sys->chunk(std::vector<float>(2176, 0.1f), 16000);
    ScriptedTrack& bad = c.mic_side ? *t.mic : *t.sys;
    // The microphone is gathered first: without these samples the second pull would ask it for
    // more before reaching the system track's error.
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
    // A rate of zero gets past the first chunk and is refused when the system converter is made.
    // The message is searched, not compared, because context is added to it.
    t.sys->chunk({0.1f}, 0);
    auto s = AudioTrackSyncer::create(std::move(t.mic), std::move(t.sys));
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().display().find("unsupported sample rate"), std::string::npos);
  }
}

namespace {

// Index of the first sample from `from` on whose magnitude reaches `level`.
size_t onset(const std::vector<float>& x, float level, size_t from = 0) {
  for (size_t i = from; i < x.size(); ++i)
    if (std::abs(x[i]) >= level) return i;
  return x.size();
}

struct Joined {
  std::vector<float> mic, sys;
  size_t real = 0;  // real samples of each track
};
// Cuts the padding off each block before joining, so that indexes in the result are positions on
// the time line. pull_resampled_block() does not set real_samples, so its blocks count with the
// default value, which has to be a full 2048.
Joined join(const std::vector<SyncedBlock>& blocks) {
  Joined j;
  for (const auto& b : blocks) {
    j.mic.insert(j.mic.end(), b.mic_samples.begin(), b.mic_samples.begin() + ptrdiff_t(b.real_samples));
    j.sys.insert(j.sys.end(), b.sys_samples.begin(), b.sys_samples.begin() + ptrdiff_t(b.real_samples));
    j.real += b.real_samples;
  }
  return j;
}

}  // namespace

// Stopped tracks give up everything they captured: a track that failed (a
// stopped system track times out) keeps the samples gathered before the
// failure, and the tail's last block says how much of it is audio.
TEST(TrackSyncer, AfterAStopEverySampleComesOut) {
  Tracks t;
  // 52321 frames at 48 kHz and 22127 at 44.1 kHz: the system track runs out after three blocks,
  // with the microphone far from its end.
  const size_t mic_total = 48000 + 4321, sys_total = 44100 / 2 + 77;
  sync_test::fill_sine(*t.mic, mic_total, {480}, 500.0, 48000);
  t.mic->end();
  sync_test::fill_sine(*t.sys, sys_total, {441}, 300.0, 44100);
  t.sys->fail(kavlo::Error("System audio timeout", "system_audio_timeout"));
  auto s = AudioTrackSyncer::create(std::move(t.mic), std::move(t.sys));
  ASSERT_TRUE(s);
  SyncPullResult last;
  auto blocks = pull_all(**s, &last);
  ASSERT_TRUE(std::holds_alternative<SyncFailure>(last));
  (*s)->stop_tracks();
  // Without the stop, flush_tail() would return nothing here, because a track failure, unlike an
  // end, does not open it.
  auto tail = (*s)->flush_tail();
  ASSERT_TRUE(tail) << tail.error().display();
  ASSERT_FALSE(tail->empty());
  for (size_t i = 0; i + 1 < tail->size(); ++i) EXPECT_EQ((*tail)[i].real_samples, 2048u);
  blocks.insert(blocks.end(), tail->begin(), tail->end());
  const uint64_t mic_owed = (uint64_t(mic_total) * 16000 + 47999) / 48000;
  const uint64_t sys_owed = (uint64_t(sys_total) * 16000 + 44099) / 44100;
  auto j = join(blocks);
  EXPECT_EQ(j.real, mic_owed) << "the longer track sets the end";
  // 52321 / 3 rounds up to 17441 samples in nine blocks, so the last holds 17441 - 8 * 2048 =
  // 1057.
  EXPECT_EQ(blocks.back().real_samples, mic_owed - (blocks.size() - 1) * 2048);
  float late = 0;
  for (size_t k = sys_owed - 200; k < sys_owed - 40; ++k) late = std::max(late, std::abs(j.sys[k]));
  EXPECT_GT(late, 0.4f) << "the system samples gathered before its time-out are kept";
  for (size_t k = sys_owed + 1; k < j.sys.size(); ++k) ASSERT_EQ(j.sys[k], 0.0f) << k;
  EXPECT_TRUE((*s)->flush_tail()->empty()) << "once only";
}

// A chunk the track rejects leaves silence of its length in that track, so
// the audio after it stays where it was captured, beside the other track.
TEST(TrackSyncer, ARejectedChunkLeavesSilenceOfItsLength) {
  Tracks t;
  t.mic->chunk(std::vector<float>(3000, 0.5f), 16000);
  t.mic->fail(AudioChunkConsistencyError{ChunkConsistencyKind::TimestampInconsistency, 480, 48000});
  t.mic->chunk(std::vector<float>(3000, 0.5f), 16000);
  t.mic->end();
  // The microphone side adds up to 3000 + 160 + 3000 = 6160 samples, so both tracks end together
  // only if the fill has the right length.
  t.sys->chunk(std::vector<float>(6160, 0.25f), 16000);
  t.sys->end();
  auto s = AudioTrackSyncer::create(std::move(t.mic), std::move(t.sys));
  ASSERT_TRUE(s);
  // pull_all() would stop at the anomaly; this loop pulls on, as the syncer keeps what it gathered
  // and still owes the silence.
  std::vector<SyncedBlock> blocks;
  for (;;) {
    auto r = (*s)->pull_resampled_block();
    if (auto* b = std::get_if<SyncedBlock>(&r)) blocks.push_back(std::move(*b));
    else if (!std::holds_alternative<SyncAnomaly>(r)) break;
  }
  auto tail = (*s)->flush_tail();
  ASSERT_TRUE(tail);
  blocks.insert(blocks.end(), tail->begin(), tail->end());
  auto j = join(blocks);
  EXPECT_EQ(j.real, 6160u);
  // 480 samples at 48 kHz are 160 at 16 kHz: silence from 3000 to 3160.
  for (size_t k = 3030; k < 3130; ++k) ASSERT_LT(std::abs(j.mic[k]), 0.05f) << k;
  // Converting smears a sharp step over some samples; half of the 0.5 level marks its middle.
  EXPECT_NEAR(onset(j.mic, 0.25f, 3030), 3160.0, 3.0);
  for (size_t k = 3300; k < 6000; ++k) ASSERT_NEAR(j.mic[k], 0.5f, 0.02f) << k;
}

// A syncer built after another one goes on from its time line: each track's
// missed audio (here 100 and 300 ms) becomes silence before its first chunk,
// and timestamps and indexes continue.
TEST(TrackSyncer, ARebuiltSyncerContinuesTheTimeLine) {
  Tracks a;
  const uint64_t t0 = 1'000'000'000;
  a.mic->chunk(std::vector<float>(5000, 0.5f), 16000, t0);
  a.mic->end();
  a.sys->chunk(std::vector<float>(5000, 0.5f), 16000, t0);
  a.sys->end();
  auto first = AudioTrackSyncer::create(std::move(a.mic), std::move(a.sys));
  ASSERT_TRUE(first);
  auto blocks = pull_all(**first);
  auto tail = (*first)->flush_tail();
  ASSERT_TRUE(tail);
  // Taken after the tail, whose samples move the time line on too. Three blocks hold 5000 real
  // samples, and those, not the padded 6144, set the end: 5000 * 62500 ns = 312.5 ms.
  const SyncContinuation c = (*first)->continuation();
  EXPECT_EQ(c.timeline_ns, t0 + 5000ull * 62500);
  EXPECT_EQ(c.mic_end_ns, c.timeline_ns);
  EXPECT_EQ(c.block_index, 3u);

  Tracks b;
  b.mic->chunk(std::vector<float>(8000, 0.5f), 16000, c.mic_end_ns + 100'000'000);
  b.mic->end();
  b.sys->chunk(std::vector<float>(8000, 0.5f), 16000, c.sys_end_ns + 300'000'000);
  b.sys->end();
  auto next = AudioTrackSyncer::create(std::move(b.mic), std::move(b.sys), c);
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)->lead_in_ns(TrackSide::Microphone), 100'000'000u);
  EXPECT_EQ((*next)->lead_in_ns(TrackSide::System), 300'000'000u);
  auto more = pull_all(**next);
  ASSERT_FALSE(more.empty());
  // The time comes from the continuation and not from the first chunks, which start 100 and 300 ms
  // later.
  EXPECT_EQ(more[0].timestamp_ns, c.timeline_ns);
  EXPECT_EQ(more[0].block_index, 3u);
  EXPECT_EQ(more[1].timestamp_ns, c.timeline_ns + 128'000'000);
  auto rest = (*next)->flush_tail();
  ASSERT_TRUE(rest);
  more.insert(more.end(), rest->begin(), rest->end());
  auto j = join(more);
  // The system track sets the length: 300 ms make 4800 samples of silence before its 8000, against
  // 1600 on the microphone side.
  EXPECT_EQ(j.real, 4800u + 8000u);
  EXPECT_NEAR(onset(j.mic, 0.25f), 1600.0, 3.0);
  EXPECT_NEAR(onset(j.sys, 0.25f), 4800.0, 3.0);
}
