#include <gtest/gtest.h>
#include <soxr.h>

#include <cmath>
#include <cstring>
#include <numeric>

#include "kavlo/testing/bit_hash.hpp"
#include "kavlo/testing/gguf_writer.hpp"
#include "scripted_track.hpp"
#include "vantro/voice_engine/sync/sinc_resampler.hpp"
#include "vantro/voice_engine/sync/track_syncer.hpp"

using namespace vantro::voice_engine::sync;

namespace {

// Converts `in` in whole calls; returns all output.
std::vector<float> convert_all(SincFixedOutResampler& r, const std::vector<float>& in) {
  std::vector<float> out;
  size_t pos = 0;
  while (pos + r.input_frames_next() <= in.size()) {
    size_t n = r.input_frames_next();
    auto o = r.process(std::span(in).subspan(pos, n));
    EXPECT_TRUE(o);
    out.insert(out.end(), o->begin(), o->end());
    pos += n;
  }
  return out;
}

// soxr's very-high-quality conversion of the same input (reference only).
std::vector<float> soxr_vhq(const std::vector<float>& in, double in_rate, double out_rate) {
  soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  std::vector<float> out(size_t(double(in.size()) * out_rate / in_rate) + 16);
  size_t done = 0;
  soxr_error_t e = soxr_oneshot(in_rate, out_rate, 1, in.data(), in.size(), nullptr, out.data(), out.size(), &done,
                                &io, &q, nullptr);
  EXPECT_EQ(e, nullptr);
  out.resize(done);
  return out;
}

double rms(std::span<const float> s) {
  double e = 0;
  for (float v : s) e += double(v) * v;
  return std::sqrt(e / double(s.size()));
}

}  // namespace

TEST(SincResampler, NeededInputFollowsTheReadPosition) {
  struct Case {
    uint32_t rate;
    size_t first;
  } cases[] = {{48000, 6272}, {44100, 5773}, {16000, 2176}, {8000, 1152}, {96000, 12416}};
  for (auto c : cases) {
    auto r = SincFixedOutResampler::create(track_converter_config(c.rate));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->input_frames_next(), c.first) << c.rate;
    // Over many calls the intake settles on chunk / ratio per call: nothing
    // is skipped or read twice.
    size_t total = 0;
    std::vector<float> in;
    for (int k = 0; k < 40; ++k) {
      in.assign((*r)->input_frames_next(), 0.1f);
      total += in.size();
      ASSERT_TRUE((*r)->process(in));
    }
    // The last output reads up to floor(j * rate / 16000) + 128 inclusive.
    const uint64_t last = 40 * 2048 - 1;
    EXPECT_EQ(total, last * c.rate / 16000 + 129) << c.rate;
  }
}

TEST(SincResampler, SinesMatchSoxrVeryHighQuality) {
  struct Case {
    uint32_t rate;
    double freq;
    double tolerance;  // rms of the difference, relative to the 0.5 amplitude
  } cases[] = {{48000, 1000.0, 1e-4}, {44100, 1000.0, 1e-4}, {48000, 6000.0, 3e-3}, {44100, 440.0, 1e-4},
               {8000, 1000.0, 1e-4},  {16000, 3000.0, 1e-4}};
  for (auto c : cases) {
    auto in = sync_test::sine(0, c.rate * 2, c.freq, c.rate);
    auto r = SincFixedOutResampler::create(track_converter_config(c.rate));
    ASSERT_TRUE(r);
    auto ours = convert_all(**r, in);
    auto ref = soxr_vhq(in, c.rate, 16000);
    ASSERT_GE(ours.size(), 8192u);
    ASSERT_GE(ref.size(), ours.size() - 512);
    // Away from the two ends, where each converter treats the missing input
    // its own way.
    const size_t from = 512, to = std::min(ours.size(), ref.size()) - 512;
    std::vector<float> diff(to - from);
    for (size_t i = from; i < to; ++i) diff[i - from] = ours[i] - ref[i];
    EXPECT_LT(rms(diff) / 0.5, c.tolerance) << c.rate << " Hz, " << c.freq << " Hz tone";
  }
}

TEST(SincResampler, TonesAboveTheNewNyquistAreRemoved) {
  for (double freq : {9000.0, 12000.0, 20000.0}) {
    auto in = sync_test::sine(0, 48000, freq, 48000);
    auto r = SincFixedOutResampler::create(track_converter_config(48000));
    auto out = convert_all(**r, in);
    EXPECT_LT(rms(std::span(out).subspan(1024, out.size() - 2048)), 0.5 * 0.01) << freq;
  }
}

TEST(SincResampler, RejectsBadRatesAndInputLengths) {
  for (uint32_t rate : {0u, 768001u, 4000000000u}) EXPECT_FALSE(SincFixedOutResampler::create(track_converter_config(rate)));
  auto r = SincFixedOutResampler::create(track_converter_config(48000));
  std::vector<float> in(6271);
  auto o = (*r)->process(in);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().display(), "resampler expected 6272 input frames, got 6271");
}

namespace {

std::vector<float> convert_fixed_in(SincFixedInResampler& r, const std::vector<float>& in) {
  std::vector<float> out;
  for (size_t pos = 0; pos + r.input_frames() <= in.size(); pos += r.input_frames()) {
    auto o = r.process(std::span(in).subspan(pos, r.input_frames()));
    EXPECT_TRUE(o);
    EXPECT_LE(o->size(), r.output_frames_max());
    out.insert(out.end(), o->begin(), o->end());
  }
  return out;
}

}  // namespace

TEST(SincFixedInResampler, EmitsEveryOutputOnceItsWindowIsCovered) {
  for (uint32_t rate : {48000u, 44100u, 16000u, 8000u, 96000u}) {
    auto r = SincFixedInResampler::create(dictation_converter_config(rate));
    ASSERT_TRUE(r) << rate;
    uint64_t total = 0;
    std::vector<float> block(1024, 0.25f);
    for (int k = 1; k <= 50; ++k) {
      auto o = (*r)->process(block);
      ASSERT_TRUE(o);
      total += o->size();
      // Output j reads input up to floor((j * rate - 128 * 16000) / 16000) + 256.
      auto needed = [&](int64_t j) {
        const int64_t num = j * rate - 128 * 16000;
        return (num >= 0 ? num / 16000 : -((-num + 15999) / 16000)) + 257;
      };
      uint64_t expect = 0;
      while (needed(int64_t(expect)) <= int64_t(k) * 1024) ++expect;
      EXPECT_EQ(total, expect) << rate << " after block " << k;
    }
    // 50 blocks of 1024 at `rate` are about 51200 * 16000 / rate outputs.
    EXPECT_NEAR(double(total), 51200.0 * 16000.0 / rate, 16000.0 / rate * 130) << rate;
  }
}

TEST(SincFixedInResampler, SinesMatchSoxrVeryHighQuality) {
  struct Case {
    uint32_t rate;
    double freq;
    double tolerance;
  } cases[] = {{48000, 1000.0, 2e-4}, {44100, 440.0, 2e-4}, {48000, 6000.0, 3e-3}, {8000, 1000.0, 2e-4}};
  for (auto c : cases) {
    auto in = sync_test::sine(0, c.rate * 2, c.freq, c.rate);
    auto r = SincFixedInResampler::create(dictation_converter_config(c.rate));
    ASSERT_TRUE(r);
    auto ours = convert_fixed_in(**r, in);
    auto ref = soxr_vhq(in, c.rate, 16000);
    ASSERT_GE(ours.size(), 8192u);
    const size_t from = 512, to = std::min(ours.size(), ref.size()) - 512;
    std::vector<float> diff(to - from);
    for (size_t i = from; i < to; ++i) diff[i - from] = ours[i] - ref[i];
    EXPECT_LT(rms(diff) / 0.5, c.tolerance) << c.rate << " Hz, " << c.freq << " Hz tone";
  }
}

TEST(SincFixedInResampler, RemovesTonesAboveTheNewNyquistAndRejectsOtherBlockLengths) {
  for (double freq : {9000.0, 12000.0, 20000.0}) {
    auto in = sync_test::sine(0, 48000, freq, 48000);
    auto r = SincFixedInResampler::create(dictation_converter_config(48000));
    auto out = convert_fixed_in(**r, in);
    EXPECT_LT(rms(std::span(out).subspan(1024, out.size() - 2048)), 0.5 * 0.01) << freq;
  }
  EXPECT_FALSE(SincFixedInResampler::create(dictation_converter_config(0)));
  auto r = SincFixedInResampler::create(dictation_converter_config(48000));
  std::vector<float> in(1023);
  auto o = (*r)->process(in);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().display(), "resampler expected 1024 input frames, got 1023");
}

// The end of the input: both converters hand out every output the input
// accounts for, and a tone that runs to the very end keeps its level there.
TEST(SincResamplerFinish, EveryInputFrameReachesTheOutput) {
  for (uint32_t rate : {16000u, 48000u, 44100u, 8000u}) {
    SCOPED_TRACE(rate);
    const size_t n = size_t(rate) * 3 / 2 + 777;  // not a whole number of blocks
    const auto in = sync_test::sine(0, n, 440.0, rate);
    const uint64_t owed = (uint64_t(n) * 16000 + rate - 1) / rate;
    // The expected tone at output j, at input time j * rate / 16000.
    auto expect = [&](size_t j) { return 0.5 * std::sin(2 * M_PI * 440.0 * double(j) / 16000.0); };

    auto in_conv = SincFixedInResampler::create(dictation_converter_config(rate));
    ASSERT_TRUE(in_conv);
    std::vector<float> a;
    size_t pos = 0;
    for (; pos + 1024 <= n; pos += 1024) ASSERT_TRUE((*in_conv)->process_append(std::span(in).subspan(pos, 1024), a));
    ASSERT_LT(a.size(), owed);
    ASSERT_TRUE((*in_conv)->finish_append(std::span(in).subspan(pos), a));
    EXPECT_EQ(a.size(), owed);

    auto out_conv = SincFixedOutResampler::create(track_converter_config(rate));
    ASSERT_TRUE(out_conv);
    std::vector<float> b;
    size_t taken = 0;
    while (taken + (*out_conv)->input_frames_next() <= n) {
      const size_t step = (*out_conv)->input_frames_next();
      auto o = (*out_conv)->process(std::span(in).subspan(taken, step));
      ASSERT_TRUE(o);
      b.insert(b.end(), o->begin(), o->end());
      taken += step;
    }
    auto tail = (*out_conv)->finish(std::span(in).subspan(taken));
    ASSERT_TRUE(tail) << tail.error().display();
    b.insert(b.end(), tail->begin(), tail->end());
    EXPECT_EQ(b.size(), owed);

    // Outputs close to the end, whose windows still lie within the input,
    // follow the tone: none of them was computed from silence.
    for (const auto* out : {&a, &b}) {
      double err = 0, level = 0;
      for (size_t j = out->size() - 600; j < out->size() - 400; ++j) {
        err = std::max(err, std::abs((*out)[j] - expect(j)));
        level = std::max(level, std::abs(double((*out)[j])));
      }
      EXPECT_GT(level, 0.4);
      EXPECT_LT(err, 0.02);
    }
  }
  auto r = SincFixedInResampler::create(dictation_converter_config(48000));
  std::vector<float> out, full(1024);
  EXPECT_FALSE((*r)->finish_append(full, out));
}

// The converters' outputs to the bit, for both kinds and for rates whose
// outputs read one table (48 kHz) or blend two (the others), including the
// flushed end. The hashes were taken from the plain one-sum-per-output form
// of the filter (eight partial sums of taps k, k + 8, ..., added pairwise);
// a vectorised form must give the same bits on every CPU it runs on.
TEST(SincResampler, OutputsAreTheSameToTheBit) {
  const auto fnv = [](const std::vector<float>& v) {
    kavlo::testing::BitHash h;
    h.add(v);
    return h.value();
  };
  struct Case {
    uint32_t rate;
    bool fixed_in;
    uint64_t want;
  } cases[] = {
      {48000, false, 0x12c4b0bdab172418}, {44100, false, 0x945590095e0258f1}, {22050, false, 0x400bbbfab56c0a86},
      {8000, false, 0x8c978b8800b7fe07},  {48000, true, 0x125904836ee62125},  {44100, true, 0x1243f0937c806dd},
      {96000, true, 0x71ba4c4ca59aa985},
  };
  for (const Case& c : cases) {
    const size_t n = size_t(c.rate) * 2 + 333;
    const auto in = kavlo::testing::seeded_values(c.rate + (c.fixed_in ? 1 : 0), n, 0.5f);
    std::vector<float> out;
    if (c.fixed_in) {
      auto r = SincFixedInResampler::create(dictation_converter_config(c.rate));
      ASSERT_TRUE(r);
      size_t pos = 0;
      for (; pos + 1024 <= n; pos += 1024) ASSERT_TRUE((*r)->process_append(std::span(in).subspan(pos, 1024), out));
      ASSERT_TRUE((*r)->finish_append(std::span(in).subspan(pos), out));
    } else {
      auto r = SincFixedOutResampler::create(track_converter_config(c.rate));
      ASSERT_TRUE(r);
      size_t pos = 0;
      while (pos + (*r)->input_frames_next() <= n) {
        const size_t step = (*r)->input_frames_next();
        auto o = (*r)->process(std::span(in).subspan(pos, step));
        ASSERT_TRUE(o);
        out.insert(out.end(), o->begin(), o->end());
        pos += step;
      }
      auto tail = (*r)->finish(std::span(in).subspan(pos));
      ASSERT_TRUE(tail);
      out.insert(out.end(), tail->begin(), tail->end());
    }
    EXPECT_EQ(fnv(out), c.want) << c.rate << (c.fixed_in ? " fixed input" : " fixed output") << ": 0x" << std::hex
                                << fnv(out);
  }
}
