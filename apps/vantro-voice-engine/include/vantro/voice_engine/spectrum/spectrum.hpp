// The level meter of the front end: a few log-spaced band values between 0
// and 1 (from 85 Hz to the Nyquist frequency) over the newest N samples,
// and the amplitude of each block in dB.
//
//   SpectrumAnalyzer meter(SpectrumConfig{2048, 16, 16000, 0.256f});
//   SpectrumResult r = compute_spectrum(meter, block);  // any block length
//
// Bands stay 0 until N samples have arrived. No smoothing, no peak hold.
// One owner, one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "kavlo/dsp/fft.hpp"

namespace vantro::voice_engine::spectrum {

struct SpectrumConfig {
  uint64_t fft_size = 2048;
  uint64_t num_bands = 16;
  uint32_t sample_rate = 16000;
  float history_seconds = 0.256f;
};

struct SpectrumResult {
  std::vector<float> bands;  // num_bands values in [0, 1]
  float amplitude_db = -100.0f;
};

inline constexpr float kSilenceDb = -100.0f;

class SpectrumAnalyzer {
 public:
  // N: the smallest power of two >= fft_size, at most 2048 (1 for fft_size
  // <= 1); bands: num_bands limited to 1 .. 32. Never fails.
  explicit SpectrumAnalyzer(const SpectrumConfig& config);

  uint64_t fft_size() const { return n_; }
  uint64_t num_bands() const { return band_table_.size(); }
  // Per band the transform bins [first, second).
  const std::vector<std::pair<uint64_t, uint64_t>>& band_table() const { return band_table_; }
  const std::vector<float>& window() const { return window_; }
  // max(N, history_seconds * sample_rate): how much recent input the meter
  // looks back on. Only the newest N samples are ever read, so only those
  // are kept.
  uint64_t history_capacity() const { return history_capacity_; }
  uint64_t history_len() const { return history_len_; }

 private:
  friend SpectrumResult compute_spectrum(SpectrumAnalyzer& analyzer, std::span<const float> samples);

  uint64_t n_;
  kavlo::dsp::RealFft fft_;
  std::vector<std::pair<uint64_t, uint64_t>> band_table_;
  std::vector<float> window_;
  uint64_t history_capacity_;
  // The newest min(N, received) samples as a ring of N.
  std::vector<float> ring_;
  uint64_t ring_head_ = 0;  // index of the oldest sample once full
  uint64_t history_len_ = 0;
  std::vector<float> frame_;
  std::vector<kavlo::dsp::Complex> bins_;
};

// Band values of the newest N samples (after appending `samples`) and the
// amplitude of `samples` alone: 20 log10(rms), -100 for silence. An empty
// block gives zeros and -100 and leaves the history as it was.
SpectrumResult compute_spectrum(SpectrumAnalyzer& analyzer, std::span<const float> samples);

}  // namespace vantro::voice_engine::spectrum
