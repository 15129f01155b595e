/*
 * Checks the delay estimate between two signals, the magnitude helper it relies on and the verdict
 * on whether a correlation shows an echo. Delayed copies of seeded noise go through
 * gcc_phat_delay, and the results are held against values from a fixture file as well as against
 * the known shift. The same tau and correlation then go to assess_echo_correlation, whose limits
 * are also probed with hand-made correlations. Log captures pin the exact wording of the messages.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavlo/testing/gguf_writer.hpp"
#include "kavlo/testing/log_capture.hpp"
#include "vantro/voice_engine/sync/gcc.hpp"
#include "vx_test/reference_file.hpp"

namespace {

using vantro::voice_engine::sync::assess_echo_correlation;
using vantro::voice_engine::sync::gcc_phat_delay;

// The file is loaded on the first call and shared by later ones; entries are looked up by case
// name plus a suffix.
const vx_test::ReferenceFile& reference() {
  static const vx_test::ReferenceFile f(
      vx_test::source_path("apps/vantro-voice-engine/src/sync/test/fixtures/gcc_reference.txt"));
  return f;
}

// The reference delayed by d samples (advanced for d < 0), cut to n1.
std::vector<float> delayed(const std::vector<float>& x, size_t n1, int d) {
  std::vector<float> y(n1, 0.0f);
  for (size_t i = 0; i < n1; ++i) {
    // Signed, because the source index goes below zero for i < d: with d = 640, y[0..639] stay
    // zero and y[640] is x[0].
    const long src = long(i) - d;
    if (src >= 0 && src < long(x.size())) y[i] = x[size_t(src)];
  }
  return y;
}

// The phase transform's magnitude stands in for std::hypot: the same bits
// for ordinary, huge, tiny, subnormal and non-finite parts.
TEST(GccPhat, MagnitudeIsHypotToTheBit) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<std::pair<float, float>> cases = {{0.0f, 0.0f},   {-0.0f, 0.0f},        {3.0f, 4.0f},
                                                {1e-45f, 1e-45f}, {3.4e38f, 3.4e38f}, {1e-30f, -2e-20f},
                                                {inf, nan},     {nan, 1.0f},          {-inf, 2.0f}};
  uint32_t state = 12345;
  for (int i = 0; i < 200000; ++i) {
    float v[2];
    // Reinterpreting raw 32-bit states as floats reaches exponents of every size, and NaNs too.
    for (float& x : v) {
      state = state * 1664525u + 1013904223u;
      std::memcpy(&x, &state, sizeof x);
    }
    cases.emplace_back(v[0], v[1]);
  }
  for (const auto& [re, im] : cases) {
    const float a = vantro::voice_engine::sync::detail::magnitude(re, im), b = std::hypot(re, im);
    uint32_t ba, bb;
    std::memcpy(&ba, &a, sizeof a);
    std::memcpy(&bb, &b, sizeof b);
    // NaNs may differ in sign or payload, so two of them count as equal. {inf, nan} is not
    // skipped: hypot gives infinity there.
    if (std::isnan(a) && std::isnan(b)) continue;
    ASSERT_EQ(ba, bb) << re << " " << im;
  }
}

TEST(GccPhat, DelaysOfNoiseMatchNumpy) {
  struct Case {
    const char* name;
    size_t n1, n2;
    int d;
  };
  for (const Case& c : {Case{"lag640", 16384, 16384, 640}, Case{"lead640", 16000, 16001, -640},
                        Case{"same", 24576, 24576, 0}, Case{"lag251", 20000, 20000, 251}}) {
    SCOPED_TRACE(c.name);
    const auto x = kavlo::testing::seeded_values(41, c.n2, 0.5f);
    const auto r = gcc_phat_delay(delayed(x, c.n1, c.d), x);
    // Summary order: tau, peak index, length, peak value, mean.
    const auto& s = reference().get(std::string(c.name) + "_summary");
    // Signal lagging the reference: positive tau; odd n: n entries, even: n + 1.
    EXPECT_EQ(r.tau, float(c.d) / 16000.0f);
    EXPECT_EQ(r.tau, s[0]);
    const size_t n = c.n1 + c.n2;
    EXPECT_EQ(r.correlation.size(), n % 2 ? n : n + 1);
    ASSERT_EQ(float(r.correlation.size()), s[2]);
    const size_t peak = size_t(s[1]);
    // For lead640, n = 32001 and the peak is at 16000 - 640 = 15360; the negative d wraps in
    // unsigned arithmetic, but the sum comes out right.
    EXPECT_EQ(peak, n / 2 + c.d);
    EXPECT_NEAR(r.correlation[peak], s[3], 1e-3);
    double sum = 0.0;
    for (float v : r.correlation) sum += v;
    EXPECT_NEAR(sum / double(r.correlation.size()), s[4], 1e-6);
    const std::vector<float> around(r.correlation.begin() + long(peak) - 5, r.correlation.begin() + long(peak) + 6);
    EXPECT_LT(vx_test::max_abs_diff(around, reference().get(std::string(c.name) + "_around_peak")), 2e-4);
    const std::vector<float> head(r.correlation.begin(), r.correlation.begin() + 8);
    EXPECT_LT(vx_test::max_abs_diff(head, reference().get(std::string(c.name) + "_head")), 2e-4);
    if (c.d == 0) EXPECT_NEAR(r.correlation[peak], 1.0f, 1e-3);
    // A clear echo passes the assessment.
    EXPECT_TRUE(assess_echo_correlation(r.tau, r.correlation));
  }
}

TEST(GccPhat, QuietInputGivesNaNAndZeros) {
  kavlo::testing::LogCapture logs;
  const auto noise = kavlo::testing::seeded_values(2, 16000, 0.5f);
  // Not zero, yet its logged level is 0: a constant offset does not count as loudness.
  const std::vector<float> constant(16001, 0.25f);
  for (auto [sig, ref] : {std::pair{&constant, &noise}, std::pair{&noise, &constant}}) {
    const auto r = gcc_phat_delay(*sig, *ref);
    EXPECT_TRUE(std::isnan(r.tau));
    EXPECT_EQ(r.correlation, std::vector<float>(32001, 0.0f));
  }
  EXPECT_EQ(logs.count("Sig or Refsig is too quiet: sig=0.000000, refsig=0.082225"), 1u);
  // Nothing to transform at all: still no crash.
  EXPECT_TRUE(std::isnan(gcc_phat_delay({}, {}).tau));
}

TEST(EchoAssessment, LimitsOnDelayPeakAndFloor) {
  kavlo::testing::LogCapture logs;
  std::vector<float> corr(1001, 0.0f);
  corr[500] = 0.3f;
  EXPECT_TRUE(assess_echo_correlation(0.5f, corr));  // exactly 0.5 s is still plausible
  // The figure equals peak / (mean + sample deviation): 0.3 / (0.00030 + 0.00948).
  EXPECT_EQ(logs.count("Strong echo correlation detected (quality: 30.67)"), 1u) << logs.events().back().message;
  logs.clear();
  EXPECT_FALSE(assess_echo_correlation(0.5001f, corr));
  EXPECT_EQ(logs.count("Delay 0.500100s exceeds maximum reasonable delay of 0.500s"), 1u);
  EXPECT_EQ(logs.events().size(), 1u);  // no statistics computed
  EXPECT_FALSE(assess_echo_correlation(-0.7f, corr));

  // Scaling a lone spike leaves that ratio unchanged, so only the peak's height decides here.
  corr[500] = 0.05f;  // must be above 0.05
  EXPECT_FALSE(assess_echo_correlation(0.0f, corr));
  corr[500] = 0.0501f;
  EXPECT_TRUE(assess_echo_correlation(0.0f, corr));

  // A flat correlation has no peak over its floor.
  const std::vector<float> flat(1001, 0.2f);
  // The height of 0.2 would pass; the refusal comes from the peak being equal to the mean.
  EXPECT_FALSE(assess_echo_correlation(0.0f, flat));
}

}  // namespace
