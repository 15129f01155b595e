#include "vantro/models/benchmark/test_signal.hpp"

#include <cmath>
#include <stdexcept>

#include <gtest/gtest.h>

namespace vantro::models {
namespace {

TEST(TestSignal, EmptyAndRefusedAmplitudes) {
  EXPECT_TRUE(generate_test_signal(0, 0.1f).empty());
  for (float a : {0.0f, -0.1f, NAN, INFINITY}) EXPECT_THROW(generate_test_signal(256, a), std::invalid_argument) << a;
}

TEST(TestSignal, NoiseWithinAmplitudePlusTone) {
  for (float a : {0.1f, 0.05f, 0.3f}) {
    const auto x = generate_test_signal(16000, a);
    ASSERT_EQ(x.size(), 16000u);
    // Sample 0 has no tone, so it is noise alone.
    EXPECT_GE(x[0], -a);
    EXPECT_LT(x[0], a);
    double mean = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      EXPECT_GE(x[i], -a - 0.1f);
      EXPECT_LE(x[i], a + 0.1f);
      mean += x[i];
    }
    EXPECT_NEAR(mean / x.size(), 0.0, 0.02);
  }
}

TEST(TestSignal, NoiseDiffersBetweenCallsToneDoesNot) {
  const auto a = generate_test_signal(4096, 0.1f);
  const auto b = generate_test_signal(4096, 0.1f);
  EXPECT_NE(a, b);
  // The difference of two calls is noise minus noise: the 440 Hz tone cancels,
  // so correlating it with the tone gives (almost) nothing, unlike a single call.
  double with_tone = 0, diff_tone = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double tone = std::sin(static_cast<float>(i) / 16000.0f * 2764.6016f);
    with_tone += a[i] * tone;
    diff_tone += (a[i] - b[i]) * tone;
  }
  EXPECT_GT(with_tone / a.size(), 0.04);
  EXPECT_LT(std::fabs(diff_tone / a.size()), 0.01);
}

}  // namespace
}  // namespace vantro::models
