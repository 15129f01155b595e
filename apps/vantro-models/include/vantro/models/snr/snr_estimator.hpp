// SnrEstimator: the running signal-to-noise ratio of a mono 16 kHz stream in
// dB. Each block's Hann-windowed power spectrum is folded into a running
// noise spectrum (blocks the caller's voice-activity detector calls
// non-speech, probability < 0.4) or a running speech spectrum (> 0.6); the
// ratio of the two sums gives the block's value, clamped to +-40 dB, and an
// exponentially smoothed value.
//
//   SnrEstimator snr(2048, 1024);            // frame length, block length
//   estimate_snr_db(snr, block, vad_prob);   // block: exactly 1024 samples
//   if (snr.smoothed_snr_db() < 15.0f) ...
//
// One owner, one thread at a time. The frame, spectrum and scratch buffers
// are allocated at construction; an update allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kavlo/dsp/fft.hpp"

namespace vantro::models::snr {

class SnrEstimator {
 public:
  // block_size <= fft_length (else the process stops).
  SnrEstimator(size_t fft_length, size_t block_size);

  size_t fft_length() const { return fft_.size(); }
  size_t block_size() const { return block_size_; }
  // The latest block's value and the smoothed value, in dB (0 at start).
  float last_snr_db() const { return last_snr_db_; }
  float smoothed_snr_db() const { return smoothed_snr_db_; }
  // Noise and speech updates so far (saturating).
  uint32_t noise_frames() const { return noise_frames_; }
  uint32_t speech_frames() const { return speech_frames_; }
  const std::vector<float>& noise_psd() const { return noise_psd_; }
  const std::vector<float>& speech_psd() const { return speech_psd_; }

 private:
  friend void estimate_snr_db(SnrEstimator& estimator, std::span<const float> block, float voice_probability);

  kavlo::dsp::RealFft fft_;
  size_t block_size_;
  float alpha_ = 0.9f;
  std::vector<float> window_;
  std::vector<float> frame_buffer_;
  std::vector<float> windowed_;
  std::vector<kavlo::dsp::Complex> spectrum_;
  std::vector<float> noise_psd_;
  std::vector<float> speech_psd_;
  uint32_t noise_frames_ = 0;
  uint32_t speech_frames_ = 0;
  float last_snr_db_ = 0.0f;
  float smoothed_snr_db_ = 0.0f;
};

// Folds one block (exactly block_size() samples, else the process stops)
// with the caller's speech probability for it into the estimate.
void estimate_snr_db(SnrEstimator& estimator, std::span<const float> block, float voice_probability);

// The on/off rule of adaptive noise suppression, shared by the dictation
// frame stage and both chains of the recording preprocessor: nothing changes
// until the estimator has seen at least 8 noise and 8 speech blocks; then
// suppression switches on when the smoothed SNR is below 15 dB and, once on,
// stays on while it is at most 25 dB. A NaN SNR meets neither test (it turns
// suppression off, and does not turn it on).
inline constexpr uint32_t kNoiseGateWarmUpFrames = 8;
inline constexpr float kNoiseGateOnBelowDb = 15.0f;
inline constexpr float kNoiseGateStayOnUpToDb = 25.0f;

bool noise_suppression_warmed_up(const SnrEstimator& estimator);
// The new state of the gate given its current state and the estimator as
// updated with the current block.
bool next_noise_suppression_state(const SnrEstimator& estimator, bool active);

}  // namespace vantro::models::snr
