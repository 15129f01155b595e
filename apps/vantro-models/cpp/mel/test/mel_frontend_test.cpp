/*
 * Checks the mel front end against stored reference values, against sums worked out in the tests,
 * and against itself under equivalent configurations. The helpers supply a repeatable signal and
 * two contrasting configurations, which the fixture's make() combines with a filter bank on a CPU
 * backend. Other tests pin frame counts, silence, the one-sample signal, truncation and extension,
 * and the exact error texts.
 */
#include "mel/mel_frontend.hpp"

#include <cmath>
#include <complex>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include <ggml-cpu.h>
#include <gtest/gtest.h>

#include "vx_common/compute.hpp"
#include "vx_test/reference_file.hpp"

namespace {

using mel::MelConfig;
using mel::MelFilterBankConfig;
using mel::MelProcessor;

const vx_test::ReferenceFile& reference() {
  // A function-local static, so the fixture is read once, on first use, and shared by the tests.
  static const vx_test::ReferenceFile f(
      vx_test::source_path("apps/vantro-models/cpp/mel/test/fixtures/mel_reference.txt"));
  return f;
}

// Same formula as gen_mel_fixtures.py.
std::vector<float> test_signal(size_t n) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(i);
    // The sawtooth comes from integer remainders, so it is exact and repeats after 1000 samples; i
    // = 1 gives 919 / 500 - 1 = 0.838. The three parts together stay within 0.6 of zero.
    const double saw = static_cast<double>((i * 7919) % 1000) / 500.0 - 1.0;
    x[i] = static_cast<float>(0.3 * std::sin(0.05 * d) + 0.2 * std::sin(1.3 * d + 0.5) + 0.1 * saw);
  }
  return x;
}

// The sample rate and upper edge are fixed, so the n_fft and n_mels passed here must agree with
// the MelConfig it is paired with, or create() throws.
MelFilterBankConfig slaney_bank(uint32_t n_fft, uint32_t n_mels) {
  return MelFilterBankConfig{16000, n_fft, n_mels, 0.0f, 8000.0f, 1, true};
}

// Exercises the reflect-padded, log10, band-major path with the last frame dropped and one maximum
// for the whole matrix.
MelConfig qwen_config() {
  MelConfig c;
  c.n_fft = 400;
  c.hop_length = 160;
  c.n_mels = 128;
  c.drop_last_frame = true;
  c.normalization = 1;
  return c;
}

// Takes the opposite branch of nearly every option: a 400-point symmetric window inside a
// 512-point transform, zero padding, pre-emphasis, natural logarithm and frame-major output. A
// normalization of 2 selects per-band standardisation, as would any value other than 0 and 1.
MelConfig parakeet_config() {
  MelConfig c;
  c.n_fft = 512;
  c.win_length = 400;
  c.hop_length = 160;
  c.n_mels = 128;
  c.preemphasis = 0.97f;
  c.log_kind = 1;
  c.log_offset = 5.9604645e-8f;
  c.normalization = 2;
  c.layout = 1;
  c.symmetric_window = 1;
  c.zero_pad = 1;
  c.centered_frame_count = 1;
  return c;
}

// Owns the backend that the processors borrow. Processors must therefore stay local to a test
// body, so that they are destroyed before TearDown() frees it.
class MelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = ggml_backend_cpu_init();
    ASSERT_NE(backend_, nullptr);
    ggml_backend_cpu_set_n_threads(backend_, 1);
  }
  void TearDown() override { ggml_backend_free(backend_); }

  std::unique_ptr<MelProcessor> make(const MelConfig& c, const MelFilterBankConfig& fb) {
    return MelProcessor::create(c, mel::build_mel_filter_bank(fb), backend_);
  }

  ggml_backend_t backend_ = nullptr;
};

TEST(MelWindow, HannMatchesScipy) {
  for (uint32_t n : {8u, 400u}) {
    EXPECT_LT(vx_test::max_abs_diff(mel::hann_window(n, false), reference().get("hann_periodic_" + std::to_string(n))),
              1e-6);
    EXPECT_LT(vx_test::max_abs_diff(mel::hann_window(n, true), reference().get("hann_symmetric_" + std::to_string(n))),
              1e-6);
  }
}

TEST(MelFilterBank, MatchesNumpy) {
  const auto qwen = mel::build_mel_filter_bank(slaney_bank(400, 128));
  const auto pkt = mel::build_mel_filter_bank(slaney_bank(512, 128));
  ASSERT_EQ(qwen.n_freqs, 201u);
  ASSERT_EQ(pkt.n_freqs, 257u);
  const auto rows = [](const mel::MelFilterBank& fb) {
    std::vector<float> out;
    // The row numbers and their order must match the rows stored in the reference, since the
    // comparison is made on the joined values.
    for (uint32_t r : {0u, 1u, 2u, 31u, 64u, 127u})
      out.insert(out.end(), fb.weights.begin() + r * fb.n_freqs, fb.weights.begin() + (r + 1) * fb.n_freqs);
    return out;
  };
  EXPECT_LT(vx_test::max_abs_diff(rows(qwen), reference().get("fb_qwen_rows")), 1e-7);
  EXPECT_LT(vx_test::max_abs_diff(rows(pkt), reference().get("fb_parakeet_rows")), 1e-7);

  // HTK scale, no area norm, f_max 0 meaning half of an 8 kHz rate.
  const auto htk = mel::build_mel_filter_bank(MelFilterBankConfig{8000, 256, 20, 100.0f, 0.0f, 0, false});
  EXPECT_LT(vx_test::max_abs_diff(htk.weights, reference().get("fb_htk")), 1e-6);

  // f_max of 0 at 16 kHz is 8000 Hz.
  auto zero_max = slaney_bank(400, 128);
  zero_max.f_max = 0.0f;
  // Exact equality is intended: 8000.0f converts to the same double as 16000 / 2.0, so every later
  // step sees identical numbers.
  EXPECT_EQ(mel::build_mel_filter_bank(zero_max).weights, qwen.weights);
}

TEST(MelFilterBank, RejectsZeroSizes) {
  for (auto c : {MelFilterBankConfig{0, 400, 80}, MelFilterBankConfig{16000, 0, 80},
                 MelFilterBankConfig{16000, 400, 0}}) {
    // A plain try block, because the message is compared as well as the exception type. The fields
    // not listed in each configuration keep their defaults, leaving the zero as the only reason to
    // throw.
    try {
      mel::build_mel_filter_bank(c);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "invalid mel filter bank configuration");
    }
  }
}

TEST(MelFilterBank, FromTensorCopiesOrTransposes) {
  // Band m, bin k has weight 10 * m + k; 2 bands of 3 bins.
  const std::vector<float> band_rows = {0, 1, 2, 10, 11, 12};     // ne0 = n_freqs
  const std::vector<float> bin_rows = {0, 10, 1, 11, 2, 12};      // ne0 = n_mels
  EXPECT_EQ(mel::mel_filters_from_tensor(band_rows.data(), 3, 2, 2, 3).weights, band_rows);
  EXPECT_EQ(mel::mel_filters_from_tensor(bin_rows.data(), 2, 3, 2, 3).weights, band_rows);
  // 6 by 1 has the right number of elements but neither accepted shape, so matching on the size
  // alone would let it through.
  EXPECT_THROW(mel::mel_filters_from_tensor(band_rows.data(), 6, 1, 2, 3), std::invalid_argument);
  EXPECT_THROW(mel::mel_filters_from_tensor(nullptr, 3, 2, 2, 3), std::invalid_argument);
}

TEST_F(MelTest, SystemConfigurationsMatchNumpy) {
  const auto x = test_signal(1600);
  struct Case {
    const char* name;
    MelConfig config;
    MelFilterBankConfig bank;
    size_t frames;
    float previous;
  };
  MelConfig whisper;  // 80 bands, fixed window longer than the input, fixed frame count
  // The 1600 samples are extended to 2400, for which the graph yields 16 frames; fixed_frames
  // keeps the first 12.
  whisper.fixed_samples = 2400;
  whisper.fixed_frames = 12;
  whisper.normalization = 1;
  // Same front end without normalisation and in band-major order, so the raw natural logarithms
  // are compared too.
  MelConfig diarization = parakeet_config();
  diarization.normalization = 0;
  diarization.layout = 0;
  const Case cases[] = {
      {"mel_qwen", qwen_config(), slaney_bank(400, 128), 10, 0.0f},
      {"mel_whisper", whisper, slaney_bank(400, 80), 12, 0.0f},
      {"mel_parakeet", parakeet_config(), slaney_bank(512, 128), 11, 0.25f},
      {"mel_diarization", diarization, slaney_bank(512, 128), 11, 0.25f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = make(c.config, c.bank);
    EXPECT_EQ(p->frame_count(x.size()), c.frames);
    const auto got = p->compute(x.data(), x.size(), c.previous);
    const auto& want = reference().get(c.name);
    // Fatal, so that values are compared only between outputs of equal size.
    ASSERT_EQ(got.size(), want.size());
    // Raw logarithms (no normalisation) and standardised bands are larger
    // numbers than the Whisper-style scale, so their rounding is larger.
    EXPECT_LT(vx_test::max_abs_diff(got, want), c.config.normalization == 1 ? 1e-4 : 1e-3);
  }
}

TEST_F(MelTest, FrameCounts) {
  auto qwen = make(qwen_config(), slaney_bank(400, 128));
  auto pkt = make(parakeet_config(), slaney_bank(512, 128));
  EXPECT_EQ(qwen->frame_count(16000), 100u);  // the rule gives 101, one is dropped
  // 160 samples are the shortest input that leaves a frame after the drop: 160 / 160 = 1, while
  // 159 / 160 rounds down to 0.
  EXPECT_EQ(qwen->frame_count(160), 1u);
  EXPECT_EQ(qwen->frame_count(159), 0u);
  EXPECT_EQ(pkt->frame_count(16000), 101u);
  const std::vector<float> zeros(16000, 0.0f);
  EXPECT_EQ(qwen->compute(zeros.data(), 16000, 0.0f).size(), 100u * 128u);
  EXPECT_EQ(pkt->compute(zeros.data(), 16000, 0.0f).size(), 101u * 128u);
  // Too short for a frame is not an error; only a length of zero makes compute() throw.
  EXPECT_TRUE(qwen->compute(zeros.data(), 159, 0.0f).empty());
}

TEST_F(MelTest, SilenceInQwenConfigurationIsMinusOneAndAHalf) {
  auto qwen = make(qwen_config(), slaney_bank(400, 128));
  const std::vector<float> zeros(4000, 0.0f);
  // Zero power is floored at 1e-10, whose log10 is -10. That is also the maximum, so the clamp at
  // -18 has no effect and each value is (-10 + 4) / 4 = -1.5.
  for (float v : qwen->compute(zeros.data(), zeros.size(), 0.0f)) ASSERT_FLOAT_EQ(v, -1.5f);
}

TEST_F(MelTest, OneSampleIsReflectedIntoAConstantFrame) {
  MelConfig c;  // 400-point periodic Hann, reflect padding, no normalisation
  c.n_mels = 40;
  auto p = make(c, slaney_bank(400, 40));
  const float v = 0.5f;
  // One sample has no neighbour to reflect, so the padding repeats it. The padded length of 401
  // leaves room for exactly one frame of 40 bands.
  const auto got = p->compute(&v, 1, 0.0f);
  ASSERT_EQ(got.size(), 40u);
  // Reference: the 400-sample frame of v, windowed, transformed in double.
  const auto w = mel::hann_window(400, false);
  const auto fb = mel::build_mel_filter_bank(slaney_bank(400, 40));
  std::vector<double> power(201);
  for (int k = 0; k < 201; ++k) {
    std::complex<double> s = 0;
    for (int n = 0; n < 400; ++n) s += static_cast<double>(v * w[n]) * std::polar(1.0, -2.0 * std::numbers::pi * k * n / 400);
    // std::norm is the squared magnitude, matching the power spectrum of the graph.
    power[k] = std::norm(s);
  }
  for (int m = 0; m < 40; ++m) {
    double e = 0;
    for (int k = 0; k < 201; ++k) e += fb.weights[m * 201 + k] * power[k];
    EXPECT_NEAR(got[m], std::log10(std::max(e, 1e-10)), 1e-3) << m;
  }
}

TEST_F(MelTest, FixedSamplesTruncateOrZeroExtendWithoutEmphasisingTheTail) {
  const auto x = test_signal(2000);
  MelConfig base;
  base.n_mels = 40;
  MelConfig cut = base;
  cut.fixed_samples = 1600;
  // After the cut both runs work on the same 1600 samples with the same frame count, hence exact
  // equality.
  EXPECT_EQ(make(cut, slaney_bank(400, 40))->compute(x.data(), 2000, 0.0f),
            make(base, slaney_bank(400, 40))->compute(x.data(), 1600, 0.0f));

  // Extending 1600 samples to 2400 with pre-emphasis equals emphasising the
  // 1600 samples by hand and appending exact zeros.
  // Frame-major output: the frames of the zero-extended window come first
  // (the frame count follows the input length, 11 frames).
  base.layout = 1;
  MelConfig ext = base;
  ext.fixed_samples = 2400;
  ext.preemphasis = 0.97f;
  std::vector<float> manual(2400, 0.0f);
  for (size_t i = 1; i < 1600; ++i) manual[i] = x[i] - 0.97f * x[i - 1];
  // 0.5 stands for the sample before the stream and must equal the previous_sample passed to the
  // extended run below.
  manual[0] = x[0] - 0.97f * 0.5f;
  const auto got = make(ext, slaney_bank(400, 40))->compute(x.data(), 1600, 0.5f);
  auto want = make(base, slaney_bank(400, 40))->compute(manual.data(), manual.size(), 0.0f);
  ASSERT_EQ(got.size(), 11u * 40u);
  // The reference run sees 2400 samples and returns 16 frames. In frame-major order, shortening
  // the vector drops the last five whole frames; in band-major order it would cut off bands
  // instead.
  want.resize(got.size());
  EXPECT_LT(vx_test::max_abs_diff(got, want), 1e-6);
}

TEST_F(MelTest, RejectsBadConfigurationAndInput) {
  const auto expect_invalid = [](auto&& f, const char* text) {
    try {
      f();
      ADD_FAILURE() << "no exception, wanted " << text;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), text);
    }
  };
  const auto bank = [] { return mel::build_mel_filter_bank(slaney_bank(400, 80)); };
  expect_invalid([&] { MelProcessor::create(MelConfig{}, bank(), nullptr); }, "ggml backend is null");
  for (int field = 0; field < 3; ++field) {
    MelConfig c;
    (field == 0 ? c.n_fft : field == 1 ? c.hop_length : c.n_mels) = 0;
    expect_invalid([&] { MelProcessor::create(c, bank(), backend_); }, "invalid mel spectrogram configuration");
  }
  MelConfig wide;
  // One more than the default n_fft of 400, the smallest value that is refused.
  wide.win_length = 401;
  expect_invalid([&] { MelProcessor::create(wide, bank(), backend_); }, "mel window length exceeds n_fft");
  MelConfig other_bands;
  other_bands.n_mels = 128;
  expect_invalid([&] { MelProcessor::create(other_bands, bank(), backend_); },
                 "mel filter bank does not match the configuration");

  auto p = make(MelConfig{}, slaney_bank(400, 80));
  const float one = 1.0f;
  // The pointer is valid here and the length is non-zero in the next call, so each triggers only
  // its own check.
  expect_invalid([&] { p->compute(&one, 0, 0.0f); }, "waveform is empty");
  expect_invalid([&] { p->compute(nullptr, 10, 0.0f); }, "waveform buffer is null");
  MelConfig too_many;
  // 1600 samples give 11 frames in the graph. create() accepts the setting because the signal
  // length is known only in compute(), which is where it throws.
  too_many.fixed_frames = 50;
  auto q = make(too_many, slaney_bank(400, 80));
  const std::vector<float> x(1600, 0.1f);
  EXPECT_THROW(q->compute(x.data(), x.size(), 0.0f), std::invalid_argument);
  // Forcing a failed computation needs the test hooks, so this part is skipped where they are
  // unavailable.
  if (vx_common::test_hooks_available()) {
    vx_common::fail_next_computes_for_testing(1);
    try {
      p->compute(x.data(), x.size(), 0.0f);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "ggml mel graph computation failed");
    }
  }
  // The processor stays usable after a failed call.
  EXPECT_EQ(p->compute(x.data(), x.size(), 0.0f).size(), 80u * 11u);
}

}  // namespace
