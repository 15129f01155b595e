/*
 * Estimates a signal-to-noise ratio per audio block and derives an on/off decision for noise
 * suppression from it. Each block enters a sliding frame that is windowed and transformed, and the
 * voice probability decides whether its power updates the noise spectrum, the speech spectrum or
 * neither. The ratio of the two summed spectra, in dB, is clamped and smoothed. The gate reads
 * that smoothed value and changes state only after both spectra have seen enough blocks.
 */
#include "vantro/models/snr/snr_estimator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kavlo/dsp/frames.hpp"
#include "vantro/models/aec/stft_window.hpp"

namespace vantro::models::snr {

namespace {

constexpr float kEps = 1e-8f;

// Stops at the maximum, as a wrap to 0 would make a long-running estimator look cold again.
uint32_t saturating_inc(uint32_t v) { return v == std::numeric_limits<uint32_t>::max() ? v : v + 1; }

}  // namespace

SnrEstimator::SnrEstimator(size_t fft_length, size_t block_size)
    : fft_(fft_length),
      block_size_(block_size),
      window_(aec::make_stft_window(fft_length)),
      frame_buffer_(fft_length, 0.0f),
      windowed_(fft_length, 0.0f),
      spectrum_(fft_.bins()),
      noise_psd_(fft_.bins(), 0.0f),
      speech_psd_(fft_.bins(), 0.0f) {
  if (block_size > fft_length) kavlo::dsp::assertion_failed("block_size exceeds fft_length");
}

void estimate_snr_db(SnrEstimator& e, std::span<const float> block, float voice_probability) {
  if (block.size() != e.block_size_) kavlo::dsp::assertion_failed("block length differs from block_size");
  const size_t n = e.frame_buffer_.size();
  kavlo::dsp::shift_in(e.frame_buffer_, block);
  for (size_t i = 0; i < n; ++i) e.windowed_[i] = e.frame_buffer_[i] * e.window_[i];
  e.fft_.forward(e.windowed_, e.spectrum_);

  const float a = e.alpha_;
  std::vector<float>* target = nullptr;
  // Both comparisons are strict and false for NaN, so such a block changes no spectrum, yet the
  // ratio and its smoothing below still run.
  if (voice_probability < 0.4f) {
    target = &e.noise_psd_;
    e.noise_frames_ = saturating_inc(e.noise_frames_);
  } else if (voice_probability > 0.6f) {
    target = &e.speech_psd_;
    e.speech_frames_ = saturating_inc(e.speech_frames_);
  }
  if (target) {
    for (size_t k = 0; k < e.spectrum_.size(); ++k) {
      const float re = e.spectrum_[k].real(), im = e.spectrum_[k].imag();
      (*target)[k] = a * (*target)[k] + (1.0f - a) * (re * re + im * im);
    }
  }

  // fmax ignores a NaN operand, so a NaN bin counts as eps.
  float noise_sum = 0.0f, speech_sum = 0.0f;
  for (size_t k = 0; k < e.noise_psd_.size(); ++k) {
    noise_sum += std::fmax(e.noise_psd_[k], kEps);
    // An untouched bin gives max(0 - eps, eps) = eps, the same as an untouched noise bin, so a new
    // estimator starts at 0 dB.
    speech_sum += std::fmax(e.speech_psd_[k] - kEps, kEps);
  }
  float value = 0.0f;
  // The inner floor keeps log10 finite: a ratio of 1e-8 gives -80 dB, which the clamp then raises
  // to -40.
  if (noise_sum > kEps) value = 10.0f * std::log10(std::fmax(speech_sum / noise_sum, kEps));
  if (value < -40.0f) value = -40.0f;
  if (value > 40.0f) value = 40.0f;
  e.last_snr_db_ = value;
  e.smoothed_snr_db_ = a * e.smoothed_snr_db_ + (1.0f - a) * value;
}

bool noise_suppression_warmed_up(const SnrEstimator& e) {
  return e.noise_frames() >= kNoiseGateWarmUpFrames && e.speech_frames() >= kNoiseGateWarmUpFrames;
}

// The limit depends on the current state, so the caller must pass back the previous result. Before
// warm-up that state is returned unchanged.
bool next_noise_suppression_state(const SnrEstimator& e, bool active) {
  if (!noise_suppression_warmed_up(e)) return active;
  const float snr = e.smoothed_snr_db();
  return active ? snr <= kNoiseGateStayOnUpToDb : snr < kNoiseGateOnBelowDb;
}

}  // namespace vantro::models::snr
