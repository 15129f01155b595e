/*
 * Checks the SNR estimator against stored reference values and the noise suppression gate against
 * its warm-up and hysteresis rules. Inputs come from seeded generators, so the reference
 * comparison sees the same blocks on each run. The gate tests drive real estimators through noise
 * and then speech blocks until the smoothed SNR lies clearly on one side of the limits.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavlo/testing/gguf_writer.hpp"
#include "vantro/models/snr/snr_estimator.hpp"
#include "vx_test/reference_file.hpp"

namespace {

using vantro::models::snr::estimate_snr_db;
using vantro::models::snr::next_noise_suppression_state;
using vantro::models::snr::SnrEstimator;

// The static local loads the fixture once, and later calls share it.
const vx_test::ReferenceFile& reference() {
  static const vx_test::ReferenceFile f(
      vx_test::source_path("apps/vantro-models/src/snr/test/fixtures/snr_reference.txt"));
  return f;
}

// SEQUENCE of gen_snr_reference.py: (speech probability, level) per block.
const std::vector<std::pair<float, float>> kSequence = {
    {0.1f, 0.01f}, {0.2f, 0.01f}, {0.9f, 0.3f}, {0.5f, 0.3f}, {0.39f, 0.02f}, {0.61f, 0.2f},
    {0.4f, 0.5f},  {0.6f, 0.5f},  {std::numeric_limits<float>::quiet_NaN(), 0.4f},
    {0.0f, 0.01f}, {1.0f, 0.25f}, {0.95f, 0.1f}, {0.05f, 0.05f}, {0.99f, 0.4f}, {0.3f, 0.01f}, {0.7f, 0.02f}};

// Both geometries use a block of half the transform length. The seed 100 + k must match the one
// behind the fixture, or the expected values no longer belong to these blocks.
TEST(SnrEstimator, FollowsTheNumpyReferenceForBothGeometries) {
  for (auto [n, b] : {std::pair<size_t, size_t>{2048, 1024}, {4096, 2048}}) {
    SCOPED_TRACE(n);
    SnrEstimator snr(n, b);
    uint32_t noise = 0, speech = 0;
    const auto& last = reference().get("last_" + std::to_string(n));
    const auto& smoothed = reference().get("smoothed_" + std::to_string(n));
    for (size_t k = 0; k < kSequence.size(); ++k) {
      const auto [p, level] = kSequence[k];
      estimate_snr_db(snr, kavlo::testing::seeded_values(100 + k, b, level), p);
      // Uses the same strict limits as the estimator. Of the 16 steps, 6 count as noise, 6 as
      // speech and 4 as neither.
      noise += p < 0.4f;
      speech += p > 0.6f;
      EXPECT_NEAR(snr.last_snr_db(), last[k], 2e-3) << k;
      EXPECT_NEAR(snr.smoothed_snr_db(), smoothed[k], 2e-3) << k;
    }
    // 0.4, 0.6 and NaN update neither spectrum.
    EXPECT_EQ(snr.noise_frames(), noise);
    EXPECT_EQ(snr.speech_frames(), speech);
  }
}

TEST(SnrEstimator, EdgeValues) {
  const auto loud = kavlo::testing::seeded_values(1, 1024, 0.2f);
  {  // Undecided first block: both sums are (N/2+1) eps, 0 dB.
    SnrEstimator snr(2048, 1024);
    estimate_snr_db(snr, loud, 0.5f);
    // Exact equality holds because both sums add the same eps values in the same order, so the
    // ratio is exactly 1 and its logarithm 0.
    EXPECT_EQ(snr.last_snr_db(), 0.0f);
    EXPECT_EQ(snr.smoothed_snr_db(), 0.0f);
    EXPECT_EQ(snr.noise_frames() + snr.speech_frames(), 0u);
  }
  {  // Noise only: clamped to -40 dB.
    SnrEstimator snr(2048, 1024);
    estimate_snr_db(snr, loud, 0.1f);
    EXPECT_EQ(snr.last_snr_db(), -40.0f);
    // One step from 0 towards -40 yields -4, which means a smoothing factor of 0.9: 0.9 * 0 + 0.1
    // * -40.
    EXPECT_FLOAT_EQ(snr.smoothed_snr_db(), -4.0f);
  }
  {  // Speech only: clamped to +40 dB.
    SnrEstimator snr(2048, 1024);
    estimate_snr_db(snr, loud, 0.9f);
    EXPECT_EQ(snr.last_snr_db(), 40.0f);
  }
}

// An estimator driven to the given counts and a smoothed SNR near `db`:
// speech blocks at one level, noise blocks at another.
SnrEstimator warmed(uint32_t noise_blocks, uint32_t speech_blocks, float speech_level, float noise_level) {
  // Noise goes first, so the speech blocks that follow decide where the smoothed value ends. Seeds
  // start at 0 for noise and at 50 for speech, which keeps the signals different for the counts
  // used here.
  SnrEstimator snr(2048, 1024);
  for (uint32_t i = 0; i < noise_blocks; ++i) estimate_snr_db(snr, kavlo::testing::seeded_values(i, 1024, noise_level), 0.0f);
  for (uint32_t i = 0; i < speech_blocks; ++i)
    estimate_snr_db(snr, kavlo::testing::seeded_values(50 + i, 1024, speech_level), 1.0f);
  return snr;
}

TEST(NoiseSuppressionGate, WaitsForWarmUpThenAppliesTheHysteresis) {
  // Seven noise blocks: however low the SNR, nothing changes yet.
  const SnrEstimator cold = warmed(7, 20, 0.001f, 0.3f);
  EXPECT_LT(cold.smoothed_snr_db(), 15.0f);
  EXPECT_FALSE(next_noise_suppression_state(cold, false));
  EXPECT_TRUE(next_noise_suppression_state(cold, true));

  // Eight noise blocks pass the check that seven failed, so the two cases together pin the warm-up
  // limit.
  const SnrEstimator low = warmed(8, 40, 0.05f, 0.3f);  // smoothed SNR well below 15 dB
  ASSERT_LT(low.smoothed_snr_db(), 15.0f);
  EXPECT_TRUE(next_noise_suppression_state(low, false));
  EXPECT_TRUE(next_noise_suppression_state(low, true));

  // Noise-only blocks pull the smoothed value towards -40 dB. After 60 speech blocks that start
  // weighs only 0.9^60, about 0.002.
  const SnrEstimator high = warmed(8, 60, 1.0f, 0.001f);  // well above 25 dB
  ASSERT_GT(high.smoothed_snr_db(), 25.0f);
  EXPECT_FALSE(next_noise_suppression_state(high, false));
  EXPECT_FALSE(next_noise_suppression_state(high, true));
}

TEST(SnrEstimatorDeathTest, WrongBlockLengthStops) {
  SnrEstimator snr(2048, 1024);
  std::vector<float> block(1000);
  // The pattern matches the text of the block length check: 1000 samples against a block size of
  // 1024.
  EXPECT_DEATH(estimate_snr_db(snr, block, 0.1f), "block_size");
}

}  // namespace
