/*
 * Checks which encoded FLAC files preflight_encoded_flac accepts: mono, 16000 Hz, 16-bit, with a
 * known sample count and exactly the expected byte length. Good and stereo files come from the
 * project's own writers; the flac tool makes the formats those writers are not used for here. The
 * error table gives each file one main defect and compares the start of the message.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "codec_test_util.hpp"
#include "kavlo/testing/gguf_writer.hpp"
#include "vantro/voice_engine/codec/flac_writer.hpp"
#include "vantro/voice_engine/codec/preflight.hpp"

using namespace vantro::voice_engine::codec;
using codec_test::q;
using codec_test::run;
using kavlo::testing::TempDir;

namespace {

// The seed is fixed, so repeated runs encode the same samples.
std::vector<int16_t> noise16(size_t n) {
  auto v = kavlo::testing::seeded_values(11, n, 0.3f);
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = int16_t(v[i] * 32767);
  return s;
}

uint64_t size_of(const std::filesystem::path& p) { return std::filesystem::file_size(p); }

// Raw little-endian 16-bit samples, for the reference encoder.
std::filesystem::path raw_file(const TempDir& dir, size_t samples) {
  // Each call overwrites the same in.raw in the folder, so the result has to be encoded before the
  // next call.
  auto p = dir / "in.raw";
  auto s = noise16(samples);
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(s.data()), std::streamsize(2 * s.size()));
  return p;
}

std::string flac_tool(const TempDir& dir, const std::string& name, int rate, int channels, int bps, bool piped) {
  // Counts 16-bit units so that each format gets 16000 frames: 24-bit mono needs 16000 * 3 / 2 =
  // 24000 of them, which are 48000 bytes.
  auto raw = raw_file(dir, 16000 * size_t(channels) * (bps / 8) / 2);
  auto out = dir / name;
  std::string fmt = " --force-raw-format --endian=little --sign=signed --sample-rate=" + std::to_string(rate) +
                    " --channels=" + std::to_string(channels) + " --bps=" + std::to_string(bps);
  // Written to a pipe, the encoder cannot seek back to complete STREAMINFO.
  std::string cmd = piped ? "cat " + q(raw) + " | flac -s" + fmt + " -c - | cat > " + q(out)
                          : "flac -s -f" + fmt + " -o " + q(out) + " " + q(raw);
  // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(run(cmd).status, 0) << cmd;
  return out.string();
}

}  // namespace

TEST(Preflight, AcceptsAFinalizedMonoFile) {
  TempDir dir;
  auto p = dir / "ok.flac";
  auto w = FlacChannelWriter::create(std::optional<std::filesystem::path>(p));
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->write_samples(noise16(16000)));
  ASSERT_TRUE((*w)->finalize());
  EXPECT_TRUE(preflight_encoded_flac(p, size_of(p)));
  EXPECT_EQ(run("metaflac --show-total-samples " + q(p)).out, "16000\n");
}

TEST(Preflight, ErrorTable) {
  TempDir dir;
  // Cut off before the writer was finalized: a copy of the file as it stood.
  auto cut = dir / "cut.flac";
  {
    auto live = dir / "live.flac";
    auto w = FlacChannelWriter::create(std::optional<std::filesystem::path>(live));
    // The copy is taken while the writer is still open. finalize has not run, so STREAMINFO in the
    // copy does not yet hold the total sample count.
    ASSERT_TRUE((*w)->write_samples(noise16(64000)));
    std::filesystem::copy_file(live, cut);
  }
  auto stereo = dir / "stereo.flac";
  {
    auto w = FlacStereoWriter::create(std::optional<std::filesystem::path>(stereo));
    auto s = noise16(16000);
    ASSERT_TRUE((*w)->write(s, s));
    ASSERT_TRUE((*w)->finalize());
  }
  auto text = dir / "text.flac";
  // Exactly 5000 bytes, the length passed as expected below, so the size check passes and the
  // content is what gets refused.
  std::ofstream(text) << std::string(5000, 'x');
  auto grown = dir / "grown.flac";
  std::filesystem::copy_file(stereo, grown);
  // The size is read before the append, so the file is 4 bytes longer than expected. The temporary
  // stream closes at the end of its statement, which puts the bytes on disk before the check.
  const uint64_t grown_size = size_of(grown);
  std::ofstream(grown, std::ios::app) << "more";

  auto piped = flac_tool(dir, "piped.flac", 16000, 1, 16, true);
  // Apart from the one property under test these files are mono and finalized, so no other rule
  // can refuse them first.
  auto rate = flac_tool(dir, "rate.flac", 44100, 1, 16, false);
  auto bps = flac_tool(dir, "bps.flac", 16000, 1, 24, false);

  struct Case {
    std::filesystem::path path;
    uint64_t expected;
    std::string prefix;
  } cases[] = {
      {dir / "absent.flac", 10, "temp FLAC metadata failed during preflight: "},
      {grown, grown_size,
       "Encoded FLAC byte length changed during preflight: metadata=" + std::to_string(grown_size + 4) +
           ", expected=" + std::to_string(grown_size)},
      {text, 5000, "Invalid encoded FLAC: "},
      {stereo, size_of(stereo), "Invalid encoded FLAC: expected mono, got 2 channels"},
      {rate, size_of(rate), "Invalid encoded FLAC: expected 16000 Hz, got 44100 Hz"},
      {bps, size_of(bps), "Invalid encoded FLAC: expected 16-bit samples, got 24-bit"},
      {cut, size_of(cut), "Invalid encoded FLAC: STREAMINFO missing total_samples"},
      {piped, size_of(piped), "Invalid encoded FLAC: STREAMINFO missing total_samples"},
  };
  for (const auto& c : cases) {
    auto r = preflight_encoded_flac(c.path, c.expected);
    ASSERT_FALSE(r) << c.path;
    // rfind with position 0 tests for a prefix. Messages such as those for the absent and the text
    // file may go on with details that are not fixed here.
    EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << r.error();
  }
  // The stream itself is sound: only the unknown length refuses it.
  EXPECT_EQ(run("flac -s -t " + q(piped)).status, 0);
  // In STREAMINFO a total of 0 means that the length is unknown, so it cannot be read as an empty
  // stream.
  EXPECT_EQ(run("metaflac --show-total-samples " + q(piped)).out, "0\n");
}
