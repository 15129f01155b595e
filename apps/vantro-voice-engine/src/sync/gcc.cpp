#include "vantro/voice_engine/sync/gcc.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "kavlo/base/log.hpp"
#include "kavlo/dsp/fft.hpp"

namespace vantro::voice_engine::sync {

namespace {

constexpr const char* kTarget = "vantro_voice_engine::sync::gcc";
constexpr double kVarianceFloor = 1e-5;
constexpr float kPhatRegulariser = 1e-15f;
constexpr float kPeakThreshold = 0.05f;
constexpr float kPeakToFloor = 1.5f;
constexpr float kQualityRegulariser = 1e-10f;

// Sample variances (n - 1 in the denominator) of two series by the
// running-mean update, NaN for fewer than two samples; the two running means
// are independent chains of dependent divisions, and side by side each
// waits less.
std::pair<double, double> sample_variances(std::span<const float> a, std::span<const float> b) {
  double mean_a = 0.0, m2_a = 0.0, mean_b = 0.0, m2_b = 0.0;
  const size_t both = std::min(a.size(), b.size());
  size_t count = 0;
  for (; count < both; ++count) {
    const double n = static_cast<double>(count + 1);
    const float va = a[count], vb = b[count];
    const double da = va - mean_a, db = vb - mean_b;
    mean_a += da / n;
    mean_b += db / n;
    m2_a += da * (va - mean_a);
    m2_b += db * (vb - mean_b);
  }
  for (size_t i = count; i < a.size(); ++i) {
    const double d = a[i] - mean_a;
    mean_a += d / static_cast<double>(i + 1);
    m2_a += d * (a[i] - mean_a);
  }
  for (size_t i = count; i < b.size(); ++i) {
    const double d = b[i] - mean_b;
    mean_b += d / static_cast<double>(i + 1);
    m2_b += d * (b[i] - mean_b);
  }
  return {m2_a / (static_cast<double>(a.size()) - 1.0), m2_b / (static_cast<double>(b.size()) - 1.0)};
}

}  // namespace

// Without std::hypot's call: for finite parts the square root of the sum of
// squares, both in double, rounded once to float, which is how the C library
// computes it; other values go to std::hypot.
float detail::magnitude(float re, float im) {
  const double x = re, y = im;
  const float m = static_cast<float>(std::sqrt(x * x + y * y));
  return std::isfinite(m) ? m : std::hypot(re, im);
}

GccResult gcc_phat_delay(std::span<const float> signal, std::span<const float> reference) {
  const size_t n = signal.size() + reference.size();
  const auto [var_sig, var_ref] = sample_variances(signal, reference);
  // A NaN variance does not count as quiet; an empty pair cannot be
  // transformed at all and counts as quiet.
  if (var_ref < kVarianceFloor || var_sig < kVarianceFloor || n == 0) {
    KLOG_DEBUG(kTarget, fmt::format("Sig or Refsig is too quiet: sig={:.6f}, refsig={:.6f}", var_sig, var_ref));
    return {std::numeric_limits<float>::quiet_NaN(), std::vector<float>(n, 0.0f)};
  }

  const kavlo::dsp::RealFft fft(n);
  std::vector<float> padded(n, 0.0f);
  std::vector<kavlo::dsp::Complex> sig(fft.bins()), ref(fft.bins());
  std::copy(signal.begin(), signal.end(), padded.begin());
  fft.forward(padded, sig);
  std::fill(padded.begin(), padded.end(), 0.0f);
  std::copy(reference.begin(), reference.end(), padded.begin());
  fft.forward(padded, ref);

  for (size_t k = 0; k < sig.size(); ++k) {
    const float re = sig[k].real() * ref[k].real() + sig[k].imag() * ref[k].imag();
    const float im = sig[k].imag() * ref[k].real() - sig[k].real() * ref[k].imag();
    const float mag = detail::magnitude(re, im) + kPhatRegulariser;
    sig[k] = {re / mag, im / mag};
  }
  sig[0].imag(0.0f);
  sig[n / 2].imag(0.0f);
  std::vector<float>& cc = padded;
  fft.inverse(sig, cc);
  const float scale = 1.0f / static_cast<float>(n);

  const size_t max_shift = n / 2;
  GccResult r;
  r.correlation.reserve(n | 1);
  // max_shift < n: the positive lags need no wrapping.
  for (size_t j = n - max_shift; j < n; ++j) r.correlation.push_back(cc[j] * scale);
  for (size_t j = 0; j <= max_shift; ++j) r.correlation.push_back(cc[j] * scale);
  size_t best = 0;
  for (size_t i = 1; i < r.correlation.size(); ++i)
    if (r.correlation[i] >= r.correlation[best]) best = i;
  const auto shift = static_cast<int64_t>(best) - static_cast<int64_t>(max_shift);
  r.tau = static_cast<float>(shift) / kGccSampleRate;
  return r;
}

bool assess_echo_correlation(float tau, std::span<const float> correlation) {
  if (std::fabs(tau) > kMaxPlausibleDelaySeconds) {
    KLOG_DEBUG(kTarget, fmt::format("Delay {:.6f}s exceeds maximum reasonable delay of {:.3f}s", tau,
                                    kMaxPlausibleDelaySeconds));
    return false;
  }
  // The peak, then the mean and the sum of squared deviations from it, each
  // sum over four interleaved partial sums so that the additions overlap.
  const size_t n = correlation.size();
  float max_corr = n == 0 ? 0.0f : correlation[0];
  for (float v : correlation)
    if (max_corr < v) max_corr = v;
  const auto sum4 = [&](auto term) {
    double part[4] = {0.0, 0.0, 0.0, 0.0};
    size_t i = 0;
    for (; i + 4 <= n; i += 4)
      for (size_t j = 0; j < 4; ++j) part[j] += term(correlation[i + j]);
    for (; i < n; ++i) part[0] += term(correlation[i]);
    return (part[0] + part[1]) + (part[2] + part[3]);
  };
  const double mean = n == 0 ? 0.0 : sum4([](float v) { return static_cast<double>(v); }) / static_cast<double>(n);
  const double m2 = sum4([mean](float v) {
    const double d = v - mean;
    return d * d;
  });
  const float avg_corr = static_cast<float>(mean);
  const float std_dev = static_cast<float>(std::sqrt(m2 / (static_cast<double>(n) - 1.0)));
  const float noise_floor = avg_corr + std_dev;
  const bool peak_above_thresh = max_corr > kPeakThreshold;
  const bool peak_to_noise_ok = max_corr > kPeakToFloor * noise_floor;
  const float quality = max_corr / (noise_floor + kQualityRegulariser);
  KLOG_DEBUG(kTarget, fmt::format("Echo detection analysis: max_corr={:.4f}, avg_corr={:.4f}, noise_floor={:.4f}, "
                                  "quality={:.2f}, peak_above_thresh={}, peak_to_noise_ok={}",
                                  max_corr, avg_corr, noise_floor, quality, peak_above_thresh, peak_to_noise_ok));
  if (peak_above_thresh && peak_to_noise_ok) {
    KLOG_DEBUG(kTarget, fmt::format("Strong echo correlation detected (quality: {:.2f})", quality));
    return true;
  }
  KLOG_DEBUG(kTarget, fmt::format("Weak echo correlation (quality: {:.2f}) - may indicate no echo or poor signal quality",
                                  quality));
  return false;
}

}  // namespace vantro::voice_engine::sync
