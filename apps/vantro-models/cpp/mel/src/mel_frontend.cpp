/*
 * Builds triangular mel filters and Hann windows, and turns a waveform into a log-mel matrix.
 * create() checks the configuration, then upload_weights() places the windowed DFT matrices and
 * the filter bank in a backend buffer that lives as long as the processor. compute() pads the
 * waveform on the host, builds a small graph that reads those stored tensors, and finishes the
 * logarithm, normalisation and layout on the host again. frame_count() decides how many of the
 * graph's frames are kept.
 */
#include "mel/mel_frontend.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

#include <ggml-alloc.h>
#include <ggml.h>

#include "vx_common/compute.hpp"
#include "vx_common/context.hpp"

namespace mel {

namespace {

// Slaney scale constants, evaluated in double exactly as written.
constexpr double kSlaneyFSp = 200.0 / 3.0;
const double kSlaneyMinLogMel = 1000.0 / (200.0 / 3.0);  // 14.999999999999998
const double kSlaneyLogStep = std::log(6.4) / 27.0;      // 0.06875177742094912

// The Slaney scale is linear below 1000 Hz and logarithmic from there on, the pieces meeting at 15
// mel: 500 Hz gives 7.5, and 6400 Hz gives 15 + 27 = 42.
double hz_to_mel(double f, bool slaney) {
  if (!slaney) return 2595.0 * std::log10(1.0 + f / 700.0);
  if (f < 1000.0) return f / kSlaneyFSp;
  return kSlaneyMinLogMel + std::log(f / 1000.0) / kSlaneyLogStep;
}

// Inverse of hz_to_mel. The break is tested in mel with the same constant, so 42 mel takes the
// exponential branch and returns 6400 Hz.
double mel_to_hz(double m, bool slaney) {
  if (!slaney) return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0);
  if (m < kSlaneyMinLogMel) return 66.66666666666667 * m;
  return 1000.0 * std::exp((m - kSlaneyMinLogMel) * kSlaneyLogStep);
}

// Releases a per-call graph context and allocator on every path.
struct GraphScope {
  ggml_context* ctx = nullptr;
  ggml_gallocr_t alloc = nullptr;
  // The graph's tensors live in ctx and point into memory owned by alloc, so results must be
  // copied out before the scope ends. Either handle is still null when an earlier step threw.
  ~GraphScope() {
    if (alloc) ggml_gallocr_free(alloc);
    if (ctx) vx_common::free_context(ctx);
  }
};

}  // namespace

MelFilterBank build_mel_filter_bank(const MelFilterBankConfig& c) {
  if (c.n_mels == 0 || c.n_fft == 0 || c.sample_rate == 0)
    throw std::invalid_argument("invalid mel filter bank configuration");
  const bool slaney = c.mel_scale == 1;
  const uint32_t n_freqs = c.n_fft / 2 + 1;
  const double f_max = c.f_max <= 0.0f ? c.sample_rate / 2.0 : static_cast<double>(c.f_max);
  const double mel_min = hz_to_mel(static_cast<double>(c.f_min), slaney);
  const double mel_max = hz_to_mel(f_max, slaney);

  // Neighbouring triangles share edges: band m rises from point m to m + 1 and falls to m + 2. So
  // 80 bands need 82 points, with 81 equal mel steps between them.
  const uint32_t n_points = c.n_mels + 2;
  std::vector<double> hz(n_points), bin(n_points);
  for (uint32_t j = 0; j < n_points; ++j) {
    const double m = mel_min + j * (mel_max - mel_min) / (c.n_mels + 1);
    hz[j] = mel_to_hz(m, slaney);
    // Edges stay fractional bin positions. At 16 kHz with n_fft 400 a bin is 40 Hz wide, so 1000
    // Hz is bin 25 and 1020 Hz is bin 25.5.
    bin[j] = hz[j] * c.n_fft / c.sample_rate;
  }

  MelFilterBank fb;
  fb.n_mels = c.n_mels;
  fb.n_freqs = n_freqs;
  fb.weights.assign(static_cast<size_t>(c.n_mels) * n_freqs, 0.0f);
  for (uint32_t m = 0; m < c.n_mels; ++m) {
    const double l = bin[m], ce = bin[m + 1], u = bin[m + 2];
    // Area normalisation scales a triangle by 2 over its width in Hz, so a band 100 Hz wide has a
    // peak of 0.02. A band of zero width gets 0 instead of a division by zero.
    const double norm =
        c.slaney_norm ? (hz[m + 2] - hz[m] > 0.0 ? 2.0 / (hz[m + 2] - hz[m]) : 0.0) : 1.0;
    for (uint32_t k = 0; k < n_freqs; ++k) {
      double w = 0.0;
      // Coinciding edges (more bands than bins can resolve) give no weight
      // instead of 0/0.
      if (l <= k && k <= ce)
        w = ce > l ? (k - l) / (ce - l) : 0.0;
      else if (ce <= k && k <= u)
        w = u > ce ? (u - k) / (u - ce) : 0.0;
      if (w < 0.0) w = 0.0;
      fb.weights[static_cast<size_t>(m) * n_freqs + k] = static_cast<float>(w * norm);
    }
  }
  return fb;
}

// Chooses copy or transpose from the shape alone. When n_mels equals n_freqs both shapes match and
// the data is taken as band-major. The caller must ensure that data holds ne0 * ne1 floats.
MelFilterBank mel_filters_from_tensor(const float* data, int64_t ne0, int64_t ne1, uint32_t n_mels,
                                      uint32_t n_freqs) {
  if (data == nullptr) throw std::invalid_argument("mel filter tensor is null");
  MelFilterBank fb;
  fb.n_mels = n_mels;
  fb.n_freqs = n_freqs;
  fb.weights.resize(static_cast<size_t>(n_mels) * n_freqs);
  if (ne1 == n_mels && ne0 == n_freqs) {
    std::copy(data, data + fb.weights.size(), fb.weights.begin());
  } else if (ne0 == n_mels && ne1 == n_freqs) {
    for (uint32_t m = 0; m < n_mels; ++m)
      for (uint32_t k = 0; k < n_freqs; ++k)
        fb.weights[static_cast<size_t>(m) * n_freqs + k] = data[static_cast<size_t>(k) * ne0 + m];
  } else {
    throw std::invalid_argument("unexpected mel filter tensor shape");
  }
  return fb;
}

std::vector<float> hann_window(uint32_t n, bool symmetric) {
  std::vector<float> w(n);
  // For n = 4 the periodic form gives 0, 0.5, 1, 0.5 and the symmetric one, dividing by 3, gives
  // 0, 0.75, 0.75, 0. With n = 0 the symmetric divisor wraps around, but the loop does not run and
  // the result is empty.
  const uint32_t d = symmetric ? n - 1 : n;
  if (n == 1) {
    w[0] = 1.0f;  // a one-point window passes the sample (no 0/0 for the symmetric form)
    return w;
  }
  for (uint32_t i = 0; i < n; ++i) {
    const float c = static_cast<float>(std::cos(2.0 * std::numbers::pi * i / d));
    w[i] = 0.5f * (1.0f - c);
  }
  return w;
}

std::unique_ptr<MelProcessor> MelProcessor::create(const MelConfig& config, MelFilterBank filters,
                                                   ggml_backend_t backend) {
  if (backend == nullptr) throw std::invalid_argument("ggml backend is null");
  if (config.n_fft == 0 || config.hop_length == 0 || config.n_mels == 0)
    throw std::invalid_argument("invalid mel spectrogram configuration");
  if (config.win_length > config.n_fft)
    throw std::invalid_argument("mel window length exceeds n_fft");
  // The filter bank must cover exactly the configured bands and the bins of
  // the transform, or the weights upload would read past its end.
  if (filters.n_mels != config.n_mels || filters.n_freqs != config.n_fft / 2 + 1 ||
      filters.weights.size() != static_cast<size_t>(filters.n_mels) * filters.n_freqs)
    throw std::invalid_argument("mel filter bank does not match the configuration");
  // The processor is owned before the upload starts, so if upload_weights() throws, the destructor
  // releases whatever was already created.
  std::unique_ptr<MelProcessor> p(new MelProcessor(config, std::move(filters), backend));
  p->upload_weights();
  return p;
}

MelProcessor::MelProcessor(const MelConfig& config, MelFilterBank filters, ggml_backend_t backend)
    : config_(config), filters_(std::move(filters)), backend_(backend) {}

MelProcessor::~MelProcessor() {
  if (buffer_) ggml_backend_buffer_free(buffer_);
  if (ctx_) vx_common::free_context(ctx_);
}

// Row k of each DFT matrix holds the window times the cosine or sine of bin k, so one matrix
// product does the windowing and the transform together.
void MelProcessor::upload_weights() {
  const uint32_t n_fft = config_.n_fft;
  const uint32_t n_freqs = n_fft / 2 + 1;
  const uint32_t win = config_.win_length == 0 ? n_fft : config_.win_length;
  const std::vector<float> w = hann_window(win, config_.symmetric_window == 1);
  // A shorter window is centred in the transform: 400 in 512 starts at 56, and positions 0 to 55
  // and 456 to 511 keep weight zero.
  const uint32_t offset = (n_fft - win) / 2;

  std::vector<float> cosm(static_cast<size_t>(n_fft) * n_freqs, 0.0f);
  std::vector<float> sinm(cosm.size(), 0.0f);
  for (uint32_t k = 0; k < n_freqs; ++k) {
    for (uint32_t n = offset; n < offset + win; ++n) {
      const double angle = 2.0 * std::numbers::pi * static_cast<double>(k) * n / n_fft;
      cosm[static_cast<size_t>(k) * n_fft + n] = w[n - offset] * static_cast<float>(std::cos(angle));
      sinm[static_cast<size_t>(k) * n_fft + n] = w[n - offset] * static_cast<float>(std::sin(angle));
    }
  }

  ggml_init_params params{};
  params.mem_size = ggml_tensor_overhead() * 4 + 1024;
  // The context holds only the tensor descriptors. Their data lives in buffer_, so the tensors
  // must exist before it is allocated and can be filled only afterwards.
  params.no_alloc = true;
  ctx_ = vx_common::new_context(params);
  if (ctx_ == nullptr) throw std::runtime_error("failed to create ggml context for mel weights");
  dft_cos_ = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, n_fft, n_freqs);
  dft_sin_ = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, n_fft, n_freqs);
  mel_fb_ = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, n_freqs, config_.n_mels);
  // im2col takes the frame length from this tensor's shape, so no values are uploaded for it.
  im2col_shape_ = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, n_fft, 1);
  ggml_set_name(dft_cos_, "dft_cos");
  ggml_set_name(dft_sin_, "dft_sin");
  ggml_set_name(mel_fb_, "mel_fb");
  ggml_set_name(im2col_shape_, "im2col_shape");
  buffer_ = ggml_backend_alloc_ctx_tensors_from_buft(ctx_, ggml_backend_get_default_buffer_type(backend_));
  if (buffer_ == nullptr) throw std::runtime_error("failed to allocate ggml backend buffer for mel weights");
  ggml_backend_tensor_set(dft_cos_, cosm.data(), 0, ggml_nbytes(dft_cos_));
  ggml_backend_tensor_set(dft_sin_, sinm.data(), 0, ggml_nbytes(dft_sin_));
  ggml_backend_tensor_set(mel_fb_, filters_.weights.data(), 0, ggml_nbytes(mel_fb_));
}

uint32_t MelProcessor::frame_count(size_t n_samples) const {
  size_t n = n_samples;
  // fixed_samples can only shorten the count. When it extends the signal, the count still follows
  // the real input: 1600 samples extended to 2400 give 11 frames at the default sizes, not 16.
  if (config_.fixed_samples != 0 && config_.fixed_samples < n_samples) n = config_.fixed_samples;
  if (config_.fixed_frames != 0) return config_.fixed_frames;
  if (config_.centered_frame_count == 1) return n == 0 ? 0 : static_cast<uint32_t>(n / config_.hop_length + 1);
  const size_t win = config_.win_length == 0 ? config_.n_fft : config_.win_length;
  // Counts the padding on both sides. With n_fft 400 and hop 160, 16000 samples give (16400 - 400)
  // / 160 = 100, plus one is 101, or 100 with drop_last_frame.
  const size_t total = n + 2 * (config_.n_fft / 2);
  // Keeps the unsigned subtraction below from wrapping.
  if (total < win) return 0;
  const size_t m = (total - win) / config_.hop_length;
  if (config_.drop_last_frame) return static_cast<uint32_t>(m);
  return static_cast<uint32_t>(m + 1);
}

std::vector<float> MelProcessor::compute(const float* samples, size_t n_samples, float previous_sample) const {
  if (n_samples == 0) throw std::invalid_argument("waveform is empty");
  if (samples == nullptr) throw std::invalid_argument("waveform buffer is null");
  const uint32_t n_frames = frame_count(n_samples);
  if (n_frames == 0) return {};

  const MelConfig& c = config_;
  const size_t len = c.fixed_samples != 0 ? c.fixed_samples : n_samples;
  const size_t copied = std::min(len, n_samples);
  std::vector<float> x(len, 0.0f);
  std::copy(samples, samples + copied, x.begin());

  if (c.preemphasis != 0.0f) {
    // Runs backwards so that x[i - 1] is still the unfiltered sample. It stops at the copied
    // samples, which leaves a zero-extended tail exactly zero; otherwise the first tail value
    // would become -preemphasis times the last sample.
    for (size_t i = copied - 1; i >= 1; --i) x[i] = x[i] - c.preemphasis * x[i - 1];
    x[0] = x[0] - c.preemphasis * previous_sample;
  }

  const size_t pad = c.n_fft / 2;
  const size_t padded_len = len + 2 * pad;
  std::vector<float> padded(padded_len, 0.0f);
  std::copy(x.begin(), x.end(), padded.begin() + static_cast<ptrdiff_t>(pad));
  // Zero padding needs no work here because padded was filled with zeros.
  if (c.zero_pad == 0) {
    // Reflection without repeating the edge sample, folded again as often as
    // a pad longer than the signal needs (period 2 * (len - 1)).
    const auto reflect = [&](int64_t i) -> float {
      // A single sample would make the period 0 and the remainder below undefined.
      if (len == 1) return x[0];
      const int64_t period = 2 * (static_cast<int64_t>(len) - 1);
      int64_t j = i % period;
      // The remainder of a negative index is negative or zero in C++. For len 4 the period is 6:
      // index -1 becomes 5 and folds to 1, and index 4 folds to 2.
      if (j < 0) j += period;
      if (j >= static_cast<int64_t>(len)) j = period - j;
      return x[static_cast<size_t>(j)];
    };
    for (size_t j = 1; j <= pad; ++j) {
      padded[pad - j] = reflect(-static_cast<int64_t>(j));
      padded[pad + len - 1 + j] = reflect(static_cast<int64_t>(len - 1 + j));
    }
  }

  // Must equal the number of frames im2col cuts, as the reshape and the raw buffer rely on it. The
  // difference cannot wrap, since the padding adds at least n_fft - 1 samples to a signal of at
  // least one.
  const int64_t graph_frames = 1 + static_cast<int64_t>((padded_len - c.n_fft) / c.hop_length);
  // Asking for fewer frames is fine, the surplus is computed and ignored; asking for more would
  // read past the end of raw.
  if (static_cast<int64_t>(n_frames) > graph_frames)
    throw std::invalid_argument("mel frame count exceeds the frames of the padded signal");

  GraphScope g;
  ggml_init_params params{};
  params.mem_size = ggml_tensor_overhead() * 32 + ggml_graph_overhead_custom(2048, false);
  params.no_alloc = true;
  g.ctx = vx_common::new_context(params);
  if (g.ctx == nullptr) throw std::runtime_error("failed to allocate mel graph");
  ggml_tensor* signal = ggml_new_tensor_3d(g.ctx, GGML_TYPE_F32, static_cast<int64_t>(padded_len), 1, 1);
  ggml_set_name(signal, "signal");
  ggml_set_input(signal);
  ggml_tensor* frames = ggml_im2col(g.ctx, im2col_shape_, signal, static_cast<int>(c.hop_length), 0, 0, 0, 1, 0,
                                    false, GGML_TYPE_F32);
  frames = ggml_reshape_2d(g.ctx, frames, c.n_fft, graph_frames);
  ggml_tensor* re = ggml_mul_mat(g.ctx, dft_cos_, frames);
  ggml_tensor* im = ggml_mul_mat(g.ctx, dft_sin_, frames);
  ggml_tensor* power = ggml_add(g.ctx, ggml_mul(g.ctx, re, re), ggml_mul(g.ctx, im, im));
  ggml_tensor* mel_raw = ggml_mul_mat(g.ctx, mel_fb_, power);
  ggml_set_name(mel_raw, "mel_raw");
  // Marking the result as an output keeps the graph allocator from reusing its memory before it is
  // read back.
  ggml_set_output(mel_raw);
  ggml_cgraph* gf = ggml_new_graph_custom(g.ctx, 2048, false);
  ggml_build_forward_expand(gf, mel_raw);

  g.alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend_));
  if (g.alloc == nullptr || !ggml_gallocr_alloc_graph(g.alloc, gf))
    throw std::runtime_error("failed to allocate mel graph");
  // The context was made with no_alloc, so signal has memory only once the graph is allocated.
  ggml_backend_tensor_set(signal, padded.data(), 0, padded.size() * sizeof(float));
  if (!vx_common::compute_graph(backend_, gf))
    throw std::runtime_error("ggml mel graph computation failed");

  const uint32_t n_mels = c.n_mels;
  std::vector<float> raw(static_cast<size_t>(n_mels) * graph_frames);
  ggml_backend_tensor_get(mel_raw, raw.data(), 0, raw.size() * sizeof(float));

  // Band-major [n_mels][n_frames], then the logarithm.
  std::vector<float> out(static_cast<size_t>(n_mels) * n_frames);
  for (uint32_t m = 0; m < n_mels; ++m) {
    for (uint32_t t = 0; t < n_frames; ++t) {
      // The graph returns frame after frame of n_mels values, so this read also transposes.
      const float v = raw[static_cast<size_t>(t) * n_mels + m];
      out[static_cast<size_t>(m) * n_frames + t] =
          c.log_kind == 1 ? std::log(std::max(v, 0.0f) + c.log_offset) : std::log10(std::max(v, c.log_floor));
    }
  }

  if (c.normalization == 1) {
    // The maximum is taken over the whole matrix, not per band. With the default range, offset and
    // scale, a maximum of 0 clamps at -8 and maps the values to -1 through 1.
    const float mx = *std::max_element(out.begin(), out.end());
    const float floor = mx - c.dynamic_range;
    for (float& v : out) v = (std::max(v, floor) + c.norm_offset) / c.norm_scale;
  } else if (c.normalization != 0) {
    for (uint32_t m = 0; m < n_mels; ++m) {
      float* row = out.data() + static_cast<size_t>(m) * n_frames;
      float sum = 0.0f;
      for (uint32_t t = 0; t < n_frames; ++t) sum += row[t];
      const float mean = sum / static_cast<float>(n_frames);
      float sq = 0.0f;
      for (uint32_t t = 0; t < n_frames; ++t) sq += (row[t] - mean) * (row[t] - mean);
      // Population deviation, dividing by n_frames. norm_eps keeps a constant band, or a single
      // frame, from becoming 0/0; its values come out as 0.
      const float sd = std::sqrt(sq / static_cast<float>(n_frames)) + c.norm_eps;
      for (uint32_t t = 0; t < n_frames; ++t) row[t] = (row[t] - mean) / sd;
    }
  }

  if (c.layout == 1) {
    std::vector<float> fm(out.size());
    for (uint32_t m = 0; m < n_mels; ++m)
      for (uint32_t t = 0; t < n_frames; ++t)
        fm[static_cast<size_t>(t) * n_mels + m] = out[static_cast<size_t>(m) * n_frames + t];
    return fm;
  }
  return out;
}

}  // namespace mel
