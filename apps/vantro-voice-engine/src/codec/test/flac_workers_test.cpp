/*
 * Drives the checkpoint and intermediate FLAC workers through their channels and checks the files,
 * measurements and log lines they leave. The usual path is: spawn_flac_workers starts both
 * workers, blocks go in through the two senders, an emptied sender ends its worker, and join hands
 * back the outcome. The finished files are then read with the reference tools, so the writers are
 * not judged by their own code.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "codec_test_util.hpp"
#include "kavlo/testing/gguf_writer.hpp"
#include "kavlo/testing/log_capture.hpp"
#include "vantro/voice_engine/codec/flac_workers.hpp"
#include "vantro/voice_engine/codec/flac_writer.hpp"

using namespace vantro::voice_engine::codec;
using codec_test::verified_flac_info;
using kavlo::testing::LogCapture;
using kavlo::testing::TempDir;

namespace {

// The offset keeps the phase running across blocks: with offset b * 2048, block b goes on where
// block b - 1 stopped. Without it the block edges would be jumps, whose extra frequencies would
// disturb the loudness reading.
std::vector<int16_t> sine16(size_t n, double amp, double freq = 1000.0, size_t offset = 0) {
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i)
    s[i] = int16_t(std::lround(amp * std::sin(2 * M_PI * freq * double(i + offset) / 16000.0)));
  return s;
}

}  // namespace

TEST(FlacWorkers, IntermediatePathDropsOnlyTheFileNameExtension) {
  struct Case {
    const char *output, *intermediate;
  } cases[] = {
      {"/x/y/session.m4a", "/x/y/session.intermediate.flac"},
      {"/x/y/session", "/x/y/session.intermediate.flac"},
      {"/x/y/audio.flac", "/x/y/audio.intermediate.flac"},
      {"/x/y/a.b.aac", "/x/y/a.b.intermediate.flac"},
      // A dot in a folder name is no extension of the file.
      {"/a.b/audio", "/a.b/audio.intermediate.flac"},
      {"rel.d/out", "rel.d/out.intermediate.flac"},
  };
  for (auto c : cases) EXPECT_EQ(intermediate_flac_path(c.output).string(), c.intermediate) << c.output;
}

TEST(FlacWorkers, CheckpointAndIntermediateFilesFromThreeBlocks) {
  TempDir dir;
  const auto checkpoint = dir / "audio.flac";
  const auto output = dir / "session.m4a";
  auto w = spawn_flac_workers(output, checkpoint);
  ASSERT_TRUE(w);
  // Three blocks to the checkpoint, ten (more than one 400 ms loudness
  // block) to the intermediate file.
  for (size_t b = 0; b < 10; ++b) {
    auto mic = sine16(2048, 2300.0, 1000.0, b * 2048);
    auto sys = sine16(2048, 5000.0, 440.0, b * 2048);
    if (b < 3) ASSERT_TRUE(w->checkpoint_tx.send({mic, sys}));
    // The system track's probability sits exactly on the gate.
    ASSERT_TRUE(w->intermediate_tx.send({mic, sys, 0.9f, 0.5f}));
  }
  // Capture starts before the senders are emptied, because that is what makes the workers finalize
  // and write the log lines counted below.
  LogCapture logs;
  // Assigning an empty sender closes the channel. A worker ends when its channel closes, so
  // joining first would leave it waiting for more blocks.
  w->checkpoint_tx = {};
  w->intermediate_tx = {};
  ASSERT_TRUE(w->checkpoint.join());
  auto r = w->intermediate.join();
  ASSERT_TRUE(r) << r.error().display();

  // Three blocks of 2048 give 6144 samples per channel.
  EXPECT_EQ(verified_flac_info(checkpoint), "6144\n2\n");
  // Frames hold 4096 samples although blocks of 2048 came in: 6144 is one full frame and a last
  // one of 2048, which STREAMINFO's minimum block size leaves out.
  EXPECT_EQ(codec_test::run("metaflac --show-min-blocksize --show-max-blocksize --show-sample-rate --show-bps " +
                            codec_test::q(checkpoint))
                .out,
            "4096\n4096\n16000\n16\n");
  ASSERT_TRUE(r->intermediate_path);
  EXPECT_EQ(*r->intermediate_path, dir / "session.intermediate.flac");
  EXPECT_EQ(r->output_path, std::optional<std::filesystem::path>(output));
  EXPECT_EQ(verified_flac_info(*r->intermediate_path), "20480\n2\n");
  ASSERT_TRUE(r->microphone_loudness);
  ASSERT_TRUE(r->system_loudness);
  // A peak of 2300 is about -23 dBFS, and a 1 kHz sine reads about 3 dB below its peak, hence -26.
  // The system tone's amplitude is 5000 / 2300 times as high, near 6.7 dB more.
  EXPECT_NEAR(r->microphone_loudness->integrated_lufs, -26.0, 0.5);
  EXPECT_GT(r->system_loudness->integrated_lufs, r->microphone_loudness->integrated_lufs);
  EXPECT_EQ(logs.count("Checkpoint FLAC worker finalized"), 1u);
  EXPECT_EQ(logs.count("Intermediate FLAC worker finalized; ready for loudness post-process"), 1u);
  EXPECT_EQ(logs.count("Finalizing mic meter:"), 1u);
}

TEST(FlacWorkers, BelowTheGateIsWrittenButNotMeasured) {
  TempDir dir;
  auto w = spawn_flac_workers(dir / "out.wav", std::nullopt);
  ASSERT_TRUE(w);
  for (int b = 0; b < 4; ++b) {
    auto s = sine16(2048, 8000.0);
    // 0.4999 lies just under the gate of 0.5, and NaN fails every >= comparison, so neither track
    // counts as voiced. Both are still written: 4 * 2048 = 8192 samples.
    ASSERT_TRUE(w->intermediate_tx.send({s, s, 0.4999f, NAN}));
  }
  w->checkpoint_tx = {};
  w->intermediate_tx = {};
  ASSERT_TRUE(w->checkpoint.join());
  auto r = w->intermediate.join();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->microphone_loudness);
  EXPECT_FALSE(r->system_loudness);
  EXPECT_EQ(verified_flac_info(dir / "out.intermediate.flac"), "8192\n2\n");
  // No checkpoint folder: the checkpoint worker wrote into a sink.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(FlacWorkers, NoBlocksGivesNoMeasurementsButThePaths) {
  auto w = spawn_flac_workers(std::nullopt, std::nullopt);
  ASSERT_TRUE(w);
  w->checkpoint_tx = {};
  w->intermediate_tx = {};
  ASSERT_TRUE(w->checkpoint.join());
  auto r = w->intermediate.join();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->microphone_loudness || r->system_loudness || r->intermediate_path || r->output_path);

  // With an output path but no blocks, the intermediate path is still reported and just the
  // measurements stay empty.
  TempDir dir;
  auto w2 = spawn_flac_workers(dir / "a.flac", std::nullopt);
  w2->checkpoint_tx = {};
  w2->intermediate_tx = {};
  (void)w2->checkpoint.join();
  auto r2 = w2->intermediate.join();
  ASSERT_TRUE(r2);
  EXPECT_FALSE(r2->microphone_loudness || r2->system_loudness);
  EXPECT_EQ(r2->intermediate_path, std::optional<std::filesystem::path>(dir / "a.intermediate.flac"));
}

TEST(FlacWorkers, UnwritablePathsFailTheWorkersWithTheirErrorType) {
  LogCapture logs;
  TempDir dir;
  // The folder "missing" is not created, so neither file can be opened. Spawning still succeeds;
  // the failure comes out at join.
  auto w = spawn_flac_workers(dir / "missing" / "out.flac", dir / "missing" / "audio.flac");
  ASSERT_TRUE(w);
  // Sends to a worker that already ended are refused, never blocked.
  (void)w->checkpoint_tx.send({{1, 2}, {3, 4}});
  w->checkpoint_tx = {};
  w->intermediate_tx = {};
  EXPECT_FALSE(w->checkpoint.join());
  EXPECT_FALSE(w->intermediate.join());
  auto c = logs.find("Checkpoint FLAC worker failed, exiting...");
  ASSERT_TRUE(c);
  EXPECT_EQ(LogCapture::field(*c, "error_type"), "checkpoint_flac_worker_failed");
  auto i = logs.find("Intermediate FLAC worker failed, exiting...");
  ASSERT_TRUE(i);
  EXPECT_EQ(LogCapture::field(*i, "error_type"), "intermediate_flac_worker_failed");
}

TEST(FlacWorkers, DroppingTheWorkersClosesTheChannelsAndFinalizes) {
  TempDir dir;
  {
    // There is no explicit close or join here: leaving the scope has to close both channels and
    // wait for the workers, or the files read afterwards would be incomplete.
    auto w = spawn_flac_workers(dir / "out.flac", dir / "audio.flac");
    ASSERT_TRUE(w);
    auto s = sine16(2048, 3000.0);
    ASSERT_TRUE(w->checkpoint_tx.send({s, s}));
    ASSERT_TRUE(w->intermediate_tx.send({s, s, 1.0f, 1.0f}));
  }
  EXPECT_EQ(verified_flac_info(dir / "audio.flac"), "2048\n2\n");
  EXPECT_EQ(verified_flac_info(dir / "out.intermediate.flac"), "2048\n2\n");
}
