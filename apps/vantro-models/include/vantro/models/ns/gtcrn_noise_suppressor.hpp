// Noise suppression of a mono 16 kHz stream with the GTCRN network of the
// model library, run frame by frame in the short-time Fourier domain: a
// 512-sample frame advanced by 256 samples, a square-root Hann window for
// analysis and synthesis, overlap-add. The output lags the input by 512
// samples (32 ms at 16 kHz). The network keeps its streaming caches between
// hops, so consecutive calls form one stream.
//
//   auto ns = vantro::models::ns::GtcrnNoiseSuppressor::create();
//   if (!ns) return fail(ns.error());
//   (*ns)->process(frame, cleaned, vad_prob);  // any multiple of 256 samples
//
// Everything is allocated at construction: processing allocates nothing.
// One owner, one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "gtcrn_net.h"
#include "kavlo/base/error.hpp"
#include "kavlo/dsp/fft.hpp"
#include "vantro/models/embedded_models/embedded_models.hpp"

namespace vantro::models::ns {

// What the dictation path holds a suppressor through.
class NoiseSuppressor {
 public:
  virtual ~NoiseSuppressor() = default;
  // input: a multiple of 256 samples; output: at least as long (else the
  // process stops). Hop k writes output[256k, 256k + 256). The speech
  // probability of the block is a hint an implementation may ignore.
  virtual void process(std::span<const float> input, std::span<float> output, float voice_probability) = 0;
  // Back to the state of a fresh suppressor.
  virtual void reset() = 0;
};

class GtcrnNoiseSuppressor final : public NoiseSuppressor {
 public:
  using Complex = kavlo::dsp::Complex;
  static constexpr size_t kFrame = 512;
  static constexpr size_t kHop = 256;
  static constexpr size_t kBins = 257;

  // On the GTCRN image carried inside the library.
  static kavlo::Result<std::unique_ptr<GtcrnNoiseSuppressor>> create();
  // On a given GGUF image (tests, tools).
  static kavlo::Result<std::unique_ptr<GtcrnNoiseSuppressor>> create_from_image(ModelImage image);

  ~GtcrnNoiseSuppressor() override;
  GtcrnNoiseSuppressor(const GtcrnNoiseSuppressor&) = delete;
  GtcrnNoiseSuppressor& operator=(const GtcrnNoiseSuppressor&) = delete;

  // The speech probability is not used.
  void process(std::span<const float> input, std::span<float> output, float voice_probability) override;
  void reset() override;

  GtcrnNet* net = nullptr;
  int fft_size = 0;  // bins the model reports (logged only; processing uses 257)
  kavlo::dsp::RealFft fft{kFrame};
  std::vector<float> window;        // sqrt of the 512-point symmetric Hann window
  std::vector<float> input_buffer;  // the latest 512 input samples
  std::vector<Complex> spectrum;    // 257
  std::vector<Complex> out_spectrum;
  std::vector<float> ifft_buffer;   // 512
  std::vector<float> ola_buffer;    // 512
  // Working memory of one hop.
  std::vector<float> windowed, real_in, imag_in, real_out, imag_out;

 private:
  GtcrnNoiseSuppressor() = default;
};

// One hop: input and output exactly 256 samples each (else the process stops).
void gtcrn_noise_suppressor_process(GtcrnNoiseSuppressor& s, std::span<const float> input, std::span<float> output);

}  // namespace vantro::models::ns
