#include "vantro/models/ns/gtcrn_noise_suppressor.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "kavlo/base/log.hpp"
#include "kavlo/base/utf8.hpp"
#include "kavlo/dsp/frames.hpp"
#include "vantro/models/aec/stft_window.hpp"

namespace vantro::models::ns {

namespace {

constexpr const char* kTarget = "vantro_models::ns::gtcrn";

using kavlo::dsp::assertion_failed;
using kavlo::dsp::zero;

}  // namespace

kavlo::Result<std::unique_ptr<GtcrnNoiseSuppressor>> GtcrnNoiseSuppressor::create() {
  return create_from_image(embedded_gtcrn_gguf());
}

kavlo::Result<std::unique_ptr<GtcrnNoiseSuppressor>> GtcrnNoiseSuppressor::create_from_image(ModelImage image) {
  if (image.empty()) return kavlo::fail("empty GGUF buffer");
  GtcrnNet* net = gtcrn_net_init_from_buffer(image.data(), image.size());
  if (net == nullptr) {
    const char* e = gtcrn_net_last_error();
    return kavlo::failf("gtcrn_net_init_from_buffer failed: {}",
                        e && *e ? kavlo::lossy_utf8(e) : std::string("unknown error"));
  }
  std::unique_ptr<GtcrnNoiseSuppressor> s(new GtcrnNoiseSuppressor());
  s->net = net;
  s->fft_size = gtcrn_net_num_bins(net);
  KLOG_INFO(kTarget, fmt::format("GTCRN ggml net loaded (fft_size={})", s->fft_size));
  s->window = aec::make_stft_window(kFrame);
  for (float& w : s->window) w = std::sqrt(w);
  s->input_buffer.assign(kFrame, 0.0f);
  s->spectrum.assign(kBins, {});
  s->out_spectrum.assign(kBins, {});
  s->ifft_buffer.assign(kFrame, 0.0f);
  s->ola_buffer.assign(kFrame, 0.0f);
  s->windowed.assign(kFrame, 0.0f);
  for (auto* v : {&s->real_in, &s->imag_in, &s->real_out, &s->imag_out}) v->assign(kBins, 0.0f);
  return s;
}

GtcrnNoiseSuppressor::~GtcrnNoiseSuppressor() { gtcrn_net_free(net); }

void gtcrn_noise_suppressor_process(GtcrnNoiseSuppressor& s, std::span<const float> input, std::span<float> output) {
  constexpr size_t n = GtcrnNoiseSuppressor::kFrame, hop = GtcrnNoiseSuppressor::kHop,
                   bins = GtcrnNoiseSuppressor::kBins;
  if (input.size() != hop || output.size() != hop) assertion_failed("GTCRN hop blocks must hold 256 samples");
  kavlo::dsp::shift_in(s.input_buffer, input);
  for (size_t i = 0; i < n; ++i) s.windowed[i] = s.input_buffer[i] * s.window[i];
  s.fft.forward(s.windowed, s.spectrum);
  for (size_t i = 0; i < bins; ++i) {
    s.real_in[i] = s.spectrum[i].real();
    s.imag_in[i] = s.spectrum[i].imag();
  }
  // A call that writes nothing yields a silent frame.
  zero(s.real_out);
  zero(s.imag_out);
  gtcrn_net_forward(s.net, s.real_in.data(), s.imag_in.data(), s.real_out.data(), s.imag_out.data());
  for (size_t i = 0; i < bins; ++i) s.out_spectrum[i] = {s.real_out[i], s.imag_out[i]};
  s.out_spectrum[0].imag(0.0f);
  s.out_spectrum[bins - 1].imag(0.0f);
  s.fft.inverse(s.out_spectrum, s.ifft_buffer);
  const float scale = 1.0f / static_cast<float>(n);
  for (size_t i = 0; i < n; ++i) s.ifft_buffer[i] = s.ifft_buffer[i] * scale * s.window[i];
  std::copy(s.ola_buffer.begin(), s.ola_buffer.begin() + hop, output.begin());
  std::memmove(s.ola_buffer.data(), s.ola_buffer.data() + hop, (n - hop) * sizeof(float));
  std::fill(s.ola_buffer.begin() + hop, s.ola_buffer.end(), 0.0f);
  for (size_t i = 0; i < n; ++i) s.ola_buffer[i] += s.ifft_buffer[i];
}

void GtcrnNoiseSuppressor::process(std::span<const float> input, std::span<float> output, float) {
  if (input.size() % kHop != 0) assertion_failed("input length must be a multiple of 256");
  if (output.size() < input.size()) assertion_failed("output shorter than input");
  for (size_t k = 0; k * kHop < input.size(); ++k)
    gtcrn_noise_suppressor_process(*this, input.subspan(k * kHop, kHop), output.subspan(k * kHop, kHop));
}

void GtcrnNoiseSuppressor::reset() {
  zero(input_buffer);
  zero(spectrum);
  zero(ifft_buffer);
  zero(out_spectrum);
  zero(ola_buffer);
  gtcrn_net_reset(net);
}

}  // namespace vantro::models::ns
