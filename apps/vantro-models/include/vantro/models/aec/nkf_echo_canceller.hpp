// NkfEchoCanceller: the owner of one NKF Kalman-gain network of the model
// library and of everything the echo canceller's per-frame processing needs
// (transforms, window, working frames, spectra, per-tap filter state and the
// input history of both signals), all allocated at construction so that
// processing a frame allocates nothing.
//
// This holds the construction only; the processing (framing, the filter and
// its Kalman update, the echo estimate, resets with history replay) belongs
// to the audio processing stage, which works on the members below.
//
//   auto aec = vantro::models::aec::NkfEchoCanceller::create();
//   if (!aec) { /* run without echo cancellation */ }
#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <vector>

#include <fftw3.h>

#include "kavlo/base/error.hpp"
#include "nkf_net.h"
#include "vantro/models/embedded_models/embedded_models.hpp"

namespace vantro::models::aec {

class NkfEchoCanceller {
 public:
  static constexpr size_t kFrameSize = 1024;
  static constexpr size_t kHop = 256;
  static constexpr size_t kMaxSamples = 16384;
  static constexpr size_t kReplaySamples = 8192;
  static constexpr size_t kReplayChunk = 256;

  // Builds a canceller on the NKF image carried inside the library.
  static kavlo::Result<std::unique_ptr<NkfEchoCanceller>> create();
  // The same on a given GGUF image (tests, tools).
  static kavlo::Result<std::unique_ptr<NkfEchoCanceller>> create_from_image(ModelImage image);

  ~NkfEchoCanceller();
  NkfEchoCanceller(const NkfEchoCanceller&) = delete;
  NkfEchoCanceller& operator=(const NkfEchoCanceller&) = delete;

  NkfNet* net = nullptr;
  int num_bins = 0;   // F: bins of the 1024-point transform (513)
  int num_taps = 0;   // L: filter taps per bin (4)
  int input_dim = 0;  // 2 L + 1, the net's feature width per bin

  size_t frame_size = kFrameSize;
  size_t hop = kHop;
  size_t max_samples = kMaxSamples;
  size_t replay_samples = kReplaySamples;
  size_t replay_chunk = kReplayChunk;

  // Complex transforms of length frame_size over their own scratch buffers.
  fftwf_complex* fft_in = nullptr;
  fftwf_complex* fft_out = nullptr;
  fftwf_plan forward_plan = nullptr;
  fftwf_plan inverse_plan = nullptr;

  // Analysis and synthesis window: w[n] = sin(pi n / 1023)^2.
  std::vector<float> window;
  // Time-domain working frames (frame_size each).
  std::vector<float> frames[4];
  // Working spectra (num_bins each).
  std::vector<std::complex<float>> spectra[2];
  // Per-bin, per-tap working state of the filter (num_bins * num_taps each).
  std::vector<std::complex<float>> taps[3];
  // Recent input of the far-end (x_buffer) and microphone (y_buffer) signals;
  // empty, with room for max_samples each.
  std::vector<float> x_buffer;
  std::vector<float> y_buffer;

 private:
  NkfEchoCanceller() = default;
};

}  // namespace vantro::models::aec
