// The adaptive noise-suppression stage of the dictation audio: per
// 1024-sample frame at 16 kHz, the speech probability, the SNR estimate, the
// on/off decision with its hysteresis (see next_noise_suppression_state) and,
// when on, the noise suppressor, whose output is scrubbed of non-finite
// samples.
//
//   NoiseSuppressionStage stage{.vad = std::make_unique<SileroSpeechDetector>(std::move(*vad)),
//                               .suppressor = std::move(*gtcrn)};
//   ProcessedFrame f = run_frame_stage(stage, std::move(frame));     // exactly 1024 samples
//   stage.pending = leftover;                                        // < 1024 at the end of input
//   if (auto last = run_noise_suppression_stage(stage)) ...          // zero-padded to 1024
//
// One owner, one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vantro/models/ns/gtcrn_noise_suppressor.hpp"
#include "vantro/models/snr/snr_estimator.hpp"
#include "vantro/models/vad/silero.hpp"

namespace vantro::voice_engine::preprocess {

inline constexpr size_t kFrameSamples = 1024;

// Replaces every NaN and infinite sample by 0; when any was replaced, warns
// "dictation pipeline scrubbed non-finite samples (upstream NaN/Inf source)"
// with `stage` (the producing stage, e.g. "noise_suppressor", "resampler")
// and `non_finite` (the count).
void scrub_non_finite_samples(std::span<float> samples, std::string_view stage);

// What the stage asks of a voice-activity detector.
class SpeechDetector {
 public:
  virtual ~SpeechDetector() = default;
  // Speech probability in [0, 1] of a block (a multiple of 512 samples).
  virtual float speech_probability(std::span<const float> samples) = 0;
  virtual void reset() = 0;
};

// The speech probability of a block from a single-stream Silero detector;
// a failing model call counts as 0 (the block then counts as noise).
float silero_speech_probability(models::vad::SileroVad& vad, std::span<const float> samples);

class SileroSpeechDetector final : public SpeechDetector {
 public:
  explicit SileroSpeechDetector(models::vad::SileroVad vad) : vad_(std::move(vad)) {}
  float speech_probability(std::span<const float> samples) override { return silero_speech_probability(vad_, samples); }
  void reset() override { silero_vad_reset(vad_.handle()); }

 private:
  models::vad::SileroVad vad_;
};

struct NoiseSuppressionStage {
  // Samples not yet framed (the end-of-input flush frames them).
  std::vector<float> pending;
  std::unique_ptr<SpeechDetector> vad;
  models::snr::SnrEstimator snr{2048, kFrameSamples};
  bool noise_suppression_active = false;
  std::unique_ptr<models::ns::NoiseSuppressor> suppressor;
};

struct ProcessedFrame {
  std::vector<float> samples;   // 1024
  float vad = 0.0f;             // the frame's speech probability
  float snr_db = 0.0f;          // the smoothed SNR after this frame
  bool noise_suppressed = false;
};

// The frame stage: `frame` must hold exactly 1024 samples (else the process
// stops).
ProcessedFrame run_frame_stage(NoiseSuppressionStage& stage, std::vector<float> frame);

// Takes all pending samples (leaving none), zero-padded or cut to one frame
// of 1024, through the frame stage; nothing when none are pending.
std::optional<ProcessedFrame> run_noise_suppression_stage(NoiseSuppressionStage& stage);

}  // namespace vantro::voice_engine::preprocess
