#include "vantro/models/benchmark/test_signal.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>

namespace vantro::models {

std::vector<float> generate_test_signal(size_t count, float amplitude) {
  if (!(amplitude > 0.0f) || !std::isfinite(amplitude)) throw std::invalid_argument("cannot sample empty range");
  thread_local std::mt19937 gen{std::random_device{}()};
  std::vector<float> out(count);
  for (size_t i = 0; i < count; ++i) {
    // Uniform in [0, 1) with 23 bits: the top bits as the mantissa of a
    // float in [1, 2), minus 1.
    const uint32_t bits = 0x3F800000u | (static_cast<uint32_t>(gen()) >> 9);
    const float u = std::bit_cast<float>(bits) - 1.0f;
    const float noise = u * (2.0f * amplitude) - amplitude;
    const float tone = 0.1f * std::sin(static_cast<float>(i) / 16000.0f * 2764.6016f);
    out[i] = noise + tone;
  }
  return out;
}

}  // namespace vantro::models
