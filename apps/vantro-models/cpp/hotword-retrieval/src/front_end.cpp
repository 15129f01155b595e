// The audio front end of the retrieval model: Kaldi-compatible log-mel
// filter bank, low-frame-rate stacking, CMVN and the sinusoidal positions.
#include <algorithm>
#include <cmath>

#include "hr_internal.h"
#include "kavlo/dsp/fft.hpp"

namespace hr {

namespace {

// Natural-log mel scale: 0 Hz gives 0 and 700 Hz gives 1127 * ln 2, about 781. The filter edges
// and the bin frequencies in mel_bank both go through it, so the two stay comparable.
float mel_of(float f) { return 1127.0f * std::log(1.0f + f / 700.0f); }

// Smallest power of two not below n: 400 gives 512, 512 stays 512, and 1 or less gives 1.
int next_pow2(int n) {
  int p = 1;
  while (p < n) p <<= 1;
  return p;
}

// Symmetric window, 0.08 at both ends. A single sample gets weight 1, since n - 1 would otherwise
// divide by zero.
std::vector<float> hamming(int n) {
  std::vector<float> w(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    w[i] = n > 1 ? 0.54f - 0.46f * std::cos(2.0f * static_cast<float>(M_PI) * i / static_cast<float>(n - 1)) : 1.0f;
  return w;
}

// One frame of n samples (already scaled) into n_mels log energies.
void frame_features(std::vector<float>& x, const std::vector<float>& window, int n_fft, int n_bins,
                    const std::vector<float>& bank, int n_mels, float preemph, float floor, float* out) {
  // x is overwritten below, so the caller refills it for every frame. It must hold at least one
  // sample and no more than window or n_fft allow.
  const size_t n = x.size();
  double mean = 0.0;
  for (float v : x) mean += v;
  mean /= static_cast<double>(n);
  for (float& v : x) v -= static_cast<float>(mean);
  // Runs from the end so that x[i - 1] is still the unfiltered sample; going forwards would feed
  // filtered values back in.
  for (size_t i = n - 1; i >= 1; --i) x[i] -= preemph * x[i - 1];
  // The first sample has no predecessor and stands in for its own.
  x[0] *= 1.0f - preemph;
  std::vector<float> buf(static_cast<size_t>(n_fft), 0.0f);
  for (size_t i = 0; i < n; ++i) buf[i] = x[i] * window[i];
  kavlo::dsp::RealFft fft(static_cast<size_t>(n_fft));
  std::vector<kavlo::dsp::Complex> spec(fft.bins());
  fft.forward(buf, spec);
  // Only the lower n_fft / 2 bins are used, matching the row width of the bank; the bin at half
  // the sample rate is left out.
  std::vector<float> power(static_cast<size_t>(n_bins));
  for (int k = 0; k < n_bins; ++k) power[k] = std::norm(spec[static_cast<size_t>(k)]);
  for (int m = 0; m < n_mels; ++m) {
    const float* row = bank.data() + static_cast<size_t>(m) * n_bins;
    float e = 0.0f;
    for (int k = 0; k < n_bins; ++k) e += row[k] * power[k];
    // With a positive floor, a silent frame gives log(floor) instead of minus infinity.
    out[m] = std::log(std::max(e, floor));
  }
}

}  // namespace

// Triangular filters as a row-major [n_mels][n_fft / 2] matrix. The n_mels + 2 points in c are
// evenly spaced in mel; filter m rises from c[m] to its peak at c[m + 1] and falls to c[m + 2], so
// neighbours overlap.
std::vector<float> mel_bank(int n_mels, int n_fft, float sample_rate, float low, float high) {
  const int n_bins = n_fft / 2;
  if (high <= 0.0f) high = sample_rate / 2.0f;
  const float lo = mel_of(low), hi = mel_of(high);
  std::vector<float> c(static_cast<size_t>(n_mels) + 2);
  for (int j = 0; j < n_mels + 2; ++j) c[j] = lo + j * (hi - lo) / static_cast<float>(n_mels + 1);
  std::vector<float> bank(static_cast<size_t>(n_mels) * n_bins, 0.0f);
  for (int m = 0; m < n_mels; ++m) {
    for (int k = 0; k < n_bins; ++k) {
      const float mel = mel_of(k * sample_rate / static_cast<float>(n_fft));
      float w = 0.0f;
      // The peak belongs to the rising side and both outer edges weigh 0. Either test can pass
      // only if its two edges differ, so the divisions never see a zero width.
      if (mel > c[m] && mel <= c[m + 1]) w = (mel - c[m]) / (c[m + 1] - c[m]);
      else if (mel > c[m + 1] && mel < c[m + 2]) w = (c[m + 2] - mel) / (c[m + 2] - c[m + 1]);
      bank[static_cast<size_t>(m) * n_bins + k] = w;
    }
  }
  return bank;
}

// Checks the settings, then precomputes what full-length frames share. On failure it returns
// nullopt with the reason in *error. The CMVN arrays are copied, so the caller need not keep them.
std::optional<HrFrontEnd> HrFrontEnd::create(const FrontEndConfig& cfg, const float* shift, const float* scale,
                                             size_t n, std::string* error) {
  if (cfg.frame_length_ms <= 0 || cfg.frame_shift_ms <= 0) {
    *error = "frame_length_ms / frame_shift_ms must be > 0";
    return std::nullopt;
  }
  if (cfg.n_mels <= 0 || cfg.lfr_m <= 0 || cfg.lfr_n <= 0) {
    *error = "n_mels / lfr_m / lfr_n must be > 0";
    return std::nullopt;
  }
  // The statistics cover the stacked vector, not one frame: 80 mels stacked 7 times need 560
  // values each.
  if (shift == nullptr || scale == nullptr || n != static_cast<size_t>(cfg.n_mels) * cfg.lfr_m) {
    *error = "cmvn dim mismatch";
    return std::nullopt;
  }
  HrFrontEnd fe;
  fe.cfg_ = cfg;
  // Milliseconds become whole samples: 25 ms at 16 kHz is 400 samples, hence a 512-point transform
  // and 256 bins.
  fe.frame_len_ = cfg.frame_length_ms * cfg.sample_rate / 1000;
  fe.shift_ = cfg.frame_shift_ms * cfg.sample_rate / 1000;
  fe.n_fft_ = next_pow2(fe.frame_len_);
  fe.n_bins_ = fe.n_fft_ / 2;
  fe.window_ = hamming(fe.frame_len_);
  fe.bank_ = mel_bank(cfg.n_mels, fe.n_fft_, static_cast<float>(cfg.sample_rate), cfg.low_freq, cfg.high_freq);
  fe.cmvn_shift_.assign(shift, shift + n);
  fe.cmvn_scale_.assign(scale, scale + n);
  return fe;
}

std::vector<float> HrFrontEnd::fbank(const float* pcm, size_t n, int* n_frames) const {
  const int M = cfg_.n_mels;
  std::vector<float> feats;
  *n_frames = 0;
  if (n == 0) return feats;
  if (n < static_cast<size_t>(frame_len_)) {
    // One frame over everything there is, with a transform sized for it.
    const int len = static_cast<int>(n), nfft = next_pow2(len), bins = nfft / 2;
    const auto win = hamming(len);
    // The bin spacing depends on the transform size, so bank_ would not fit here: 200 samples use
    // 256 points and 128 bins.
    const auto bank = mel_bank(M, nfft, static_cast<float>(cfg_.sample_rate), cfg_.low_freq, cfg_.high_freq);
    std::vector<float> x(pcm, pcm + n);
    for (float& v : x) v *= cfg_.sample_scale;
    feats.resize(static_cast<size_t>(M));
    frame_features(x, win, nfft, bins, bank, M, cfg_.preemph, cfg_.log_floor, feats.data());
    *n_frames = 1;
    return feats;
  }
  // Only complete frames count; leftover samples at the end are dropped. With 400-sample frames
  // and a shift of 160, 960000 samples give 5998 frames.
  const int L = 1 + static_cast<int>((n - frame_len_) / shift_);
  feats.resize(static_cast<size_t>(L) * M);
  std::vector<float> x(static_cast<size_t>(frame_len_));
  for (int t = 0; t < L; ++t) {
    const float* src = pcm + static_cast<size_t>(t) * shift_;
    for (int i = 0; i < frame_len_; ++i) x[i] = src[i] * cfg_.sample_scale;
    frame_features(x, window_, n_fft_, n_bins_, bank_, M, cfg_.preemph, cfg_.log_floor,
                   feats.data() + static_cast<size_t>(t) * M);
  }
  *n_frames = L;
  return feats;
}

// Writes one normalised row of n_mels * lfr_m values per stacked frame and returns the row count.
// If there are no frames it returns 0 and leaves out untouched.
int HrFrontEnd::compute(const float* pcm, size_t n, std::vector<float>& out) const {
  int L = 0;
  const std::vector<float> feats = fbank(pcm, n, &L);
  if (L <= 0) return 0;
  const int M = cfg_.n_mels, m = cfg_.lfr_m, step = cfg_.lfr_n;
  const int pad = m > 2 ? (m - 1) / 2 : 0;
  const int T = (L + step - 1) / step;
  const int W = M * m;
  out.assign(static_cast<size_t>(T) * W, 0.0f);
  // Both ends repeat the edge frame. With m = 7, step = 6 and L = 8, pad is 3 and T is 2: row 0
  // takes frames 0 0 0 0 1 2 3 and row 1 takes 3 4 5 6 7 7 7.
  for (int i = 0; i < T; ++i) {
    for (int j = 0; j < m; ++j) {
      // Index into the padded sequence (pad copies of frame 0 in front).
      const int p = std::min(i * step + j, L + pad - 1);
      const int src = std::max(p - pad, 0);
      std::copy_n(feats.data() + static_cast<size_t>(src) * M, M, out.data() + static_cast<size_t>(i) * W + j * M);
    }
    float* row = out.data() + static_cast<size_t>(i) * W;
    // The shift is added before scaling, so removing a mean takes its negative in cmvn_shift_.
    for (int d = 0; d < W; ++d) row[d] = (row[d] + cmvn_shift_[d]) * cmvn_scale_[d];
  }
  return T;
}

// Row p - 1 holds position p, counted from 1. Sines fill the first half and cosines the second,
// not interleaved; an odd D leaves the last column 0. D must be at least 4, as half - 1 is a
// divisor.
std::vector<float> position_encoding(int T, int D) {
  const int half = D / 2;
  std::vector<float> inv(static_cast<size_t>(half));
  for (int j = 0; j < half; ++j)
    inv[j] = std::exp(-static_cast<float>(j) * std::log(10000.0f) / static_cast<float>(half - 1));
  std::vector<float> pe(static_cast<size_t>(T) * D, 0.0f);
  for (int p = 1; p <= T; ++p) {
    float* row = pe.data() + static_cast<size_t>(p - 1) * D;
    for (int j = 0; j < half; ++j) {
      row[j] = std::sin(p * inv[j]);
      row[half + j] = std::cos(p * inv[j]);
    }
  }
  return pe;
}

}  // namespace hr
