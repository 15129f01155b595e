// dictation_road: the frames a dictation session hands its recognition
// route for a recording, so that the recognisers can be trained and tested
// on what they really get. It runs the session's chain: the dictation
// converter to 16 kHz (1024 input frames a call, its tail at the end), 1024-
// sample frames through the frame stage (Silero speech probability, SNR,
// the trained noise suppressor with its on/off hysteresis), and the last
// partial frame zero-padded through the same stage.
//
//   dictation_road < records > frames
//
// Input, repeated until the end: u32 sample count, u32 sample rate, then
// that many float32 samples (one channel). Output per record: u32 frame
// count, then per frame the speech probability (f32), 1.0 or 0.0 for the
// suppressor being on (f32) and the 1024 samples (f32). The on-device
// one-shot route keeps the frames of probability 0.5 or more; the streaming
// route's segmenter sees all of them. Each record starts a fresh chain.
// A training and test tool: it is not part of the shipped addon.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <vector>

#include "vantro/models/ns/gtcrn_noise_suppressor.hpp"
#include "vantro/models/vad/silero.hpp"
#include "vantro/voice_engine/preprocess/noise_suppression_stage.hpp"
#include "vantro/voice_engine/sync/sinc_resampler.hpp"

namespace pp = vantro::voice_engine::preprocess;
namespace vsync = vantro::voice_engine::sync;

namespace {

bool read_all(void* p, size_t n) { return std::fread(p, 1, n, stdin) == n; }

void write_frame(const pp::ProcessedFrame& f) {
  const float head[2] = {f.vad, f.noise_suppressed ? 1.0f : 0.0f};
  std::fwrite(head, sizeof(float), 2, stdout);
  std::fwrite(f.samples.data(), sizeof(float), f.samples.size(), stdout);
}

int run_record(pp::NoiseSuppressionStage& stage, const std::vector<float>& input, uint32_t rate) {
  auto conv = vsync::SincFixedInResampler::create(vsync::dictation_converter_config(rate));
  if (!conv) {
    std::fprintf(stderr, "dictation_road: %s\n", conv.error().display().c_str());
    return 1;
  }
  auto& r = **conv;
  std::vector<float> out;
  size_t at = 0;
  for (; at + r.input_frames() <= input.size(); at += r.input_frames()) {
    auto st = r.process_append(std::span<const float>(input.data() + at, r.input_frames()), out);
    if (!st) {
      std::fprintf(stderr, "dictation_road: %s\n", st.error().display().c_str());
      return 1;
    }
  }
  auto st = r.finish_append(std::span<const float>(input.data() + at, input.size() - at), out);
  if (!st) {
    std::fprintf(stderr, "dictation_road: %s\n", st.error().display().c_str());
    return 1;
  }
  pp::scrub_non_finite_samples(out, "resampler");
  std::vector<pp::ProcessedFrame> frames;
  size_t used = 0;
  for (; used + pp::kFrameSamples <= out.size(); used += pp::kFrameSamples)
    frames.push_back(pp::run_frame_stage(
        stage, std::vector<float>(out.begin() + static_cast<std::ptrdiff_t>(used),
                                  out.begin() + static_cast<std::ptrdiff_t>(used + pp::kFrameSamples))));
  stage.pending.assign(out.begin() + static_cast<std::ptrdiff_t>(used), out.end());
  if (auto last = pp::run_noise_suppression_stage(stage)) frames.push_back(std::move(*last));
  const uint32_t n = static_cast<uint32_t>(frames.size());
  std::fwrite(&n, sizeof n, 1, stdout);
  for (const auto& f : frames) write_frame(f);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main() {
  auto vad = vantro::models::vad::SileroVad::create(1);
  if (!vad) {
    std::fprintf(stderr, "dictation_road: %s\n", vad.error().display().c_str());
    return 1;
  }
  auto ns = vantro::models::ns::GtcrnNoiseSuppressor::create();
  if (!ns) {
    std::fprintf(stderr, "dictation_road: %s\n", ns.error().display().c_str());
    return 1;
  }
  pp::NoiseSuppressionStage stage;
  stage.vad = std::make_unique<pp::SileroSpeechDetector>(std::move(*vad));
  stage.suppressor = std::move(*ns);
  for (;;) {
    uint32_t head[2];
    if (!read_all(head, sizeof head)) return 0;
    if (head[0] > (1u << 28) || head[1] == 0) {
      std::fprintf(stderr, "dictation_road: bad record header (%u samples at %u Hz)\n", head[0], head[1]);
      return 1;
    }
    std::vector<float> x(head[0]);
    if (!read_all(x.data(), x.size() * sizeof(float))) {
      std::fprintf(stderr, "dictation_road: short record\n");
      return 1;
    }
    // A fresh chain, as a new dictation session builds one.
    stage.vad->reset();
    stage.snr = vantro::models::snr::SnrEstimator{2048, pp::kFrameSamples};
    stage.noise_suppression_active = false;
    stage.suppressor->reset();
    stage.pending.clear();
    if (run_record(stage, x, head[1]) != 0) return 1;
  }
}
