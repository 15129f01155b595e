/*
 * Computes a symmetric Hann window: dividing by n - 1 puts both ends at about zero, so n = 4 gives
 * 0, 0.75, 0.75, 0.
 */
#include "vantro/models/aec/stft_window.hpp"

#include <cmath>

namespace vantro::models::aec {

std::vector<float> make_stft_window(size_t n) {
  if (n == 1) return {1.0f};  // the formula would divide by zero
  std::vector<float> w(n);
  const float two_pi = 6.2831855f;
  const float denom = static_cast<float>(n - 1);
  for (size_t i = 0; i < n; ++i) w[i] = 0.5f * (1.0f - std::cos(static_cast<float>(i) * two_pi / denom));
  return w;
}

}  // namespace vantro::models::aec
