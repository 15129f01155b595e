#include "vantro/models/aec/nkf_echo_canceller.hpp"

#include <cmath>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "kavlo/base/log.hpp"
#include "kavlo/base/utf8.hpp"

namespace vantro::models::aec {

namespace {

constexpr const char* kTarget = "vantro_models::aec::nkf";

// FFTW's planner is not thread-safe: plans are made and destroyed under one
// process-wide lock.
std::mutex& planner_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

kavlo::Result<std::unique_ptr<NkfEchoCanceller>> NkfEchoCanceller::create() {
  return create_from_image(embedded_nkf_gguf());
}

kavlo::Result<std::unique_ptr<NkfEchoCanceller>> NkfEchoCanceller::create_from_image(ModelImage image) {
  if (image.empty()) return kavlo::fail("empty GGUF buffer");
  NkfNet* net = nkf_net_init_from_buffer(image.data(), image.size());
  if (net == nullptr) {
    const char* e = nkf_net_last_error();
    return kavlo::failf("nkf_net_init_from_buffer failed: {}", e ? kavlo::lossy_utf8(e) : std::string("unknown error"));
  }
  std::unique_ptr<NkfEchoCanceller> c(new NkfEchoCanceller());
  c->net = net;
  c->num_bins = nkf_net_num_bins(net);
  c->num_taps = nkf_net_num_taps(net);
  c->input_dim = nkf_net_hparam3(net);
  KLOG_INFO(kTarget, fmt::format("NKF ggml net loaded (F={}, L={})", c->num_bins, c->num_taps));

  const int n = static_cast<int>(kFrameSize);
  c->fft_in = fftwf_alloc_complex(kFrameSize);
  c->fft_out = fftwf_alloc_complex(kFrameSize);
  if (!c->fft_in || !c->fft_out) return kavlo::fail("cannot allocate FFT buffers");
  {
    std::lock_guard<std::mutex> lock(planner_mutex());
    c->forward_plan = fftwf_plan_dft_1d(n, c->fft_in, c->fft_out, FFTW_FORWARD, FFTW_ESTIMATE);
    c->inverse_plan = fftwf_plan_dft_1d(n, c->fft_out, c->fft_in, FFTW_BACKWARD, FFTW_ESTIMATE);
  }
  if (!c->forward_plan || !c->inverse_plan) return kavlo::fail("cannot plan the FFTs");

  c->window.resize(kFrameSize);
  const float pi = 3.14159265f;
  for (size_t i = 0; i < kFrameSize; ++i) {
    const float s = std::sin(pi * static_cast<float>(i) / 1023.0f);
    c->window[i] = s * s;
  }
  for (auto& f : c->frames) f.assign(kFrameSize, 0.0f);
  const size_t bins = static_cast<size_t>(c->num_bins);
  for (auto& s : c->spectra) s.assign(bins, {0.0f, 0.0f});
  for (auto& t : c->taps) t.assign(bins * static_cast<size_t>(c->num_taps), {0.0f, 0.0f});
  c->x_buffer.reserve(kMaxSamples);
  c->y_buffer.reserve(kMaxSamples);
  return c;
}

NkfEchoCanceller::~NkfEchoCanceller() {
  {
    std::lock_guard<std::mutex> lock(planner_mutex());
    if (forward_plan) fftwf_destroy_plan(forward_plan);
    if (inverse_plan) fftwf_destroy_plan(inverse_plan);
  }
  if (fft_in) fftwf_free(fft_in);
  if (fft_out) fftwf_free(fft_out);
  nkf_net_free(net);
}

}  // namespace vantro::models::aec
