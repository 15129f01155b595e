// Synthetic audio for the model benchmark and its warm-up: white noise of a
// given amplitude with a 440 Hz tone of amplitude 0.1 on top, at 16 kHz.
#pragma once

#include <cstddef>
#include <vector>

namespace vantro::models {

// `count` samples; sample i = noise in [-amplitude, amplitude) from the
// calling thread's random generator + 0.1 * sin(2 pi 440 i / 16000). The
// amplitude must be positive and finite (std::invalid_argument otherwise:
// "cannot sample empty range").
std::vector<float> generate_test_signal(size_t count, float amplitude);

}  // namespace vantro::models
