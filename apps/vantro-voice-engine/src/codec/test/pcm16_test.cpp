/*
 * Checks the conversion of float samples to 16-bit PCM, singly and as a whole vector.
 */
#include "vantro/voice_engine/codec/pcm16.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace vantro::voice_engine::codec {
namespace {

// The scale is 32767 on both sides, so -1.0 gives -32767 and not -32768; 0.5 gives 16383.5,
// rounded to 16384.
TEST(SamplesToPcm16, ClampsScalesAndRoundsHalfAway) {
  const std::vector<float> samples{1.5f, -1.0f, 0.5f, -0.5f, 0.0f, NAN};
  EXPECT_EQ(samples_to_pcm16(samples), (std::vector<int16_t>{32767, -32767, 16384, -16384, 0, 0}));
}

TEST(SamplesToPcm16, InfinitiesClampAndNaNIsSilence) {
  EXPECT_EQ(float_to_pcm16(std::numeric_limits<float>::infinity()), 32767);
  EXPECT_EQ(float_to_pcm16(-std::numeric_limits<float>::infinity()), -32767);
  EXPECT_EQ(float_to_pcm16(-std::numeric_limits<float>::quiet_NaN()), 0);
}

}  // namespace
}  // namespace vantro::voice_engine::codec
