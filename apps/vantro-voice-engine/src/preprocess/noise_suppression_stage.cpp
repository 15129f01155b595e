/*
 * Takes audio one 1024-sample frame at a time through speech detection, an SNR estimate and, when
 * the gate is on, the suppressor. The caller owns the stage, whose estimator, gate and pending
 * samples carry over from frame to frame, so frames must come in stream order. A session ends with
 * the flush, which sends the leftover samples down the same path.
 */
#include "vantro/voice_engine/preprocess/noise_suppression_stage.hpp"

#include <cmath>
#include <cstdint>
#include <utility>

#include "kavlo/base/log.hpp"
#include "kavlo/dsp/frames.hpp"

namespace vantro::voice_engine::preprocess {

namespace {

constexpr const char* kTarget = "vantro_voice_engine::preprocess";

}  // namespace

void scrub_non_finite_samples(std::span<float> samples, std::string_view stage) {
  uint64_t count = 0;
  for (float& s : samples) {
    if (!std::isfinite(s)) {
      s = 0.0f;
      ++count;
    }
  }
  if (count > 0)
    KLOG_WARN(kTarget, "dictation pipeline scrubbed non-finite samples (upstream NaN/Inf source)",
              {{"stage", stage}, {"non_finite", count}});
}

float silero_speech_probability(models::vad::SileroVad& vad, std::span<const float> samples) {
  auto p = vad.detect_voice(samples.data(), samples.size());
  // A failed detection gives 0, which the caller cannot tell from a confident no-speech answer.
  return p ? *p : 0.0f;
}

ProcessedFrame run_frame_stage(NoiseSuppressionStage& stage, std::vector<float> frame) {
  if (frame.size() != kFrameSamples) kavlo::dsp::assertion_failed("noise-suppression frames hold 1024 samples");
  ProcessedFrame out;
  out.vad = stage.vad ? stage.vad->speech_probability(frame) : 0.0f;
  models::snr::estimate_snr_db(stage.snr, frame, out.vad);
  // The gate reads the estimate just updated above, so a switch already applies to this frame.
  stage.noise_suppression_active = models::snr::next_noise_suppression_state(stage.snr, stage.noise_suppression_active);
  if (stage.noise_suppression_active && stage.suppressor) {
    std::vector<float> cleaned(frame.size(), 0.0f);
    stage.suppressor->process(frame, cleaned, out.vad);
    scrub_non_finite_samples(cleaned, "noise_suppressor");
    out.samples = std::move(cleaned);
    out.noise_suppressed = true;
  } else {
    out.samples = std::move(frame);
  }
  out.snr_db = stage.snr.smoothed_snr_db();
  return out;
}

std::optional<ProcessedFrame> run_noise_suppression_stage(NoiseSuppressionStage& stage) {
  std::vector<float> block = std::exchange(stage.pending, {});
  if (block.empty()) return std::nullopt;
  // 300 pending samples gain 724 zeros; of 1500, the last 476 are dropped.
  block.resize(kFrameSamples, 0.0f);
  return run_frame_stage(stage, std::move(block));
}

}  // namespace vantro::voice_engine::preprocess
