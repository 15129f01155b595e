#include "vantro/models/aec/nkf_echo_canceller.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "kavlo/base/log.hpp"
#include "kavlo/base/utf8.hpp"
#include "kavlo/dsp/frames.hpp"

namespace vantro::models::aec {

namespace {

using kavlo::dsp::assertion_failed;
using kavlo::dsp::shift_in;
using kavlo::dsp::zero;

constexpr const char* kTarget = "vantro_models::aec::nkf";

// Plain complex product (std::complex's operator* goes through a slow
// library call to get infinities right, which this filter does not need).
inline kavlo::dsp::Complex mul(kavlo::dsp::Complex a, kavlo::dsp::Complex b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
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
    return kavlo::failf("nkf_net_init_from_buffer failed: {}",
                        e && *e ? kavlo::lossy_utf8(e) : std::string("unknown error"));
  }
  std::unique_ptr<NkfEchoCanceller> c(new NkfEchoCanceller());
  c->net = net;
  KLOG_INFO(kTarget, fmt::format("NKF ggml net loaded (F={}, L={})", nkf_net_num_bins(net), nkf_net_num_taps(net)));

  const size_t n = c->n_fft, f = c->num_bins, l = c->num_taps;
  c->window.resize(n);
  const float pi = 3.14159265f;
  for (size_t i = 0; i < n; ++i) {
    const float s = std::sin(pi * static_cast<float>(i) / static_cast<float>(n - 1));
    c->window[i] = s * s;
  }
  c->x_frame.assign(n, 0.0f);
  c->y_frame.assign(n, 0.0f);
  c->x_spec.assign(f, {});
  c->y_spec.assign(f, {});
  c->x_history.assign(f * l, {});
  c->h_prior.assign(f * l, {});
  c->h_posterior.assign(f * l, {});
  c->synth_frame.assign(n, 0.0f);
  c->ola_buffer.assign(n, 0.0f);
  c->x_buffer.reserve(c->max_samples);
  c->y_buffer.reserve(c->max_samples);
  c->windowed.assign(n, 0.0f);
  c->error_prior.assign(f, {});
  c->error_out.assign(f, {});
  c->dh.assign(f * l, {});
  c->features_re.assign(f * (2 * l + 1), 0.0f);
  c->features_im.assign(f * (2 * l + 1), 0.0f);
  c->gains_re.assign(f * l, 0.0f);
  c->gains_im.assign(f * l, 0.0f);
  return c;
}

NkfEchoCanceller::~NkfEchoCanceller() { nkf_net_free(net); }

namespace {

// One hop. Without `synthesise` the hop stops once the filter has moved on:
// the error spectrum, its resynthesis and the overlap-add buffer are left as
// they were, which only a hop whose output can no longer reach any caller
// may do (see the replay below).
void process_hop(NkfEchoCanceller& c, std::span<const float> x, std::span<const float> y, std::span<float> output,
                 bool synthesise) {
  using Complex = NkfEchoCanceller::Complex;
  const size_t n = c.n_fft, f_bins = c.num_bins, taps = c.num_taps;

  shift_in(c.x_frame, x);
  shift_in(c.y_frame, y);
  for (size_t i = 0; i < n; ++i) c.windowed[i] = c.x_frame[i] * c.window[i];
  c.fft.forward(c.windowed, c.x_spec);
  for (size_t i = 0; i < n; ++i) c.windowed[i] = c.y_frame[i] * c.window[i];
  c.fft.forward(c.windowed, c.y_spec);

  for (size_t f = 0; f < f_bins; ++f) {
    Complex* hist = &c.x_history[f * taps];
    Complex* prior = &c.h_prior[f * taps];
    const Complex* post = &c.h_posterior[f * taps];
    Complex* dh = &c.dh[f * taps];
    for (size_t l = 0; l + 1 < taps; ++l) hist[l] = hist[l + 1];
    hist[taps - 1] = c.x_spec[f];
    Complex echo_prior{};
    for (size_t l = 0; l < taps; ++l) {
      // The new prior from the register, not read back from where it was
      // just stored (a stall per tap: the store goes out in halves).
      const Complex p = post[l];
      dh[l] = p - prior[l];
      prior[l] = p;
      echo_prior += mul(hist[l], p);
    }
    const Complex e = c.y_spec[f] - echo_prior;
    c.error_prior[f] = e;
    // Value j of bin f at j * f_bins + f, the layout the network reads.
    float* fr = &c.features_re[f];
    float* fi = &c.features_im[f];
    for (size_t l = 0; l < taps; ++l) {
      fr[l * f_bins] = hist[l].real();
      fi[l * f_bins] = hist[l].imag();
      fr[(taps + 1 + l) * f_bins] = dh[l].real();
      fi[(taps + 1 + l) * f_bins] = dh[l].imag();
    }
    fr[taps * f_bins] = e.real();
    fi[taps * f_bins] = e.imag();
  }

  // A call that writes nothing leaves zero gains: the filter then holds.
  zero(c.gains_re);
  zero(c.gains_im);
  nkf_net_forward_planes(c.net, c.features_re.data(), c.features_im.data(), c.gains_re.data(), c.gains_im.data());

  if (!synthesise) {
    for (size_t f = 0; f < f_bins; ++f) {
      const Complex* prior = &c.h_prior[f * taps];
      Complex* post = &c.h_posterior[f * taps];
      const Complex e = c.error_prior[f];
      for (size_t l = 0; l < taps; ++l) {
        const Complex kg(c.gains_re[f * taps + l], c.gains_im[f * taps + l]);
        post[l] = prior[l] + mul(kg, e);
      }
    }
    return;
  }

  for (size_t f = 0; f < f_bins; ++f) {
    const Complex* hist = &c.x_history[f * taps];
    const Complex* prior = &c.h_prior[f * taps];
    Complex* post = &c.h_posterior[f * taps];
    const Complex e = c.error_prior[f];
    Complex echo{};
    for (size_t l = 0; l < taps; ++l) {
      const Complex kg(c.gains_re[f * taps + l], c.gains_im[f * taps + l]);
      post[l] = prior[l] + mul(kg, e);
      echo += mul(hist[l], post[l]);
    }
    c.error_out[f] = c.y_spec[f] - echo;
  }
  c.error_out[0].imag(0.0f);
  c.error_out[f_bins - 1].imag(0.0f);

  c.fft.inverse(c.error_out, c.synth_frame);
  const float scale = 1.0f / static_cast<float>(n);
  for (size_t i = 0; i < n; ++i) c.synth_frame[i] = c.synth_frame[i] * scale * c.window[i];

  const size_t hop = c.hop_size;
  if (!output.empty()) std::copy(c.ola_buffer.begin(), c.ola_buffer.begin() + static_cast<ptrdiff_t>(hop), output.begin());
  std::memmove(c.ola_buffer.data(), c.ola_buffer.data() + hop, (n - hop) * sizeof(float));
  std::fill(c.ola_buffer.end() - static_cast<ptrdiff_t>(hop), c.ola_buffer.end(), 0.0f);
  for (size_t i = 0; i < n; ++i) c.ola_buffer[i] += c.synth_frame[i];
}

void check_hop(const NkfEchoCanceller& c, std::span<const float> x, std::span<const float> y, std::span<float> output) {
  if (x.size() != c.hop_size || y.size() != c.hop_size) assertion_failed("hop blocks must hold hop_size samples");
  if (!output.empty() && output.size() != c.hop_size) assertion_failed("output block must hold hop_size samples");
}

}  // namespace

void nkf_process_hop(NkfEchoCanceller& c, std::span<const float> x, std::span<const float> y,
                     std::span<float> output) {
  check_hop(c, x, y, output);
  process_hop(c, x, y, output, true);
}

void nkf_echo_canceller_process(NkfEchoCanceller& c, std::span<const float> reference,
                                std::span<const float> microphone, std::span<float> output) {
  if (c.x_buffer.size() >= c.max_samples) {
    if (c.x_buffer.size() != c.max_samples) assertion_failed("self.x_buffer.len() == self.max_samples");
    KLOG_DEBUG(kTarget, "Resetting NKF state");
    zero(c.x_history);
    zero(c.x_frame);
    zero(c.y_frame);
    zero(c.x_spec);
    zero(c.y_spec);
    zero(c.h_prior);
    zero(c.h_posterior);
    zero(c.synth_frame);
    zero(c.ola_buffer);
    nkf_net_reset(c.net);
    const size_t start = c.x_buffer.size() - c.keep_samples;
    const size_t tail = std::min(c.x_buffer.size(), c.y_buffer.size()) - std::min(start, c.y_buffer.size());
    const size_t chunk = c.replay_chunk;
    const size_t hops = tail / chunk;
    // A hop's resynthesis reaches the outputs of the next n_fft / hop_size
    // hops only; those of the earlier replayed hops are never returned, and
    // the last ones rebuild the overlap-add buffer exactly as a full replay
    // leaves it (each of its values is a sum over those hops alone).
    const size_t reaching = (c.n_fft + c.hop_size - 1) / c.hop_size;
    for (size_t k = 0; k < hops; ++k) {
      const size_t at = start + k * chunk;
      const auto x = std::span<const float>(c.x_buffer).subspan(at, chunk);
      const auto y = std::span<const float>(c.y_buffer).subspan(at, chunk);
      check_hop(c, x, y, {});
      process_hop(c, x, y, {}, k + reaching >= hops);
    }
    c.x_buffer.clear();
    c.y_buffer.clear();
  }
  nkf_process_hop(c, reference, microphone, output);
  c.x_buffer.insert(c.x_buffer.end(), reference.begin(), reference.end());
  c.y_buffer.insert(c.y_buffer.end(), microphone.begin(), microphone.end());
}

}  // namespace vantro::models::aec
