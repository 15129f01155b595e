// 32-bit float samples to 16-bit: clamped to [-1, 1], times 32767, rounded
// half away from zero; NaN gives 0.
//
//   std::vector<int16_t> pcm = samples_to_pcm16(frame.samples);
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

namespace vantro::voice_engine::codec {

inline int16_t float_to_pcm16(float sample) {
  if (std::isnan(sample)) return 0;
  return static_cast<int16_t>(std::lround(static_cast<double>(std::clamp(sample, -1.0f, 1.0f)) * 32767.0));
}

inline std::vector<int16_t> samples_to_pcm16(std::span<const float> samples) {
  std::vector<int16_t> out(samples.size());
  std::transform(samples.begin(), samples.end(), out.begin(), float_to_pcm16);
  return out;
}

}  // namespace vantro::voice_engine::codec
