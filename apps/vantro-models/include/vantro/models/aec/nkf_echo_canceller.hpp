// NkfEchoCanceller: echo cancellation by a neural Kalman filter in the
// short-time Fourier domain. In every bin of a 1024-point STFT (hop 256)
// the echo path is a 4-tap complex filter over the last four far-end
// spectra; the NKF gain network of the model library predicts the filter's
// Kalman gain for every frame. The microphone minus the echo estimate is
// resynthesised by overlap-add, so the output lags the input by 1024
// samples (64 ms at 16 kHz). Every 64 hops the filter is reset and
// re-trained on the last 8192 samples of both signals.
//
//   auto aec = vantro::models::aec::NkfEchoCanceller::create();
//   if (!aec) return fail(aec.error());
//   nkf_echo_canceller_process(**aec, far_end_hop, mic_hop, out_hop);  // 256 samples each
//
// Everything is allocated at construction: processing allocates nothing.
// One owner, one thread at a time. The members are the filter's state,
// readable for diagnostics and tests; only the functions below change them.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "kavlo/base/error.hpp"
#include "kavlo/dsp/fft.hpp"
#include "nkf_net.h"
#include "vantro/models/embedded_models/embedded_models.hpp"

namespace vantro::models::aec {

class NkfEchoCanceller {
 public:
  using Complex = kavlo::dsp::Complex;

  // Builds a canceller on the NKF image carried inside the library.
  static kavlo::Result<std::unique_ptr<NkfEchoCanceller>> create();
  // The same on a given GGUF image (tests, tools).
  static kavlo::Result<std::unique_ptr<NkfEchoCanceller>> create_from_image(ModelImage image);

  ~NkfEchoCanceller();
  NkfEchoCanceller(const NkfEchoCanceller&) = delete;
  NkfEchoCanceller& operator=(const NkfEchoCanceller&) = delete;

  // Fixed geometry (the model's own F and L are only logged).
  size_t n_fft = 1024;
  size_t hop_size = 256;
  size_t num_bins = 513;  // F
  size_t num_taps = 4;    // L
  size_t max_samples = 16384;
  size_t keep_samples = 8192;
  size_t replay_chunk = 256;

  NkfNet* net = nullptr;
  kavlo::dsp::RealFft fft{1024};

  // Analysis and synthesis window: w[n] = sin(pi n / 1023)^2.
  std::vector<float> window;
  std::vector<float> x_frame, y_frame;       // the latest n_fft far-end / microphone samples
  std::vector<Complex> x_spec, y_spec;       // spectra of the windowed frames (num_bins)
  std::vector<Complex> x_history;            // F x L, column 0 the oldest far-end spectrum
  std::vector<Complex> h_prior, h_posterior; // F x L filter weights
  std::vector<float> synth_frame;            // windowed inverse transform of the current hop
  std::vector<float> ola_buffer;             // overlap-add accumulator (n_fft)
  // Far-end and microphone samples since the last reset (room for max_samples).
  std::vector<float> x_buffer, y_buffer;

  // Working memory of one hop.
  std::vector<float> windowed;               // n_fft
  std::vector<Complex> error_prior;          // e, num_bins
  std::vector<Complex> error_out;            // E, num_bins
  std::vector<Complex> dh;                   // F x L
  std::vector<float> features_re, features_im;  // (2L + 1) x F, value by value
  std::vector<float> gains_re, gains_im;        // F x L

 private:
  NkfEchoCanceller() = default;
};

// One hop of the filter: reference and microphone hold exactly hop_size
// samples; output, when not empty, exactly hop_size samples (it receives
// the microphone of four hops ago minus its echo). Any other length stops
// the process. An empty output changes the state exactly as a given one.
void nkf_process_hop(NkfEchoCanceller& c, std::span<const float> reference, std::span<const float> microphone,
                     std::span<float> output);

// One 256-sample block of the stream: resets and replays when due, runs the
// hop, then records both inputs for the next replay.
void nkf_echo_canceller_process(NkfEchoCanceller& c, std::span<const float> reference,
                                std::span<const float> microphone, std::span<float> output);

}  // namespace vantro::models::aec
