/*
 * Checks the loudness path from measurement to normalized output. LoudnessMeter takes chunks with
 * a voice probability and yields a measurement with a linear gain; normalize_audio_file applies
 * one gain per channel of a FLAC source and writes a mono result, mixing with the arithmetic of
 * mix_normalized_frame. Levels are compared with ffmpeg's ebur128 filter, single samples with
 * values worked out here. Damaged, cut, missing and non-FLAC sources must come back as errors.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "codec_test_util.hpp"
#include "kavlo/testing/gguf_writer.hpp"
#include "kavlo/testing/log_capture.hpp"
#include "vantro/voice_engine/codec/audio_output.hpp"
#include "vantro/voice_engine/codec/flac_writer.hpp"
#include "vantro/voice_engine/codec/loudness.hpp"

using namespace vantro::voice_engine::codec;
using codec_test::ffmpeg_lufs;
using codec_test::q;
using codec_test::run;
using codec_test::verified_flac_info;
using kavlo::testing::TempDir;

namespace {

// A 1 kHz sine at 16 kHz with the given peak in dBFS, as 16-bit samples.
std::vector<int16_t> sine_dbfs(double peak_dbfs, size_t n, double freq = 1000.0) {
  // Full scale is 32767, so -23 dBFS gives an amplitude of 32767 * 10^(-23/20), about 2320.
  const double amp = 32767.0 * std::pow(10.0, peak_dbfs / 20.0);
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = int16_t(std::lround(amp * std::sin(2 * M_PI * freq * double(i) / 16000.0)));
  return s;
}

// ASSERT_TRUE needs a function returning void. A failure here leaves just this helper; the calling
// test is marked failed but runs on.
void write_wav(const std::filesystem::path& p, const std::vector<int16_t>& s) {
  auto w = open_audio_output_writer(p);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->write_samples(s));
  ASSERT_TRUE((*w)->finalize());
}

// The microphone is the first channel and the system track the second; normalize_audio_file takes
// its two gains in the same order.
void write_stereo(const std::filesystem::path& p, const std::vector<int16_t>& mic, const std::vector<int16_t>& sys) {
  auto w = FlacStereoWriter::create(std::optional<std::filesystem::path>(p));
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->write(mic, sys));
  ASSERT_TRUE((*w)->finalize());
}

}  // namespace

TEST(Loudness, GainBringsTheMeasurementToMinus16) {
  struct Case {
    double lufs, gain;
  } cases[] = {{-26.0, 3.16228}, {-10.0, 0.501187}, {-16.0, 1.0}, {-69.9, 495.450}};
  for (auto c : cases) {
    auto m = loudness_measurement(c.lufs);
    ASSERT_TRUE(m) << c.lufs;
    // The tolerance is relative, since the gains run from about 0.5 to 495.
    EXPECT_NEAR(m->linear_gain, c.gain, c.gain * 1e-4) << c.lufs;
  }
  EXPECT_FALSE(loudness_measurement(-70.5));
  EXPECT_FALSE(loudness_measurement(-INFINITY));
  EXPECT_FALSE(loudness_measurement(NAN));
}

TEST(Loudness, MeterAgreesWithFfmpegOnAToneAndGatesByVoice) {
  TempDir dir;
  // 10 s of a 1 kHz sine at -23 dBFS: about -26 LUFS.
  auto tone = sine_dbfs(-23.0, 160000);
  write_wav(dir / "tone.wav", tone);
  const double reference = ffmpeg_lufs(dir / "tone.wav");
  EXPECT_NEAR(reference, -26.0, 0.3);

  auto meter = LoudnessMeter::create();
  ASSERT_TRUE(meter);
  std::vector<int16_t> quiet(2048, 0);
  // Whole blocks only: 160000 / 2048 gives 78, and the last 256 samples are left out.
  for (size_t i = 0; i + 2048 <= tone.size(); i += 2048) {
    // Silent pauses between the voiced blocks do not dilute the measurement.
    ASSERT_TRUE((*meter)->add_chunk(std::span(tone).subspan(i, 2048), 0.5f));
    ASSERT_TRUE((*meter)->add_chunk(quiet, 0.4999f));
    ASSERT_TRUE((*meter)->add_chunk(quiet, NAN));
  }
  // Each round adds one voiced and two unvoiced chunks. The total counts all three, so 234 chunks
  // of which 78 are voiced.
  EXPECT_EQ((*meter)->total_chunks(), 78u * 3);
  EXPECT_EQ((*meter)->voiced_chunks(), 78u);
  auto m = (*meter)->finalize();
  ASSERT_TRUE(m);
  EXPECT_NEAR(m->integrated_lufs, reference, 0.2);
  // The gain must follow from the meter's own reading rather than from the nominal -26, hence the
  // very tight tolerance.
  EXPECT_NEAR(m->linear_gain, std::pow(10.0, (-16.0 - m->integrated_lufs) / 20.0), 1e-9);
}

TEST(Loudness, NoMeasurementWithoutVoicedAudio) {
  kavlo::testing::LogCapture logs;
  auto unvoiced = LoudnessMeter::create();
  ASSERT_TRUE(unvoiced);
  auto tone = sine_dbfs(-20.0, 2048);
  // The tone is loud enough to measure, so the probability of 0.3 is the one reason for the
  // missing result.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE((*unvoiced)->add_chunk(tone, 0.3f));
  EXPECT_FALSE((*unvoiced)->finalize());
  EXPECT_EQ((*unvoiced)->total_chunks(), 5u);
  EXPECT_EQ((*unvoiced)->voiced_chunks(), 0u);
  EXPECT_EQ(logs.count("No voiced frames received, skipping LUFS measurement"), 1u);

  // Digital silence marked as speech measures -inf.
  auto silent = LoudnessMeter::create();
  // Twenty chunks are 2.56 s, well over one 400 ms loudness block, so the refusal comes from the
  // level and not from too little audio.
  std::vector<int16_t> zeros(2048, 0);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE((*silent)->add_chunk(zeros, 0.9f));
  EXPECT_FALSE((*silent)->finalize());
  auto e = logs.find("LUFS below threshold or not finite, skipping normalization");
  ASSERT_TRUE(e);
  EXPECT_EQ(kavlo::testing::LogCapture::field(*e, "lufs"), "-inf");
}

// Each channel is scaled and rounded before the two are added: 9 * 0.5 on both sides is 5 + 5 =
// 10, where rounding the sum of 9.0 would give 9. Clamping comes after the sum, so 30000 + 30000
// ends at 32767 instead of wrapping.
TEST(Loudness, MixRoundsHalvesAwayAndSaturates) {
  struct Case {
    int32_t l, r;
    double gm, gs;
    int16_t out;
  } cases[] = {
      {1000, 1000, 2.0, 1.0, 3000}, {30000, 30000, 1.0, 1.0, 32767}, {-30000, -30000, 1.0, 1.0, -32768},
      {9, 0, 0.5, 1.0, 5},          {-9, 0, 0.5, 1.0, -5},           {9, 9, 0.5, 0.5, 10},
  };
  for (auto c : cases) EXPECT_EQ(mix_normalized_frame(c.l, c.r, c.gm, c.gs), c.out) << c.l << "," << c.r;
}

TEST(Loudness, NormalizedToneMeasuresMinus16) {
  TempDir dir;
  auto mic = sine_dbfs(-23.0, 160000);
  // With a silent system track the mono mix is the scaled microphone alone, so its level can be
  // compared with the target directly.
  std::vector<int16_t> sys(mic.size(), 0);
  write_stereo(dir / "in.flac", mic, sys);
  auto meter = LoudnessMeter::create();
  for (size_t i = 0; i + 2048 <= mic.size(); i += 2048) ASSERT_TRUE((*meter)->add_chunk(std::span(mic).subspan(i, 2048), 1.0f));
  auto m = (*meter)->finalize();
  ASSERT_TRUE(m);
  for (const char* name : {"out.flac", "out.wav", "out.m4a"}) {
    // The gain is about +10 dB and lifts the peak from -23 to about -13 dBFS, far from clipping,
    // which would falsify the level. The tolerance of 0.5 leaves room for the lossy m4a.
    ASSERT_TRUE(normalize_audio_file(dir / "in.flac", dir / name, m->linear_gain, 1.0)) << name;
    EXPECT_NEAR(ffmpeg_lufs(dir / name), -16.0, 0.5) << name;
  }
  EXPECT_EQ(verified_flac_info(dir / "out.flac"), "160000\n1\n");
}

TEST(Loudness, NormalizationKeepsEveryFrameAndReportsCorruption) {
  TempDir dir;
  // 10000 is no multiple of 4096, so the last frame is a short one, and a copy that handled full
  // frames alone would lose 1808 samples.
  std::vector<int16_t> mic(10000), sys(10000);
  for (size_t i = 0; i < mic.size(); ++i) {
    mic[i] = int16_t(i % 2000);
    sys[i] = int16_t(-(int(i) % 1000));
  }
  write_stereo(dir / "in.flac", mic, sys);
  ASSERT_TRUE(normalize_audio_file(dir / "in.flac", dir / "out.wav", 2.0, 0.5));
  std::ifstream f(dir / "out.wav", std::ios::binary);
  std::vector<char> b{std::istreambuf_iterator<char>(f), {}};
  ASSERT_EQ(b.size(), 44u + 2 * 10000);
  // The first and last samples and the two on either side of the 4096 boundary. At 9999 the inputs
  // are 1999 and -999: 3998 plus -499.5 rounded to -500 gives 3498.
  for (size_t i : {size_t(0), size_t(4095), size_t(4096), size_t(9999)}) {
    // The bytes go through uint8_t first, because a negative char would be sign-extended and
    // overwrite the high byte. The samples start after the 44-byte header, low byte first.
    int16_t v = int16_t(uint8_t(b[44 + 2 * i]) | uint8_t(b[45 + 2 * i]) << 8);
    EXPECT_EQ(v, mix_normalized_frame(mic[i], sys[i], 2.0, 0.5)) << i;
  }

  // A damaged frame in the middle: the error names the read, the output
  // stays as far as it got.
  auto noise = kavlo::testing::seeded_values(5, 3 * 16000, 0.5f);
  // Noise hardly compresses, so the file is large and its midpoint lies among audio frames, not in
  // the metadata.
  std::vector<int16_t> loud(noise.size());
  for (size_t i = 0; i < loud.size(); ++i) loud[i] = int16_t(noise[i] * 32767);
  write_stereo(dir / "bad.flac", loud, loud);
  {
    // Opening for both reading and writing keeps the contents, so 64 bytes are replaced in place
    // and the length stays the same. The scope closes the stream, and so flushes it, before the
    // file is read.
    std::fstream g(dir / "bad.flac", std::ios::in | std::ios::out | std::ios::binary);
    g.seekp(std::streamoff(std::filesystem::file_size(dir / "bad.flac") / 2));
    const char junk[64] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    g.write(junk, sizeof junk);
  }
  auto s = normalize_audio_file(dir / "bad.flac", dir / "partial.flac", 1.0, 1.0);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display().rfind("FLAC read error: ", 0), 0u) << s.error().display();
  EXPECT_TRUE(std::filesystem::exists(dir / "partial.flac"));

  // Missing and non-FLAC sources.
  EXPECT_FALSE(normalize_audio_file(dir / "missing.flac", dir / "x.wav", 1.0, 1.0));
  // out.wav exists from the first part of this test, so this fails on the format and not on a
  // missing file.
  EXPECT_FALSE(normalize_audio_file(dir / "out.wav", dir / "y.wav", 1.0, 1.0));
}

TEST(Loudness, AMonoSourceIsScaledAndALostTailIsAnError) {
  TempDir dir;
  // The values run from -10000 to 9995; times 3.1 they stay within 16 bits, so the comparison
  // tests scaling and rounding without clamping.
  std::vector<int16_t> s(9000);
  for (size_t i = 0; i < s.size(); ++i) s[i] = int16_t(int(i % 4000) * 5 - 10000);
  {
    auto w = FlacChannelWriter::create(std::optional<std::filesystem::path>(dir / "mono.flac"));
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->write_samples(s));
    ASSERT_TRUE((*w)->finalize());
  }
  // A mono source has no second channel to scale, so the first gain alone shapes the output.
  ASSERT_TRUE(normalize_audio_file(dir / "mono.flac", dir / "out.wav", 3.1, 0.0));
  std::ifstream f(dir / "out.wav", std::ios::binary);
  std::vector<char> b{std::istreambuf_iterator<char>(f), {}};
  ASSERT_EQ(b.size(), 44u + 2 * s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const int16_t v = int16_t(uint8_t(b[44 + 2 * i]) | uint8_t(b[45 + 2 * i]) << 8);
    ASSERT_EQ(v, int16_t(std::clamp(std::round(3.1 * s[i]), -32768.0, 32767.0))) << i;
  }

  // The file cut inside its last frames: whatever the decoder makes of the
  // cut, the copy is not whole and says so.
  std::filesystem::resize_file(dir / "mono.flac", std::filesystem::file_size(dir / "mono.flac") * 2 / 3);
  auto cut = normalize_audio_file(dir / "mono.flac", dir / "cut.flac", 1.0, 0.0);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().display().rfind("FLAC read error: ", 0), 0u) << cut.error().display();
}
