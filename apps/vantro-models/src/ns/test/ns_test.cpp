#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "kavlo/testing/bit_hash.hpp"
#include "kavlo/testing/gguf_writer.hpp"
#include "kavlo/testing/log_capture.hpp"
#include "vantro/models/embedded_models/embedded_models.hpp"
#include "vantro/models/ns/gtcrn_noise_suppressor.hpp"
#include "vx_test/address_limit.hpp"
#include "vx_test/reference_file.hpp"

namespace {

using vantro::models::ns::gtcrn_noise_suppressor_process;
using vantro::models::ns::GtcrnNoiseSuppressor;

// The embedded placeholder with the mask's last-layer bias replaced: tanh of
// the bias is the mask on every bin (the layer's weights are zero).
std::unique_ptr<GtcrnNoiseSuppressor> with_mask_bias(float re, float im) {
  const std::vector<float> bias = {re, im};
  auto image = kavlo::testing::gguf_with_tensor_values(vantro::models::embedded_gtcrn_gguf(), "dec.4.b", bias);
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

// The embedded suppressor's outputs to the bit over 40 hops, and the last
// spectrum its network returned. The hash was taken from the plain
// form of the network's operations; a faster form must give the same bits.
// The figure holds where the AVX2 and FMA kernels run and the AVX-512 ones
// do not (ggml's 16-lane kernels sum in another order).
TEST(GtcrnNoiseSuppressor, OutputsAreTheSameToTheBit) {
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma") || __builtin_cpu_supports("avx512f"))
    GTEST_SKIP() << "the figure is for the AVX2 and FMA kernels";
  auto made = GtcrnNoiseSuppressor::create();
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

TEST(GtcrnNoiseSuppressorDeathTest, BlocksThatAreNotWholeHopsStop) {
  auto made = GtcrnNoiseSuppressor::create();
  ASSERT_TRUE(made);
  std::vector<float> in(300), out(300);
  EXPECT_DEATH((*made)->process(in, out, 0.0f), "multiple of 256");
  std::vector<float> in2(512), out2(256);
  EXPECT_DEATH((*made)->process(in2, out2, 0.0f), "shorter");
}

}  // namespace
