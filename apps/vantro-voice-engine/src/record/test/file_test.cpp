/*
 * Tests replay from FLAC files: each test writes a small file to a temporary directory, opens it
 * as a stereo pair or a mono track, and reads the chunks back. The expected chunk sizes, indexes
 * and timestamps follow from the sample count and a rate of 16000 Hz. Other tests cover an empty
 * file, the wrong channel count, and missing or damaged files, which must fail on opening and not
 * give a shorter track.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "kavlo/testing/gguf_writer.hpp"
#include "kavlo/testing/log_capture.hpp"
#include "vantro/voice_engine/codec/flac_writer.hpp"
#include "vantro/voice_engine/record/file.hpp"

using namespace vantro::voice_engine::record;
using namespace vantro::voice_engine::codec;

namespace {

// Wall-clock time since the epoch, for comparison with the timestamp of the first replayed chunk.
uint64_t now_ns() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
}

// Writes a rising ramp to the microphone channel and its negative to the system channel, so
// swapped or mixed channels show up as a wrong sign or value. The file name is fixed, so a second
// call with the same directory uses the same path.
std::filesystem::path write_stereo(const std::filesystem::path& dir, size_t frames) {
  auto p = dir / "audio.flac";
  auto w = FlacStereoWriter::create(p);
  EXPECT_TRUE(w);
  std::vector<int16_t> mic(frames), sys(frames);
  for (size_t i = 0; i < frames; ++i) {
    mic[i] = int16_t(i % 1000);
    sys[i] = int16_t(-int(i % 1000));
  }
  EXPECT_TRUE((*w)->write(mic, sys));
  EXPECT_TRUE((*w)->finalize());
  return p;
}

// Fills the file with the constant 8192, a quarter of the 16-bit scale, so a correctly scaled
// sample reads 0.25.
std::filesystem::path write_mono(const std::filesystem::path& dir, size_t n) {
  auto p = dir / "mono.flac";
  auto w = FlacChannelWriter::create(p);
  EXPECT_TRUE(w);
  EXPECT_TRUE((*w)->write_samples(std::vector<int16_t>(n, 8192)));
  EXPECT_TRUE((*w)->finalize());
  return p;
}

}  // namespace

TEST(ReplayFile, StereoFileGivesTwoAlignedTracksOfChunks) {
  kavlo::testing::TempDir dir;
  auto path = write_stereo(dir.path(), 5000);
  uint64_t before = now_ns();
  auto t = open_stereo_replay_tracks(path);
  ASSERT_TRUE(t) << t.error().display();
  EXPECT_EQ(t->chunk_count, 3u);
  // 5000 frames split into two full chunks of 2048 and a remainder of 904, which must be delivered
  // and not dropped or padded.
  const size_t sizes[] = {2048, 2048, 904};
  uint64_t base = 0;
  for (uint64_t i = 0; i < 3; ++i) {
    // The first read goes through recv_first_chunk() and the rest through recv_chunk(), which
    // shows that both draw on the same sequence without skipping or repeating a chunk.
    auto m = i == 0 ? t->microphone->recv_first_chunk() : t->microphone->recv_chunk();
    auto s = t->system->recv_chunk();
    ASSERT_TRUE(m && m->has_value() && s && s->has_value());
    EXPECT_EQ((*m)->samples.size(), sizes[i]);
    EXPECT_EQ((*m)->index, i);
    EXPECT_EQ((*s)->index, i);
    EXPECT_EQ((*m)->timestamp_ns, (*s)->timestamp_ns);
    if (i == 0) base = (*m)->timestamp_ns;
    // A full chunk of 2048 samples at 16000 Hz lasts 128 ms, so chunk i starts i times 128,000,000
    // ns after the first.
    EXPECT_EQ((*m)->timestamp_ns, base + i * 128'000'000);
    EXPECT_EQ((*m)->sample_rate, 16000u);
  }
  EXPECT_GE(base, before);
  // The end of the track is a successful result with no chunk in it, not an error.
  EXPECT_FALSE(t->microphone->recv_chunk()->has_value());
}

TEST(ReplayFile, SamplesAreScaledPerChannelAndStopEndsTheTrack) {
  kavlo::testing::TempDir dir;
  // 3000 frames make a chunk of 2048 and one of 952, so each track still has a chunk left after
  // the first read. That lets the test tell a stopped track from an exhausted one.
  auto t = open_stereo_replay_tracks(write_stereo(dir.path(), 3000));
  ASSERT_TRUE(t);
  auto m = t->microphone->recv_chunk();
  auto s = t->system->recv_chunk();
  // Sample 5 of the ramps is 5 for the microphone and -5 for the system track, each divided by
  // 32768.
  EXPECT_FLOAT_EQ((*m)->samples[5], 5.0f / 32768.0f);
  EXPECT_FLOAT_EQ((*s)->samples[5], -5.0f / 32768.0f);
  t->microphone->stop();
  EXPECT_FALSE(t->microphone->recv_chunk()->has_value());
  EXPECT_TRUE(t->system->recv_chunk()->has_value());  // the other track is independent
  EXPECT_FALSE(t->system->backlog());
}

// Opens the same file twice and checks that the second load has its own index count. Its start
// time must not lie before that of the first, and must be less than ten seconds after it.
TEST(ReplayFile, IndexesRestartAtZeroForEveryLoadedFile) {
  kavlo::testing::TempDir dir;
  auto path = write_stereo(dir.path(), 5000);
  auto first = open_stereo_replay_tracks(path);
  auto second = open_stereo_replay_tracks(path);
  ASSERT_TRUE(first && second);
  auto a = first->microphone->recv_chunk();
  auto b = second->microphone->recv_chunk();
  EXPECT_EQ((*a)->index, 0u);
  EXPECT_EQ((*b)->index, 0u);
  EXPECT_GE((*b)->timestamp_ns, (*a)->timestamp_ns);
  EXPECT_LT((*b)->timestamp_ns - (*a)->timestamp_ns, 10'000'000'000ull);
}

TEST(ReplayFile, MonoFileChunksOf1024) {
  kavlo::testing::TempDir dir;
  auto t = open_mono_replay_track(write_mono(dir.path(), 2500));
  ASSERT_TRUE(t) << t.error().display();
  // 2500 samples give two chunks of 1024 and a remainder of 452; mono chunks are half the stereo
  // length.
  const size_t sizes[] = {1024, 1024, 452};
  uint64_t base = 0;
  for (uint64_t i = 0; i < 3; ++i) {
    auto c = (*t)->recv_chunk();
    ASSERT_TRUE(c && c->has_value());
    EXPECT_EQ((*c)->samples.size(), sizes[i]);
    if (i == 0) base = (*c)->timestamp_ns;
    // One sample at 16000 Hz lasts 62,500 ns, so each full chunk advances the timestamp by
    // 64,000,000 ns.
    EXPECT_EQ((*c)->timestamp_ns, base + i * 1024 * 62'500);
    EXPECT_FLOAT_EQ((*c)->samples[0], 0.25f);
  }
  EXPECT_FALSE((*t)->recv_chunk()->has_value());
}

// A valid file without samples opens successfully, and its first read reports the end at once.
TEST(ReplayFile, EmptyFileGivesTracksThatEndAtOnce) {
  kavlo::testing::TempDir dir;
  kavlo::testing::LogCapture logs;
  auto t = open_stereo_replay_tracks(write_stereo(dir.path(), 0));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->chunk_count, 0u);
  EXPECT_FALSE(t->microphone->recv_first_chunk()->has_value());
  EXPECT_EQ(logs.count("Loaded 0 stereo chunks for replay"), 1u);
}

// Each opener must refuse a file with the other channel count, with a message of its own for that
// case. A missing file and one that is not FLAC must fail as well.
TEST(ReplayFile, OpeningErrors) {
  kavlo::testing::TempDir dir;
  kavlo::testing::LogCapture logs;
  auto mono = write_mono(dir.path(), 100);
  auto stereo = write_stereo(dir.path(), 100);
  auto r1 = open_stereo_replay_tracks(mono);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().display(), "Only stereo (2-channel) FLAC files are supported for replay");
  auto e = logs.find("Only stereo (2-channel) FLAC files are supported for replay");
  ASSERT_TRUE(e);
  EXPECT_EQ(kavlo::testing::LogCapture::field(*e, "channels"), "1");
  auto r2 = open_mono_replay_track(stereo);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().display(), "Only mono (1-channel) FLAC files are supported for dictation replay");
  EXPECT_FALSE(open_stereo_replay_tracks(dir.path() / "missing.flac"));
  auto junk = dir.path() / "junk.flac";
  { std::ofstream(junk) << "not a flac file at all"; }
  EXPECT_FALSE(open_mono_replay_track(junk));
}

// A file that does not decode to its end is an error, never a shorter
// replay: 64 bytes overwritten in the middle, or the second half cut off.
TEST(ReplayFile, AFileThatDoesNotDecodeToItsEndFails) {
  kavlo::testing::TempDir dir;
  struct Case {
    const char* name;
    bool stereo;
    bool cut;
  } cases[] = {{"stereo, damaged", true, false}, {"mono, damaged", false, false}, {"stereo, cut", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 160000 samples are ten seconds of audio, so the middle of the file lies well inside the
    // encoded data. The damage then hits the samples and not the header, and opening gets as far
    // as decoding.
    auto path = c.stereo ? write_stereo(dir.path(), 160000) : write_mono(dir.path(), 160000);
    const auto size = std::filesystem::file_size(path);
    if (c.cut) {
      std::filesystem::resize_file(path, size / 2);
    } else {
      // Opening for both input and output keeps the existing content, so the bytes are overwritten
      // in place and the file size stays the same.
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(std::streamoff(size / 2));
      for (int i = 0; i < 64; ++i) f.put(char(0x5a ^ i));
    }
    // Created anew for each case, so that messages from an earlier case cannot satisfy or break
    // the log checks.
    kavlo::testing::LogCapture logs;
    // The two openers return different types, so the error is copied into a common status and the
    // checks below serve both.
    kavlo::Status st;
    if (c.stereo) {
      auto t = open_stereo_replay_tracks(path);
      if (!t) st = kavlo::fail(t.error());
    } else {
      auto t = open_mono_replay_track(path);
      if (!t) st = kavlo::fail(t.error());
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "Failed to read FLAC samples");
    EXPECT_TRUE(st.error().cause());
    EXPECT_GE(logs.count("Error reading FLAC samples"), 1u);
    // The message that reports loaded chunks must be absent, which shows that no partial replay
    // was announced before the failure.
    EXPECT_FALSE(logs.mentions(c.stereo ? "stereo chunks for replay" : "mono chunks for replay"));
  }
}
