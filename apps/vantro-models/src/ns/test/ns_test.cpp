#include <cmath>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "kavlo/testing/bit_hash.hpp"
#include "kavlo/testing/gguf_writer.hpp"
#include "kavlo/testing/log_capture.hpp"
#include "kavlo/testing/spoken.hpp"
#include "vantro/models/embedded_models/embedded_models.hpp"
#include "vantro/models/ns/gtcrn_noise_suppressor.hpp"
#include "vx_test/address_limit.hpp"
#include "vx_test/reference_file.hpp"

namespace {

using vantro::models::ns::gtcrn_noise_suppressor_process;
using vantro::models::ns::GtcrnNoiseSuppressor;

std::vector<uint8_t> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The embedded network with the mask's last layer replaced by zero weights
// and a bias: tanh of the bias is the mask on every bin.
std::unique_ptr<GtcrnNoiseSuppressor> with_mask_bias(float re, float im) {
  const std::vector<float> bias = {re, im}, zeros(5 * 2 * 16, 0.0f);
  auto image = kavlo::testing::gguf_with_tensor_values(vantro::models::embedded_gtcrn_gguf(), "dec.4.w", zeros);
  image = kavlo::testing::gguf_with_tensor_values(image, "dec.4.b", bias);
  auto made = GtcrnNoiseSuppressor::create_from_image(image);
  EXPECT_TRUE(made) << made.error().display();
  return made ? std::move(*made) : nullptr;
}

TEST(GtcrnNoiseSuppressor, LoadsTheEmbeddedModel) {
  kavlo::testing::LogCapture logs;
  auto made = GtcrnNoiseSuppressor::create();
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(logs.count("GTCRN ggml net loaded (fft_size=257)"), 1u);
  EXPECT_EQ((*made)->fft_size, 257);

  auto empty = GtcrnNoiseSuppressor::create_from_image({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "empty GGUF buffer");
  const uint8_t junk[40] = {1, 2, 3};
  auto bad = GtcrnNoiseSuppressor::create_from_image(vantro::models::ModelImage(junk, sizeof junk));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display().rfind("gtcrn_net_init_from_buffer failed: ", 0), 0u) << bad.error().display();
}

// Out of memory, creation fails with an error instead of ending the process
// (its graph context alone takes several MiB).
TEST(GtcrnNoiseSuppressor, OutOfMemoryIsAnError) {
  constexpr size_t kMiB = size_t{1} << 20;
  auto create = [] { return GtcrnNoiseSuppressor::create() ? 0 : 1; };
  EXPECT_EQ(vx_test::run_with_address_limit(3 * kMiB, create), 1);
  EXPECT_EQ(vx_test::run_with_address_limit(1024 * kMiB, create), 0);
}

TEST(GtcrnNoiseSuppressor, IdentityMaskGivesTheDelayedInput) {
  auto ns = with_mask_bias(10.0f, 0.0f);  // tanh(10) is 1 in single precision
  ASSERT_TRUE(ns);
  const vx_test::ReferenceFile ref(
      vx_test::source_path("apps/vantro-models/src/ns/test/fixtures/gtcrn_process_reference.txt"));
  const auto x = kavlo::testing::seeded_values(21, 12 * 256, 0.4f);
  std::vector<float> out(x.size());
  // 1024-sample frames, as the dictation path feeds it (four hops each).
  for (size_t at = 0; at < x.size(); at += 1024)
    ns->process(std::span<const float>(x).subspan(at, 1024), std::span<float>(out).subspan(at, 1024), 0.7f);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 256), std::vector<float>(256, 0.0f));
  EXPECT_LT(vx_test::max_abs_diff(out, ref.get("identity_out")), 2e-6);
  // The two overlapping Hann halves sum to 0.9969 .. 1.0: the input, 512 late.
  for (size_t i = 512; i < x.size(); ++i) ASSERT_NEAR(out[i], x[i - 512], 0.0032f * std::fabs(x[i - 512]) + 1e-6f);
}

TEST(GtcrnNoiseSuppressor, ResetReturnsToAFreshStream) {
  auto made = GtcrnNoiseSuppressor::create();
  auto fresh = GtcrnNoiseSuppressor::create();
  ASSERT_TRUE(made && fresh);
  const auto x = kavlo::testing::seeded_values(5, 1024, 0.3f);
  std::vector<float> first(1024), again(1024), other(1024);
  (*made)->process(x, first, 0.0f);
  (*made)->process(x, again, 0.0f);
  (*made)->reset();
  (*made)->process(x, again, 0.0f);
  (*fresh)->process(x, other, 0.0f);
  EXPECT_EQ(again, first);
  EXPECT_EQ(again, other);
  EXPECT_EQ(std::vector<float>(again.begin(), again.begin() + 256), std::vector<float>(256, 0.0f));
  // An empty block does nothing.
  (*made)->process({}, {}, 0.0f);
}

TEST(GtcrnNoiseSuppressor, EndBinsAreRealWhateverTheNetworkReturns) {
  auto ns = with_mask_bias(0.0f, 10.0f);  // a mask of i: every bin turns by 90 degrees
  ASSERT_TRUE(ns);
  const auto x = kavlo::testing::seeded_values(8, 256, 0.5f);
  std::vector<float> out(256);
  gtcrn_noise_suppressor_process(*ns, x, out);
  gtcrn_noise_suppressor_process(*ns, x, out);
  EXPECT_NE(ns->imag_out[0], 0.0f);
  EXPECT_EQ(ns->out_spectrum[0].imag(), 0.0f);
  EXPECT_EQ(ns->out_spectrum[256].imag(), 0.0f);
}

// The suppressor's outputs to the bit over 40 hops with the seeded network
// of the shipped layout, and the last spectrum its network returned. The
// hash was taken from the plain form of the network's operations; a faster
// form must give the same bits. The figure holds where the AVX2 and FMA
// kernels run and the AVX-512 ones do not (ggml's 16-lane kernels sum in
// another order).
TEST(GtcrnNoiseSuppressor, OutputsAreTheSameToTheBit) {
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma") || __builtin_cpu_supports("avx512f"))
    GTEST_SKIP() << "the figure is for the AVX2 and FMA kernels";
  const auto seeded = read_file(VM_GTCRN_PLACEHOLDER_GGUF);
  auto made = GtcrnNoiseSuppressor::create_from_image(vantro::models::ModelImage(seeded.data(), seeded.size()));
  ASSERT_TRUE(made);
  kavlo::testing::BitHash hash;
  const auto mix = [&](std::span<const float> v) { hash.add(v); };
  const size_t hops = 40;
  const auto x = kavlo::testing::seeded_values(77, hops * 256, 0.4f);
  std::vector<float> out(256);
  for (size_t t = 0; t < hops; ++t) {
    gtcrn_noise_suppressor_process(**made, std::span<const float>(x).subspan(t * 256, 256), out);
    mix(out);
  }
  mix((*made)->real_out);
  mix((*made)->imag_out);
  EXPECT_EQ(hash.value(), 0x4d3e77b4b29396baull) << "0x" << std::hex << hash.value();
}

std::vector<float> run(GtcrnNoiseSuppressor& ns, const std::vector<float>& x) {
  std::vector<float> out(x.size());
  for (size_t at = 0; at < x.size(); at += 1024)
    ns.process(std::span<const float>(x).subspan(at, 1024), std::span<float>(out).subspan(at, 1024), 0.0f);
  return out;
}

double snr_db(const std::vector<float>& ref, const std::vector<float>& x, size_t from) {
  double s = 0.0, e = 0.0;
  for (size_t i = from; i < ref.size(); ++i) {
    s += double(ref[i]) * ref[i];
    e += (double(x[i]) - ref[i]) * (double(x[i]) - ref[i]);
  }
  return 10.0 * std::log10(s / std::max(e, 1e-20));
}

// The carried suppressor is trained on espeak-ng speech in noise
// (tools/train): held-out sentences in voices it never heard, at 5 dB SNR
// in each kind of noise, come out cleaner. The SNR is taken against the
// clean speech through the same analysis and synthesis (an identity mask),
// so the figure is the network's alone. Thresholds: the training run's
// held-out clips (0-20 dB, five kinds of noise) gained 4.6 dB on average
// (white 6.9, pink 7.1, hum 5.5, music-like 1.7, babble 1.6); these gave
// white 8.4, hum 8.0 and tones 2.6 dB through the suppressor.
TEST(GtcrnNoiseSuppressor, HeldOutSpeechInNoiseComesOutCleaner) {
  kavlo::testing::TempDir dir;
  auto a = kavlo::testing::espeak_pcm("en-us+m8", "the old man walked slowly to the station", dir.path());
  const auto b = kavlo::testing::espeak_pcm("en-gb+f5", "we found a small red box under the bed", dir.path());
  ASSERT_FALSE(a.empty() || b.empty());
  a.insert(a.end(), b.begin(), b.end());
  a.resize((a.size() + 1023) / 1024 * 1024, 0.0f);
  const size_t n = a.size();
  double ps = 0.0;
  for (float v : a) ps += double(v) * v;
  ps /= double(n);
  const auto white = kavlo::testing::seeded_values(31, n, 1.0f);
  struct Case {
    const char* kind;
    double min_gain_db;
    std::function<double(size_t)> noise;
  };
  const Case cases[] = {
      {"white", 5.0, [&](size_t i) { return double(white[i]); }},
      {"hum", 5.0, [](size_t i) {
         double v = 0.0;
         for (int k = 1; k <= 6; ++k) v += std::sin(2 * M_PI * 50.0 * k * double(i) / 16000.0 + k) / k;
         return v;
       }},
      {"tones", 1.5, [](size_t i) {
         const double f = 220.0 * std::pow(2.0, double((i / 4000) % 12) / 12.0);
         return std::sin(2 * M_PI * f * double(i) / 16000.0) + 0.5 * std::sin(2 * M_PI * 2 * f * double(i) / 16000.0);
       }},
  };
  auto identity = with_mask_bias(10.0f, 0.0f);
  ASSERT_TRUE(identity);
  const auto ref = run(*identity, a);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    std::vector<double> nz(n);
    double pn = 0.0;
    for (size_t i = 0; i < n; ++i) pn += (nz[i] = c.noise(i)) * nz[i];
    pn /= double(n);
    const double g = std::sqrt(ps / pn / std::pow(10.0, 0.5));  // 5 dB
    std::vector<float> noisy(n);
    for (size_t i = 0; i < n; ++i) noisy[i] = static_cast<float>(a[i] + g * nz[i]);
    auto fresh = GtcrnNoiseSuppressor::create();
    ASSERT_TRUE(fresh);
    identity->reset();
    const double before = snr_db(ref, run(*identity, noisy), 1024);
    const double after = snr_db(ref, run(**fresh, noisy), 1024);
    std::cerr << c.kind << ": " << before << " dB -> " << after << " dB\n";
    EXPECT_GE(after - before, c.min_gain_db);
  }
}

TEST(GtcrnNoiseSuppressorDeathTest, BlocksThatAreNotWholeHopsStop) {
  auto made = GtcrnNoiseSuppressor::create();
  ASSERT_TRUE(made);
  std::vector<float> in(300), out(300);
  EXPECT_DEATH((*made)->process(in, out, 0.0f), "multiple of 256");
  std::vector<float> in2(512), out2(256);
  EXPECT_DEATH((*made)->process(in2, out2, 0.0f), "shorter");
}

}  // namespace
