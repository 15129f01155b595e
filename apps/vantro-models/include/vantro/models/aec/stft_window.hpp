// The analysis window of the short-time Fourier transforms of the speech
// enhancement stages (the noise suppressor uses 512 points).
#pragma once

#include <cstddef>
#include <vector>

namespace vantro::models::aec {

// Symmetric Hann window of n points, w[i] = 0.5 (1 - cos(2 pi i / (n - 1))),
// in single precision with 2 pi as the float 6.2831855. One point gives {1};
// zero points give an empty window.
std::vector<float> make_stft_window(size_t n);

}  // namespace vantro::models::aec
