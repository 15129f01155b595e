// Delay between two mono 16 kHz signals by the generalized cross-correlation
// with phase transform (GCC-PHAT), and the judgement whether that delay's
// correlation shows a real echo path.
//
//   GccResult r = gcc_phat_delay(mic_history, sys_history);
//   if (std::isfinite(r.tau) && assess_echo_correlation(r.tau, r.correlation)) ...
//
// Pure functions apart from debug logging; safe from any thread.
#pragma once

#include <span>
#include <vector>

namespace vantro::voice_engine::sync {

struct GccResult {
  // Seconds; positive when the signal lags the reference. NaN when either
  // input is too quiet (variance below 1e-5).
  float tau = 0.0f;
  // The correlation by lag: index i is a lag of i - floor(n / 2) samples,
  // n = n1 + n2 entries for odd n, n + 1 for even n. After the too-quiet exit
  // it is n zeros.
  std::vector<float> correlation;
};

inline constexpr float kGccSampleRate = 16000.0f;
inline constexpr float kMaxPlausibleDelaySeconds = 0.5f;

// Searches every lag the transform of length n1 + n2 allows (no
// interpolation; on a tie the later lag wins).
GccResult gcc_phat_delay(std::span<const float> signal, std::span<const float> reference);

// True when |tau| <= 0.5 s and the correlation has a clear peak: above 0.05
// and above 1.5 times (mean + standard deviation). tau must be finite.
bool assess_echo_correlation(float tau, std::span<const float> correlation);

namespace detail {
// The magnitude of re + i im, the same to the bit as std::hypot(re, im).
float magnitude(float re, float im);
}  // namespace detail

}  // namespace vantro::voice_engine::sync
