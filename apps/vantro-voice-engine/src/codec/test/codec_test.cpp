/*
 * Exercises the output files and the FLAC, WAV and AAC writers by encoding generated audio and
 * judging the result from outside. The files are checked with flac, metaflac, soxi, ffmpeg and
 * ffprobe, which must be installed, and by reading header bytes directly. Several tests leave out
 * finalize on purpose, because destroying a writer must complete its file as well. Failures are
 * provoked with symbolic links, missing directories, a tiny disk and an output that refuses
 * writes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "codec_test_util.hpp"
#include "kavlo/testing/gguf_writer.hpp"
#include "kavlo/testing/small_disk.hpp"
#include "vantro/voice_engine/codec/flac_reader.hpp"
#include "vantro/voice_engine/codec/audio_output.hpp"
#include "vantro/voice_engine/codec/flac_writer.hpp"

using namespace vantro::voice_engine::codec;
using kavlo::testing::TempDir;
using codec_test::q;
using codec_test::run;
using codec_test::Run;
namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> bytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}
uint32_t u32_at(const std::vector<uint8_t>& b, size_t off) {
  // Little-endian, the byte order of WAV: 24 7D 00 00 in hex reads as 0x7D24, which is 32036. The
  // caller must make sure that four bytes exist at the offset.
  return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 | uint32_t(b[off + 3]) << 24;
}

std::vector<int16_t> tone(size_t n) {
  std::vector<int16_t> s(n);
  // A 440 Hz sine at 16 kHz with a peak of 8000, about a quarter of full scale, so nothing clips.
  for (size_t i = 0; i < n; ++i) s[i] = int16_t(8000 * std::sin(2 * M_PI * 440.0 * double(i) / 16000.0));
  return s;
}

// Decoded sample count of an audio file at 16 kHz mono.
size_t decoded_samples(const std::filesystem::path& p) {
  auto r = run("ffmpeg -v error -i " + q(p) + " -f s16le -ac 1 -ar 16000 pipe:1 | wc -c");
  // The raw output has two bytes per sample, so the byte count from wc is halved.
  return size_t(std::stoull(r.out)) / 2;
}

// An output that fails every write once `limit` bytes have gone through.
class FailingOutput : public OutputFile {
 public:
  explicit FailingOutput(size_t limit) : limit_(limit) {}
  kavlo::Status write(const void*, size_t n) override {
    // A write that would pass the limit is refused whole. The budget counts all bytes ever
    // written, so seeking back and rewriting uses it up too.
    if (written_ + n > limit_) return kavlo::fail(kavlo::Error("No space left on device", "io"));
    written_ += n;
    pos_ += n;
    return {};
  }
  kavlo::Status flush() override { return {}; }
  kavlo::Status seek(uint64_t o) override {
    pos_ = o;
    return {};
  }
  kavlo::Result<uint64_t> tell() override { return pos_; }
  kavlo::Status truncate(uint64_t o) override {
    pos_ = o;
    return {};
  }

 private:
  size_t limit_, written_ = 0;
  uint64_t pos_ = 0;
};

}  // namespace

TEST(OutputFile, TruncatesAnExistingFileAndSinkWritesNothing) {
  TempDir dir;
  auto p = dir / "x.bin";
  { std::ofstream(p) << std::string(20000, 'z'); }
  {
    // The inner scope destroys the file, which flushes its buffer; only then can the bytes be read
    // back.
    auto f = create_output_file(p);
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->write("abc", 3));
  }
  // Any remainder of the 20000 old bytes would show up here.
  EXPECT_EQ(bytes(p), (std::vector<uint8_t>{'a', 'b', 'c'}));
  auto sink = create_output_file(std::nullopt);
  ASSERT_TRUE(sink);
  EXPECT_TRUE((*sink)->write("abc", 3));
  // Missing parent directories are an error; they are not created.
  EXPECT_FALSE(create_output_file(dir / "no" / "such" / "dir.bin"));
}

TEST(OutputFile, ASymbolicLinkIsRefusedAndItsTargetKept) {
  TempDir dir;
  auto victim = dir / "victim.txt";
  { std::ofstream(victim) << "keep me"; }
  // The extensions lead to different writers, and each one has to refuse the link.
  for (const char* name : {"out.flac", "out.wav", "out.m4a", "x.intermediate.flac"}) {
    SCOPED_TRACE(name);
    auto link = dir / name;
    fs::create_symlink(victim, link);
    auto w = open_audio_output_writer(link);
    ASSERT_FALSE(w);
    // The message has to name the path, so that a user can tell which output was refused.
    EXPECT_NE(w.error().display().find(name), std::string::npos) << w.error().display();
    EXPECT_FALSE(FlacChannelWriter::create(std::optional<fs::path>(link)));
    EXPECT_FALSE(FlacStereoWriter::create(std::optional<fs::path>(link)));
    EXPECT_TRUE(fs::is_symlink(link));
  }
  // An open that followed the link would have emptied this file.
  EXPECT_EQ(bytes(victim), (std::vector<uint8_t>{'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
}

TEST(FlacWriters, ChannelWriterFileIsValidWithTotalSamples) {
  TempDir dir;
  auto p = dir / "one.flac";
  auto w = FlacChannelWriter::create(p);
  ASSERT_TRUE(w);
  // An empty write is valid and must not disturb the stream.
  ASSERT_TRUE((*w)->write_samples({}));
  // 10000 samples are two blocks of 4096 and a rest of 1808, which is encoded only by finalize.
  ASSERT_TRUE((*w)->write_samples(tone(10000)));
  ASSERT_TRUE((*w)->finalize());
  auto again = (*w)->write_samples({1, 2, 3});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "FlacChannelWriter used after finalize");
  // Destroying a writer that is already finalized must leave the file as it is.
  w->reset();
  EXPECT_EQ(run("flac -s -t " + q(p)).status, 0);
  auto info = run("metaflac --show-total-samples --show-sample-rate --show-channels --show-bps --show-min-blocksize " + q(p));
  // The minimum block size stays 4096 although the last block is shorter, since STREAMINFO does
  // not count the last one.
  EXPECT_EQ(info.out, "10000\n16000\n1\n16\n4096\n");
}

TEST(FlacWriters, StereoWriterInterleavesOverTheShorterTrack) {
  TempDir dir;
  auto p = dir / "two.flac";
  {
    auto w = FlacStereoWriter::create(p);
    ASSERT_TRUE(w);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE((*w)->write(tone(2048), tone(2048)));
    // The tracks differ here, so the shorter one decides: 3 * 2048 + 2000 = 8144 frames in total.
    ASSERT_TRUE((*w)->write(tone(2048), tone(2000)));
  }  // finalized on drop
  EXPECT_EQ(run("flac -s -t " + q(p)).status, 0);
  EXPECT_EQ(run("metaflac --show-total-samples --show-channels " + q(p)).out, "8144\n2\n");
}

// A disk that fills up while a stereo file is written: the write that does
// not fit fails with the system's reason, and the file keeps every whole
// frame written before it, decodable by flac -t and by our reader sample for
// sample (a cut frame at its end would make both fail).
TEST(FlacWriters, FullDiskKeepsTheWholeFramesWrittenBefore) {
  auto disk = kavlo::testing::SmallDisk::mount(64 * 1024);
  if (!disk) GTEST_SKIP() << "cannot mount a tmpfs here";
  const auto p = *disk / "audio.flac";
  std::vector<int16_t> mic, sys;
  uint32_t seed = 1;
  // A generator with a fixed seed gives the same samples on every run. The shift keeps the upper
  // 15 bits, so values lie between 0 and 32767, and such noise hardly compresses.
  auto noise = [&] { return int16_t((seed = seed * 1664525u + 1013904223u) >> 17); };
  std::optional<kavlo::Error> failure;
  {
    auto w = FlacStereoWriter::create(p);
    ASSERT_TRUE(w);
    // 40 blocks of 2048 stereo frames are 327680 bytes of PCM, five times the size of the disk, so
    // a write has to fail before the loop ends.
    for (int block = 0; block < 40 && !failure; ++block) {
      std::vector<int16_t> m(2048), y(2048);
      for (size_t i = 0; i < m.size(); ++i) m[i] = noise(), y[i] = noise();
      // Recorded before the write, so the reference also holds the block that fails; the file is
      // compared with the start of it.
      mic.insert(mic.end(), m.begin(), m.end());
      sys.insert(sys.end(), y.begin(), y.end());
      if (auto st = (*w)->write(m, y); !st) failure = st.error();
    }
    ASSERT_TRUE(failure) << "64 KiB holds less than 40 blocks of noise";
    EXPECT_NE(failure->display().find("No space left on device"), std::string::npos) << failure->display();
    // The encoder stays in its error state after the failed write, and finalize must report that
    // instead of claiming a complete file.
    EXPECT_FALSE((*w)->finalize());
  }
  EXPECT_EQ(run("flac -s -t " + q(p)).status, 0) << run("flac -t " + q(p)).out;
  FlacFileReader r;
  ASSERT_TRUE(r.open(p));
  ASSERT_TRUE(r.read_metadata());
  // Asks for all the interleaved values that were fed in; what comes back is shorter, as the disk
  // filled up first.
  auto got = r.read(mic.size() * 2);
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_GE(got->size(), 2u * 4096) << "at least one frame fitted";
  // A frame holds 4096 samples for each of two channels, so 8192 values. Any other remainder would
  // mean that part of a frame was kept.
  ASSERT_EQ(got->size() % (2 * 4096), 0u) << "whole frames only";
  for (size_t i = 0; i < got->size() / 2; ++i) {
    ASSERT_EQ((*got)[2 * i], mic[i]) << i;
    ASSERT_EQ((*got)[2 * i + 1], sys[i]) << i;
  }
}

TEST(FlacWriters, SinkStillEncodesAndFinalizes) {
  // An empty path selects the sink, so the header rewrite at the end runs against a position that
  // is merely tracked.
  auto w = FlacStereoWriter::create(std::optional<std::filesystem::path>());
  ASSERT_TRUE(w);
  EXPECT_TRUE((*w)->write(tone(5000), tone(5000)));
  EXPECT_TRUE((*w)->finalize());
}

TEST(AudioOutput, WriterIsChosenByExactExtension) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string kind;
  } cases[] = {{"s.flac", "flac"}, {"s.FLAC", "wav"}, {"s.m4a", "adts"}, {"s.aac", "adts"},
               {"x", "wav"},       {"s.wav", "wav"}};
  for (const auto& c : cases) {
    auto p = dir / c.name;
    {
      auto w = open_audio_output_writer(p);
      ASSERT_TRUE(w) << c.name;
      ASSERT_TRUE((*w)->write_samples(tone(4000)));
      ASSERT_TRUE((*w)->finalize()) << c.name;
    }
    auto b = bytes(p);
    ASSERT_GE(b.size(), 4u) << c.name;
    if (c.kind == "flac") EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "fLaC") << c.name;
    if (c.kind == "wav") EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF") << c.name;
    if (c.kind == "adts") {
      // An ADTS frame starts with twelve set bits: the whole first byte and the upper half of the
      // second.
      EXPECT_EQ(b[0], 0xFF) << c.name;
      EXPECT_EQ(b[1] & 0xF0, 0xF0) << c.name;
    }
  }
  auto none = open_audio_output_writer(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)->write_samples(tone(100)));
  EXPECT_TRUE((*none)->finalize());
}

TEST(AudioOutput, WavSizesAreRightWithAndWithoutFinalize) {
  TempDir dir;
  for (bool finalize : {true, false}) {
    // The second round leaves finalize out, so the destructor has to put the sizes into the
    // header.
    auto p = dir / (finalize ? "f.wav" : "d.wav");
    {
      auto w = open_audio_output_writer(p);
      ASSERT_TRUE(w);
      ASSERT_TRUE((*w)->write_samples(tone(16000)));
      if (finalize) ASSERT_TRUE((*w)->finalize());
    }
    auto b = bytes(p);
    // 16000 samples of two bytes make 32000 bytes of data after a 44-byte header.
    ASSERT_EQ(b.size(), 44u + 32000u);
    // The RIFF size leaves out its own first 8 bytes: 32044 - 8 = 32036. The size at offset 40
    // covers the data alone.
    EXPECT_EQ(u32_at(b, 4), 32036u);
    EXPECT_EQ(u32_at(b, 40), 32000u);
    EXPECT_EQ(run("soxi -r " + q(p)).out, "16000\n");
    EXPECT_EQ(run("soxi -c " + q(p)).out, "1\n");
    EXPECT_EQ(run("soxi -b " + q(p)).out, "16\n");
    EXPECT_EQ(run("soxi -s " + q(p)).out, "16000\n");
  }
}

TEST(AudioOutput, FlacOutputIsCompleteAndVerifies) {
  TempDir dir;
  auto p = dir / "s.flac";
  {
    auto w = open_audio_output_writer(p);
    ASSERT_TRUE(w);
    // 20000 samples are four blocks of 4096 and a rest of 3616, which reaches the file only when
    // the writer is destroyed.
    ASSERT_TRUE((*w)->write_samples(tone(20000)));
  }  // completed on drop
  EXPECT_EQ(run("flac -s -t " + q(p)).status, 0);
  EXPECT_EQ(run("metaflac --show-total-samples " + q(p)).out, "20000\n");
}

TEST(AacWriter, BuffersPartialFramesAndEncodesWholeOnes) {
  auto w = AacWriter::create(*create_output_file(std::nullopt));
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->write_samples(tone(2500)));
  // Whole frames of 1024 are encoded at once: 2500 - 2 * 1024 leaves 452, and the next 572 samples
  // fill that frame exactly.
  EXPECT_EQ((*w)->pending_samples(), 452u);
  ASSERT_TRUE((*w)->write_samples(tone(572)));
  EXPECT_EQ((*w)->pending_samples(), 0u);
  ASSERT_TRUE((*w)->write_samples({}));
}

TEST(AacWriter, OutputIsHeAacMonoAndKeepsTheWholeInput) {
  TempDir dir;
  // 18500 samples are 18 frames of 1024 and 68 more, so the end of the input is lost unless the
  // writer also encodes a partial frame.
  const size_t input = 16000 + 2500;
  for (bool finalize : {true, false}) {
    auto p = dir / (finalize ? "f.aac" : "d.m4a");
    {
      auto w = open_audio_output_writer(p);
      ASSERT_TRUE(w);
      ASSERT_TRUE((*w)->write_samples(tone(input)));
      if (finalize) {
        ASSERT_TRUE((*w)->finalize());
        // A finalized writer must refuse more samples, as they could no longer reach the file.
        auto late = (*w)->write_samples(tone(10));
        EXPECT_FALSE(late);
      }
    }
    auto info = run("ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,profile,sample_rate,channels "
                    "-of default=noprint_wrappers=1 " + q(p));
    EXPECT_NE(info.out.find("codec_name=aac"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("profile=HE-AAC"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("sample_rate=16000"), std::string::npos) << info.out;
    // The decoder may up-mix implicitly signalled HE-AAC to parametric stereo;
    // the stream itself says mono: ADTS channel configuration 1, AAC-LC core
    // at 8 kHz (sampling frequency index 11) under the SBR layer.
    auto b = bytes(p);
    ASSERT_GE(b.size(), 7u);
    // The three-bit field spans two bytes: its top bit is the lowest of b[2], the other two are
    // the highest of b[3]. Mono is 0 and 01, which gives 1.
    EXPECT_EQ(((b[2] & 0x01) << 2) | (b[3] >> 6), 1) << "channel configuration";
    EXPECT_EQ((b[2] >> 2) & 0x0F, 11) << "sampling frequency index";
    // ADTS stores the audio object type minus one, so AAC LC, type 2, appears as 1.
    EXPECT_EQ(b[2] >> 6, 1) << "profile (AAC LC core)";
    // At least, not exactly: the codec's delay and the padding of the last frame may add samples,
    // but none of the input may be missing.
    EXPECT_GE(decoded_samples(p), input) << p;
  }
}

TEST(AacWriter, FailedFinalWriteIsReported) {
  // Enough room for the frames written while streaming, none for the drained tail.
  auto w = AacWriter::create(std::make_unique<FailingOutput>(0));
  ASSERT_TRUE(w);
  // The encoder's delay keeps the first frames inside it, so these writes succeed.
  ASSERT_TRUE((*w)->write_samples(tone(1024)));
  // With a limit of 0 the first bytes that come out are refused. Draining the encoder produces
  // them here, so finalize must pass on the output's error unchanged.
  auto r = (*w)->finalize();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "No space left on device");
}

TEST(AudioOutput, OpeningFailures) {
  TempDir dir;
  auto r = open_audio_output_writer(dir / "missing" / "x.aac");
  ASSERT_FALSE(r);
  // The code set when the file is opened has to survive the way up through the writer, so that
  // callers can tell an I/O problem from others.
  EXPECT_EQ(r.error().code(), "io");
}
