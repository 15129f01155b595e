/*
 * Checks the voice detector wrapper against direct calls on the C handle and against other
 * instances of itself. Each instance carries state from call to call, so the ones compared start
 * fresh and are fed the same samples in the same order. A fixed hash then pins the exact bits of
 * the results, and the last two tests pin the error texts, injecting compute failures where the
 * hooks exist.
 */
#include "kavlo/testing/bit_hash.hpp"
#include "vantro/models/vad/silero.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vx_common/compute.hpp"

namespace {

using vantro::models::vad::SileroVad;

// Builds a repeatable test wave: a sine of `f` radians per sample plus pseudo-noise, within about
// -0.6 to 0.6.
std::vector<float> signal(size_t n, double f) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) {
    // Multiplying by 7919 scatters the steps: i = 1 gives 919 / 500 - 1 = 0.838. As 7919 and 1000
    // share no factor, the pattern repeats only after 1000 samples.
    const double saw = static_cast<double>((i * 7919) % 1000) / 500.0 - 1.0;
    x[i] = static_cast<float>(0.4 * std::sin(f * static_cast<double>(i)) + 0.2 * saw);
  }
  return x;
}

SileroVad make(uint64_t batch) {
  auto v = SileroVad::create(batch);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().display());
  return std::move(*v);
}

TEST(SileroVadWrapper, MeanOfChunksAndStateCarriesOver) {
  const auto x = signal(1024, 0.05);
  auto vad = make(1);
  // A second instance is needed because each call advances the state of the one it runs on.
  auto ref = make(1);
  // Empty block: 0 and no state change.
  auto empty = vad.detect_voice(x.data(), 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0.0f);
  // The order matters: the second chunk starts from the state the first one left, just as inside
  // the wrapper's single call on 1024 samples.
  const float p1 = silero_vad_detect(ref.handle(), x.data());
  const float p2 = silero_vad_detect(ref.handle(), x.data() + 512);
  auto mean = vad.detect_voice(x.data(), 1024);
  ASSERT_TRUE(mean);
  EXPECT_FLOAT_EQ(*mean, (p1 + p2) / 2.0f);
  // The next block continues the stream, as one chunk at a time would.
  const float p3 = silero_vad_detect(ref.handle(), x.data());
  // Both instances have now consumed the same two chunks, so this matches only if the wrapper
  // neither reset its state nor ran an extra step.
  EXPECT_FLOAT_EQ(*vad.detect_voice(x.data(), 512), p3);
}

TEST(SileroVadWrapper, BatchGivesEachStreamItsOwnMean) {
  const auto a = signal(1024, 0.05), b = signal(1024, 0.3);
  std::vector<float> both(a);
  // A batch block holds the streams one after the other, not interleaved: samples 0 to 1023 are
  // `a`, 1024 to 2047 are `b`.
  both.insert(both.end(), b.begin(), b.end());
  auto pair = make(2);
  auto single_a = make(1), single_b = make(1);
  auto got = pair.detect_voice_batch(both.data(), both.size());
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_EQ(got->size(), 2u);
  // Batched and single runs are compared with a tolerance here; exact bits are left to the hash
  // test.
  EXPECT_NEAR((*got)[0], *single_a.detect_voice(a.data(), a.size()), 1e-6);
  EXPECT_NEAR((*got)[1], *single_b.detect_voice(b.data(), b.size()), 1e-6);
}

// The probabilities of one stream and of a pair, chunk by chunk over 24
// chunks each, to the bit. The hash was taken from the plain form of the
// network's operations; a faster form must give the same bits. The figure
// holds where the AVX2 and FMA kernels run and the AVX-512 ones do not
// (ggml's 16-lane kernels sum in another order).
TEST(SileroVadWrapper, ProbabilitiesAreTheSameToTheBit) {
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma") || __builtin_cpu_supports("avx512f"))
    GTEST_SKIP() << "the figure is for the AVX2 and FMA kernels";
  kavlo::testing::BitHash hash;
  const auto mix = [&](float f) { hash.add(f); };
  const size_t chunks = 24;
  const auto a = signal(chunks * 512, 0.05), b = signal(chunks * 512, 0.3);
  auto single = make(1);
  auto pair = make(2);
  for (size_t t = 0; t < chunks; ++t) {
    auto p = single.detect_voice(a.data() + t * 512, 512);
    ASSERT_TRUE(p);
    mix(*p);
    // Cuts chunk t out of both signals and joins them in batch layout: t = 1 takes samples 512 to
    // 1023 of each, 1024 floats in all.
    std::vector<float> both(a.begin() + long(t * 512), a.begin() + long((t + 1) * 512));
    both.insert(both.end(), b.begin() + long(t * 512), b.begin() + long((t + 1) * 512));
    auto q = pair.detect_voice_batch(both.data(), both.size());
    ASSERT_TRUE(q);
    // Each round adds three floats, the single result and then the pair in stream order, so 24
    // rounds hash 72 values.
    for (float v : *q) mix(v);
  }
  EXPECT_EQ(hash.value(), 0xa8b57b9c05ac22c6ull) << "0x" << std::hex << hash.value();
}

TEST(SileroVadWrapper, RejectsBadBlocks) {
  auto single = make(1);
  auto pair = make(2);
  const std::vector<float> x(2048, 0.0f);
  // Generic because the two calls return different result types, a float and a vector. A call that
  // wrongly succeeds shows up as a text mismatch.
  const auto error_of = [](const auto& r) { return r ? std::string("<no error>") : r.error().display(); };
  // The sizes separate the checks: 1500 halves to 750, which is no multiple of 512, while 1025
  // cannot be halved at all. The pair refuses detect_voice even for a valid length of 512.
  const std::pair<std::string, const char*> cases[] = {
      {error_of(single.detect_voice(x.data(), 600)), "PCM length must be a multiple of 512, got 600"},
      {error_of(pair.detect_voice(x.data(), 512)), "use detect_voice_batch for batch_size > 1"},
      {error_of(pair.detect_voice_batch(x.data(), 1500)), "samples per stream not a multiple of 512"},
      {error_of(pair.detect_voice_batch(x.data(), 1025)), "pcm length not divisible by batch_size"},
      {error_of(pair.detect_voice_batch(x.data(), 0)), "pcm block is empty"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  if (vx_common::test_hooks_available()) {
    // Re-armed before each call, since one armed failure serves one compute.
    vx_common::fail_next_computes_for_testing(1);
    auto r = single.detect_voice(x.data(), 1024);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "silero_vad_detect failed: graph computation failed");
    vx_common::fail_next_computes_for_testing(1);
    auto rb = pair.detect_voice_batch(x.data(), 2048);
    ASSERT_FALSE(rb);
    EXPECT_EQ(rb.error().message(), "silero_vad_detect_batch failed");
  }
  // The instance stays usable.
  EXPECT_TRUE(single.detect_voice(x.data(), 512));
}

TEST(SileroVadWrapper, ConstructionFailuresCarryTheirCause) {
  // Not empty, so it gets past the empty-buffer check and fails in the loader instead.
  const uint8_t junk[64] = {1, 2, 3};
  const struct {
    kavlo::Result<SileroVad> got;
    const char* display;
  } cases[] = {
      {SileroVad::create_from_image({}, 1),
       "failed to init silero VAD from embedded weights: empty GGUF buffer"},
      {SileroVad::create_from_image(vantro::models::ModelImage(junk, sizeof junk), 1),
       "failed to init silero VAD from embedded weights: silero_vad_init_from_buffer_batch failed: "
       "failed to load model from buffer"},
      {SileroVad::create(0), "failed to init silero VAD from embedded weights: batch_size must be at least 1"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.has_value());
    EXPECT_EQ(c.got.error().display(), c.display);
    // display() joins the context and its cause, while message() holds the outer context alone,
    // the same for all the cases.
    EXPECT_EQ(c.got.error().message(), "failed to init silero VAD from embedded weights");
  }
}

}  // namespace
