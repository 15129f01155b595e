/*
 * Turns blocks of audio samples into display levels for logarithmically spaced frequency bands,
 * plus the level of each block in decibels. The constructor fixes the transform length, window and
 * band table; compute_spectrum then writes into a ring of the newest samples and transforms it
 * once enough history has arrived. Ring, write position and history count carry over between
 * calls, so the blocks of one stream must arrive in order.
 */
#include "vantro/voice_engine/spectrum/spectrum.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vantro/models/aec/stft_window.hpp"

namespace vantro::voice_engine::spectrum {

namespace {

constexpr float kLn85 = 4.442651f;
constexpr float kMagnitudeFloor = 1e-10f;
constexpr float kDisplayRangeDb = 60.0f;

// Rounds up to a power of two but stops at 2048: 300 becomes 512, and 5000 becomes 2048.
uint64_t transform_length(uint64_t requested) {
  if (requested <= 1) return 1;
  uint64_t n = 1;
  while (n < requested && n < 2048) n <<= 1;
  return n;
}

// A float bin edge truncated towards zero, kept within [0, limit] (a zero
// sample rate or a NaN edge must not turn into an arbitrary integer).
uint64_t to_bin(float v, uint64_t limit) {
  if (!(v > 0.0f)) return 0;
  if (v >= static_cast<float>(limit)) return limit;
  return static_cast<uint64_t>(v);
}

}  // namespace

SpectrumAnalyzer::SpectrumAnalyzer(const SpectrumConfig& config)
    : n_(transform_length(config.fft_size)), fft_(n_) {
  const uint64_t bands = config.num_bands == 0 ? 1 : std::min<uint64_t>(config.num_bands, 32);
  // The symmetric Hann window; one point gives {1}.
  window_ = models::aec::make_stft_window(n_);
  const float rate = static_cast<float>(config.sample_rate);
  const float bin_width = rate / static_cast<float>(n_);
  const float nyquist = rate / 2.0f;
  const float step = (std::log(nyquist) - kLn85) / static_cast<float>(bands);
  const uint64_t usable = n_ / 2 + 1;
  band_table_.reserve(bands);
  // Band edges grow by a constant factor from 85 Hz to half the sample rate. At 16 kHz with 16
  // bands the factor is about 1.33; with 2048 points a bin is 7.8125 Hz, so band 0 (85 to 113 Hz)
  // covers bins 10 to 13.
  for (uint64_t b = 0; b < bands; ++b) {
    const float lo = std::exp(kLn85 + static_cast<float>(b) * step);
    const float hi = b + 1 == bands ? nyquist : std::exp(kLn85 + static_cast<float>(b + 1) * step);
    band_table_.emplace_back(to_bin(lo / bin_width, usable), std::min(usable, to_bin(hi / bin_width, usable)));
  }
  const float wanted = std::floor(config.history_seconds * rate);
  const uint64_t seconds_worth =
      wanted > 0.0f ? (wanted >= 1.8e19f ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(wanted)) : 0;
  // Must not fall below n_, or history_len_ could never reach the length compute_spectrum waits
  // for.
  history_capacity_ = std::max<uint64_t>(n_, seconds_worth);
  ring_.assign(n_, 0.0f);
  frame_.assign(n_, 0.0f);
  bins_.assign(fft_.bins(), {});
}

SpectrumResult compute_spectrum(SpectrumAnalyzer& a, std::span<const float> samples) {
  SpectrumResult r;
  r.bands.assign(a.band_table_.size(), 0.0f);
  if (samples.empty()) return r;

  const uint64_t n = a.n_;
  // Only the newest n samples of the history matter.
  const size_t skip = samples.size() > n ? samples.size() - n : 0;
  for (size_t i = skip; i < samples.size(); ++i) {
    a.ring_[a.ring_head_] = samples[i];
    a.ring_head_ = (a.ring_head_ + 1) % n;
  }
  a.history_len_ = std::min(a.history_capacity_, a.history_len_ + samples.size());

  double sum_sq = 0.0;
  // Covers the whole block, including samples too old for the ring.
  for (float s : samples) sum_sq += static_cast<double>(s) * s;
  const float rms = static_cast<float>(std::sqrt(sum_sq / static_cast<double>(samples.size())));
  r.amplitude_db = rms > 0.0f ? 20.0f * std::log10(rms) : kSilenceDb;
  if (a.history_len_ < n) return r;

  // With the ring full, ring_head_ is the oldest sample, so reading from there puts the frame in
  // time order.
  for (uint64_t i = 0; i < n; ++i) a.frame_[i] = a.ring_[(a.ring_head_ + i) % n] * a.window_[i];
  a.fft_.forward(a.frame_, a.bins_);
  const uint64_t usable = n / 2 + 1;
  const float scale = 2.0f / static_cast<float>(n);
  for (size_t b = 0; b < a.band_table_.size(); ++b) {
    const uint64_t start = a.band_table_[b].first;
    const uint64_t end = std::min(a.band_table_[b].second, usable);
    if (end <= start) continue;
    float total = 0.0f;
    for (uint64_t k = start; k < end; ++k) total += std::hypot(a.bins_[k].real(), a.bins_[k].imag()) * scale;
    const float mean = total / static_cast<float>(end - start);
    // Maps -60 dB to 0 and 0 dB to 1: a mean of 0.0316 (-30 dB) gives 0.5. The floor keeps zero
    // out of the logarithm.
    if (mean > kMagnitudeFloor)
      r.bands[b] = std::clamp((20.0f * std::log10(mean) + kDisplayRangeDb) / kDisplayRangeDb, 0.0f, 1.0f);
  }
  return r;
}

}  // namespace vantro::voice_engine::spectrum
