#include "silero_vad.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <spdlog/spdlog.h>

#include "dot_rows.hpp"
#include "vx_common/c_boundary.hpp"
#include "vx_common/compute.hpp"
#include "vx_common/cpu_backend.hpp"
#include "vx_common/gguf_image.hpp"
#include "vx_common/lstm_cell.hpp"
#include "vx_common/net_load.hpp"
#include "vx_log.h"
#include "vx_common/context.hpp"

namespace {

thread_local std::string t_last_error;

void set_error(const std::string& text) { t_last_error = text; }

spdlog::logger* logger() {
  static spdlog::logger* l = vx_log::get_logger("silero-vad");
  return l;
}

// Channel counts of the encoder, fixed by the network.
constexpr int kKernel = 3;
constexpr int kConvOut[4] = {128, 64, 64, 128};
constexpr int kConvStride[4] = {1, 2, 2, 1};

struct SileroVadState {
  int state_size = 0, context_size = 0, chunk_size = 0, batch = 0;
  std::vector<float> h, c, context;
};

// Chunks of every stream one computation of the graph takes: the encoder
// and the LSTM's input weights are read once for all of them.
constexpr int kMaxChunks = 4;

// A matrix product op: its sum order and the number of columns in use.
struct ProductOp {
  silero_vad::SumOrder order = silero_vad::SumOrder::kFourChains;
  const int* active = nullptr;
};

// A convolution's unfolding: its stride and the number of columns in use.
struct UnfoldOp {
  int stride = 1;
  const int* active = nullptr;
};

using vx_common::LoadError;

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

}  // namespace

struct SileroVadModel : vx_common::NetResources {
  int sample_rate = 16000;
  int chunk_size = 512;
  int context_size = 64;
  int state_size = 128;
  int n_fft = 256;
  int stft_stride = 128;
  int stft_pad = 64;

  int n_bins = 0;
  int stft_rows = 0;
  int padded_len = 0;
  int n_frames = 0;

  int batch = 1;

  ggml_tensor* stft_w = nullptr;
  ggml_tensor* conv_w[4] = {};
  ggml_tensor* conv_b[4] = {};
  ggml_tensor* lstm_w_ih = nullptr;
  ggml_tensor* lstm_b_ih = nullptr;
  ggml_tensor* lstm_w_hh = nullptr;
  ggml_tensor* lstm_b_hh = nullptr;
  ggml_tensor* final_w_t = nullptr;
  std::vector<float> final_w;
  float final_b = 0.0f;

  // The recurrent weights as the host steps them chunk after chunk, read in
  // place from the weight tensors (the backend's buffer is host memory).
  const float *w_hh = nullptr, *b_ih = nullptr, *b_hh = nullptr;
  silero_vad::SumOrder hh_order = silero_vad::SumOrder::kFourChains;

  ggml_tensor* stft_windows = nullptr;
  ggml_tensor* lstm_in = nullptr;  // [4 state_size, kMaxChunks * batch]: w_ih x
  // Columns (chunk-major, stream-minor) the current computation uses.
  int active_cols = 0;
  ProductOp products[6];
  UnfoldOp unfolds[4];

  SileroVadState state;
  // Work areas of a detection step, sized at load so a call allocates nothing.
  std::vector<float> padded, frames, input_proj, hh, saved;
  std::vector<float> probs1;
};

namespace {

void read_hparams(const vx_common::GgufImage& img, SileroVadModel& m) {
  const vx_common::U32Param keys[] = {
      {"silero_vad.sample_rate", &m.sample_rate}, {"silero_vad.chunk_size", &m.chunk_size},
      {"silero_vad.context_size", &m.context_size}, {"silero_vad.state_size", &m.state_size},
      {"silero_vad.n_fft", &m.n_fft},             {"silero_vad.stft_stride", &m.stft_stride},
      {"silero_vad.stft_pad", &m.stft_pad},
  };
  vx_common::read_u32_params(img, keys, 0, 1u << 20, vx_common::kGgufKeyTexts, [](const std::string& err) {
    logger()->error("hparam error: {}", err);
    throw LoadError{err};
  });
}

// Sizes the network can run with: the checks keep every buffer access of the
// detection step and every graph shape in bounds.
void check_hparams(const SileroVadModel& m) {
  std::string err;
  int t = m.n_frames;
  for (int k = 0; k < 4; ++k) t = t >= 1 ? (t + 2 - kKernel) / kConvStride[k] + 1 : 0;
  if (m.chunk_size <= 0 || m.n_fft <= 0 || m.stft_stride <= 0 || m.n_fft % 2 != 0)
    err = "chunk_size, n_fft and stft_stride must be positive and n_fft even";
  else if (m.context_size > m.chunk_size)
    err = "context_size exceeds chunk_size";
  else if (m.stft_pad > m.context_size + m.chunk_size - 1)
    err = "stft_pad exceeds the padded input";
  else if (m.padded_len < m.n_fft)
    err = "padded input shorter than n_fft";
  else if (m.state_size != kConvOut[3])
    err = "state_size must equal the encoder's output channels (128)";
  else if (t != 1)
    err = "encoder does not end in one time step";
  if (!err.empty()) {
    logger()->error("hparam error: {}", err);
    throw LoadError{err};
  }
}

void load_tensor(const vx_common::GgufImage& img, const char* name, ggml_tensor* t, std::initializer_list<int64_t> ne,
                 std::vector<uint8_t>& host) {
  host.assign(ggml_nbytes(t), 0);
  const auto st = img.read_tensor(name, GGML_TYPE_F32, ne, host.data(), host.size());
  if (const char* prefix = vx_common::tensor_status_prefix(st)) {
    const std::string err = std::string(prefix) + name;
    logger()->error("tensor load error: {}", err);
    throw LoadError{err};
  }
  if (t) ggml_backend_tensor_set(t, host.data(), 0, host.size());
}

// Columns of the op's last dimension in use: the graph is sized for
// kMaxChunks chunks of every stream, a call may bring fewer.
int64_t active_of(const ggml_tensor* dst, const int* active) { return std::min<int64_t>(dst->ne[2], *active); }

// dst [rows, n, m] = w [len, rows] times x [len, n, m], each output summed
// in the order the op was made with; only the columns in use are computed.
void product_op(ggml_tensor* dst, int ith, int, void* userdata) {
  if (ith != 0) return;
  const auto* op = static_cast<const ProductOp*>(userdata);
  const ggml_tensor* x = dst->src[0];
  const ggml_tensor* w = dst->src[1];
  const int len = static_cast<int>(x->ne[0]);
  const int cols = static_cast<int>(x->ne[1] * active_of(dst, op->active));
  silero_vad::dot_rows(op->order, len, static_cast<const float*>(w->data), static_cast<size_t>(len),
                       static_cast<int>(dst->ne[0]), static_cast<const float*>(x->data), static_cast<size_t>(len),
                       cols, static_cast<float*>(dst->data), static_cast<size_t>(dst->ne[0]));
}

// w [len, rows] times x [len, n, m]. `n` is the column count the product
// had when each chunk was a product of its own, which decides the order.
ggml_tensor* product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int n, ProductOp& op, const int* active) {
  GGML_ASSERT(w->type == GGML_TYPE_F32 && x->type == GGML_TYPE_F32 && ggml_is_contiguous(w) &&
              ggml_is_contiguous(x) && w->ne[0] == x->ne[0] && ggml_n_dims(w) == 2 && x->ne[3] == 1);
  op.order = silero_vad::backend_order(static_cast<int>(w->ne[1]), n, static_cast<int>(w->ne[0]));
  op.active = active;
  ggml_tensor* args[] = {x, w};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], x->ne[2], 1, args, 2, &product_op, 1, &op);
}

// A convolution's product [C_out, T_out, B] to the next layer's layout
// [T_out, C_out, B], with the bias added and ReLU applied on the way, in one
// pass: out = v > 0 ? v : 0 with v = y + b[c].
void bias_relu_transpose_op(ggml_tensor* dst, int ith, int, void* userdata) {
  if (ith != 0) return;
  const ggml_tensor* y = dst->src[0];
  const float* b = static_cast<const float*>(dst->src[1]->data);
  const int64_t C = y->ne[0], T = y->ne[1], B = active_of(dst, static_cast<const int*>(userdata));
  float* out = static_cast<float*>(dst->data);
  for (int64_t s = 0; s < B; ++s) {
    for (int64_t t = 0; t < T; ++t) {
      const float* yt = reinterpret_cast<const float*>(static_cast<const char*>(y->data) + t * y->nb[1] + s * y->nb[2]);
      float* o = out + s * C * T + t;
      for (int64_t c = 0; c < C; ++c) {
        const float v = yt[c] + b[c];
        o[c * T] = v > 0.0f ? v : 0.0f;
      }
    }
  }
}

// The STFT product [n_fft + 2, n_frames, B] (real parts of the bins, then
// the imaginary ones) to the magnitudes [n_frames, n_bins, B] in one pass:
// sqrt(re re + im im).
void magnitude_transpose_op(ggml_tensor* dst, int ith, int, void* userdata) {
  if (ith != 0) return;
  const ggml_tensor* spec = dst->src[0];
  const int64_t T = dst->ne[0], F = dst->ne[1], B = active_of(dst, static_cast<const int*>(userdata));
  float* out = static_cast<float*>(dst->data);
  for (int64_t s = 0; s < B; ++s) {
    for (int64_t t = 0; t < T; ++t) {
      const float* col =
          reinterpret_cast<const float*>(static_cast<const char*>(spec->data) + t * spec->nb[1] + s * spec->nb[2]);
      float* o = out + s * F * T + t;
      for (int64_t f = 0; f < F; ++f) {
        const float re = col[f], im = col[F + f];
        const float re2 = re * re, im2 = im * im;
        o[f * T] = std::sqrt(re2 + im2);
      }
    }
  }
}

// The convolution's input columns: dst [K C_in, T_out, B] from x [T, C_in, B]
// with one zero of padding on each side, dst[c K + k, t] = x[t stride + k - 1, c].
void unfold_op(ggml_tensor* dst, int ith, int, void* userdata) {
  if (ith != 0) return;
  const auto* op = static_cast<const UnfoldOp*>(userdata);
  const ggml_tensor* x = dst->src[0];
  const int64_t T = x->ne[0], Cin = x->ne[1], To = dst->ne[1], B = active_of(dst, op->active);
  const int64_t stride = op->stride;
  const float* in = static_cast<const float*>(x->data);
  float* out = static_cast<float*>(dst->data);
  for (int64_t s = 0; s < B; ++s)
    for (int64_t t = 0; t < To; ++t) {
      float* o = out + (s * To + t) * kKernel * Cin;
      for (int64_t c = 0; c < Cin; ++c) {
        const float* xc = in + (s * Cin + c) * T;
        for (int64_t k = 0; k < kKernel; ++k) {
          const int64_t i = t * stride + k - 1;
          o[c * kKernel + k] = i >= 0 && i < T ? xc[i] : 0.0f;
        }
      }
    }
}

ggml_tensor* conv_block(SileroVadModel& m, ggml_tensor* x, int k) {
  // x: [T, C_in, B]; w: [3, C_in, C_out]
  ggml_context* ctx = m.graph_ctx;
  ggml_tensor* w = m.conv_w[k];
  GGML_ASSERT(ggml_is_contiguous(x) && w->ne[0] == kKernel && w->ne[1] == x->ne[1]);
  const int64_t t_out = (x->ne[0] + 2 - kKernel) / kConvStride[k] + 1;
  m.unfolds[k] = {kConvStride[k], &m.active_cols};
  ggml_tensor* xargs[] = {x};
  ggml_tensor* cols = ggml_custom_4d(ctx, GGML_TYPE_F32, kKernel * x->ne[1], t_out, x->ne[2], 1, xargs, 1,
                                     &unfold_op, 1, &m.unfolds[k]);  // [3*C_in, T_out, B]
  ggml_tensor* w2 = ggml_reshape_2d(ctx, w, w->ne[0] * w->ne[1], w->ne[2]);
  ggml_tensor* y = product(ctx, w2, cols, static_cast<int>(cols->ne[1]), m.products[1 + k], &m.active_cols);
  ggml_tensor* b = m.conv_b[k];
  GGML_ASSERT(ggml_is_contiguous(b));
  ggml_tensor* args[] = {y, b};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, y->ne[1], y->ne[0], y->ne[2], 1, args, 2, &bias_relu_transpose_op, 1,
                        &m.active_cols);  // [T_out, C_out, B]
}

// The part of the network that does not depend on the recurrent state, for
// kMaxChunks chunks of every stream: the encoder and the LSTM's input
// weights. The recurrence follows on the host, chunk after chunk.
void build_graph(SileroVadModel& m) {
  ggml_init_params params{};
  params.mem_size = ggml_tensor_overhead() * 96 + ggml_graph_overhead_custom(2048, false);
  params.no_alloc = true;
  m.graph_ctx = vx_common::new_context(params);
  if (!m.graph_ctx) throw LoadError{"failed to create graph context"};
  ggml_context* ctx = m.graph_ctx;
  const int cols = kMaxChunks * m.batch;

  m.stft_windows = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, m.n_fft, m.n_frames, cols);
  ggml_set_name(m.stft_windows, "stft_windows");
  ggml_set_input(m.stft_windows);

  ggml_tensor* spec = product(ctx, m.stft_w, m.stft_windows, m.n_frames, m.products[0],
                              &m.active_cols);  // [n_fft + 2, n_frames, cols]
  GGML_ASSERT(spec->ne[0] == 2 * m.n_bins);
  ggml_tensor* margs[] = {spec};
  ggml_tensor* x = ggml_custom_4d(ctx, GGML_TYPE_F32, m.n_frames, m.n_bins, cols, 1, margs, 1,
                                  &magnitude_transpose_op, 1, &m.active_cols);  // [n_frames, n_bins, cols]
  for (int k = 0; k < 4; ++k) x = conv_block(m, x, k);

  ggml_tensor* conv_out = ggml_reshape_3d(ctx, x, m.state_size, 1, cols);
  m.lstm_in = product(ctx, m.lstm_w_ih, conv_out, m.batch, m.products[5], &m.active_cols);  // [4 S, 1, cols]
  ggml_set_name(m.lstm_in, "lstm_in");
  ggml_set_output(m.lstm_in);

  m.graph = ggml_new_graph_custom(ctx, 2048, false);
  ggml_build_forward_expand(m.graph, m.lstm_in);
}

void load_from_image(SileroVadModel& m, const void* data, size_t size) {
  vx_common::GgufImage img;
  vx_common::open_gguf_image(img, data, size, "failed to parse GGUF: ", [](const std::string& err) {
    logger()->error("{}", err);
    throw LoadError{err};
  });
  read_hparams(img, m);
  m.n_bins = m.n_fft / 2 + 1;
  m.stft_rows = m.n_fft + 2;
  m.padded_len = m.context_size + m.chunk_size + m.stft_pad;
  m.n_frames = m.n_fft > 0 && m.stft_stride > 0 ? (m.padded_len - m.n_fft) / m.stft_stride + 1 : 0;
  logger()->info("hparams: sr={} chunk={} ctx={} state={} nfft={} stride={} pad={} frames={}", m.sample_rate,
                 m.chunk_size, m.context_size, m.state_size, m.n_fft, m.stft_stride, m.stft_pad, m.n_frames);
  check_hparams(m);

  if (!m.cpu.init(1)) {
    logger()->error("failed to init CPU backend");
    throw LoadError{"failed to init CPU backend"};
  }
  m.backend = m.cpu.get();

  ggml_init_params params{};
  params.mem_size = ggml_tensor_overhead() * 15;
  params.no_alloc = true;
  m.weights_ctx = vx_common::new_context(params);
  if (!m.weights_ctx) {
    logger()->error("failed to alloc weight buffer");
    throw LoadError{"failed to alloc weight buffer"};
  }
  ggml_context* w = m.weights_ctx;
  const int S = m.state_size;
  m.stft_w = ggml_new_tensor_2d(w, GGML_TYPE_F32, m.n_fft, m.stft_rows);
  const int c_in[4] = {m.n_bins, kConvOut[0], kConvOut[1], kConvOut[2]};
  for (int k = 0; k < 4; ++k) {
    m.conv_w[k] = ggml_new_tensor_3d(w, GGML_TYPE_F32, kKernel, c_in[k], kConvOut[k]);
    m.conv_b[k] = ggml_new_tensor_1d(w, GGML_TYPE_F32, kConvOut[k]);
  }
  m.lstm_w_ih = ggml_new_tensor_2d(w, GGML_TYPE_F32, S, 4 * S);
  m.lstm_b_ih = ggml_new_tensor_1d(w, GGML_TYPE_F32, 4 * S);
  m.lstm_w_hh = ggml_new_tensor_2d(w, GGML_TYPE_F32, S, 4 * S);
  m.lstm_b_hh = ggml_new_tensor_1d(w, GGML_TYPE_F32, 4 * S);
  m.final_w_t = ggml_new_tensor_1d(w, GGML_TYPE_F32, S);
  m.weights_buf = ggml_backend_alloc_ctx_tensors_from_buft(w, ggml_backend_get_default_buffer_type(m.backend));
  if (!m.weights_buf) {
    logger()->error("failed to alloc weight buffer");
    throw LoadError{"failed to alloc weight buffer"};
  }

  std::vector<uint8_t> host;
  load_tensor(img, "stft.w", m.stft_w, {m.n_fft, m.stft_rows}, host);
  static const char* const kConvW[4] = {"conv1.w", "conv2.w", "conv3.w", "conv4.w"};
  static const char* const kConvB[4] = {"conv1.b", "conv2.b", "conv3.b", "conv4.b"};
  for (int k = 0; k < 4; ++k) {
    load_tensor(img, kConvW[k], m.conv_w[k], {kKernel, c_in[k], kConvOut[k]}, host);
    load_tensor(img, kConvB[k], m.conv_b[k], {kConvOut[k]}, host);
  }
  load_tensor(img, "lstm.w_ih", m.lstm_w_ih, {S, 4 * S}, host);
  load_tensor(img, "lstm.b_ih", m.lstm_b_ih, {4 * S}, host);
  load_tensor(img, "lstm.w_hh", m.lstm_w_hh, {S, 4 * S}, host);
  load_tensor(img, "lstm.b_hh", m.lstm_b_hh, {4 * S}, host);
  load_tensor(img, "final.w", m.final_w_t, {S}, host);
  {
    // final.b: exactly one float, kept on the host.
    std::vector<uint8_t> one(sizeof(float));
    const auto st = img.read_tensor("final.b", GGML_TYPE_F32, {1}, one.data(), one.size());
    if (st != vx_common::TensorStatus::Ok) {
      const char* prefix = st == vx_common::TensorStatus::NotFound       ? "tensor not found: "
                           : st == vx_common::TensorStatus::MetaNotFound ? "tensor meta not found: "
                           : st == vx_common::TensorStatus::WrongType    ? "tensor type mismatch: "
                           : st == vx_common::TensorStatus::SeekFailed   ? "seek failed: "
                           : st == vx_common::TensorStatus::ReadFailed   ? "read failed: "
                                                                         : "size mismatch: ";
      const std::string err = std::string(prefix) + "final.b";
      logger()->error("tensor load error: {}", err);
      throw LoadError{err};
    }
    std::memcpy(&m.final_b, one.data(), sizeof(float));
  }
  img.release_metadata();

  m.final_w.resize(S);
  ggml_backend_tensor_get(m.final_w_t, m.final_w.data(), 0, S * sizeof(float));
  m.w_hh = static_cast<const float*>(m.lstm_w_hh->data);
  m.b_ih = static_cast<const float*>(m.lstm_b_ih->data);
  m.b_hh = static_cast<const float*>(m.lstm_b_hh->data);
  // As one product of the state of every stream.
  m.hh_order = silero_vad::backend_order(4 * S, m.batch, S);

  build_graph(m);
  m.galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(m.backend));
  if (!m.galloc || !ggml_gallocr_reserve(m.galloc, m.graph) || !ggml_gallocr_alloc_graph(m.galloc, m.graph)) {
    logger()->error("failed to allocate graph");
    throw LoadError{"failed to allocate graph"};
  }
  m.plan = ggml_backend_graph_plan_create(m.backend, m.graph);
  if (!m.plan) {
    logger()->error("failed to plan graph");
    throw LoadError{"failed to plan graph"};
  }
  logger()->info("model loaded, backend: {}", m.backend ? ggml_backend_name(m.backend) : "NULL");
}

// Copies of what a computation may change, put back when it fails.
void save_state(SileroVadModel& m) {
  const SileroVadState& st = m.state;
  auto out = m.saved.begin();
  out = std::copy(st.h.begin(), st.h.end(), out);
  out = std::copy(st.c.begin(), st.c.end(), out);
  std::copy(st.context.begin(), st.context.end(), out);
}

void restore_state(SileroVadModel& m) {
  SileroVadState& st = m.state;
  auto in = m.saved.begin();
  std::copy_n(in, st.h.size(), st.h.begin());
  in += static_cast<ptrdiff_t>(st.h.size());
  std::copy_n(in, st.c.size(), st.c.begin());
  in += static_cast<ptrdiff_t>(st.c.size());
  std::copy_n(in, st.context.size(), st.context.begin());
}

// Chunks [k0, k0 + n) of every stream (stream s's chunk k at
// pcm + (s * n_chunks + k) * chunk_size) through the graph, then the
// recurrence chunk after chunk; chunk k of stream s gives
// probs[s * n_chunks + k]. False when the computation failed, with nothing
// changed.
bool detect_group(SileroVadModel& m, const float* pcm, size_t n_chunks, size_t k0, int n, float* probs) {
  SileroVadState& st = m.state;
  const int B = m.batch, C = m.context_size, N = m.chunk_size, S = m.state_size;
  const int F = m.n_fft;
  const size_t G = 4 * static_cast<size_t>(S);
  const auto chunk = [&](int s, size_t k) { return pcm + (static_cast<size_t>(s) * n_chunks + k) * N; };
  float* pad = m.padded.data();
  for (int k = 0; k < n; ++k) {
    for (int s = 0; s < B; ++s) {
      // Each chunk is preceded by the last samples of the one before it.
      const float* prev = k == 0 ? st.context.data() + static_cast<size_t>(s) * C : chunk(s, k0 + k - 1) + (N - C);
      std::copy_n(prev, C, pad);
      std::copy_n(chunk(s, k0 + k), N, pad + C);
      for (int i = 0; i < m.stft_pad; ++i) pad[C + N + i] = pad[C + N - 2 - i];
      const size_t col = static_cast<size_t>(k) * B + s;
      for (int t = 0; t < m.n_frames; ++t)
        std::copy_n(pad + static_cast<size_t>(t) * m.stft_stride, F,
                    m.frames.data() + (col * m.n_frames + t) * F);
    }
  }
  const size_t cols = static_cast<size_t>(n) * B;
  m.active_cols = static_cast<int>(cols);
  ggml_backend_tensor_set(m.stft_windows, m.frames.data(), 0, cols * m.n_frames * F * sizeof(float));
  if (!vx_common::compute_plan(m.backend, m.plan)) return false;
  ggml_backend_tensor_get(m.lstm_in, m.input_proj.data(), 0, cols * G * sizeof(float));

  float* g_all = m.hh.data();
  for (int k = 0; k < n; ++k) {
    // The recurrent product of every stream at once, then the gates:
    // ((w_ih x + b_ih) + w_hh h) + b_hh.
    silero_vad::dot_rows(m.hh_order, S, m.w_hh, static_cast<size_t>(S), static_cast<int>(G), st.h.data(),
                         static_cast<size_t>(S), B, g_all, G);
    for (int s = 0; s < B; ++s) {
      float* g = g_all + static_cast<size_t>(s) * G;
      const float* in = m.input_proj.data() + (static_cast<size_t>(k) * B + s) * G;
      for (size_t j = 0; j < G; ++j) g[j] = ((in[j] + m.b_ih[j]) + g[j]) + m.b_hh[j];
      float* h = st.h.data() + static_cast<size_t>(s) * S;
      float* c = st.c.data() + static_cast<size_t>(s) * S;
      vx_common::lstm_cell_row(S, g, g + S, g + 2 * S, g + 3 * S, c, h);
      float logit = m.final_b;
      for (int j = 0; j < S; ++j) logit += m.final_w[j] * std::max(h[j], 0.0f);
      probs[static_cast<size_t>(s) * n_chunks + k0 + k] = sigmoid(logit);
    }
  }
  for (int s = 0; s < B; ++s)
    std::copy_n(chunk(s, k0 + n - 1) + (N - C), C, st.context.data() + static_cast<size_t>(s) * C);
  return true;
}

// n_chunks chunks of every stream, in groups of up to kMaxChunks. False when
// a computation failed; the stream states are then as before the call.
bool detect_chunks(SileroVadModel& m, const float* pcm, size_t n_chunks, float* probs) {
  if (n_chunks > kMaxChunks) save_state(m);
  for (size_t k0 = 0; k0 < n_chunks; k0 += kMaxChunks) {
    const int n = static_cast<int>(std::min<size_t>(kMaxChunks, n_chunks - k0));
    if (!detect_group(m, pcm, n_chunks, k0, n, probs)) {
      if (k0 > 0) restore_state(m);
      return false;
    }
  }
  return true;
}

constexpr const char* kUnknownError = "unknown silero_vad error";

}  // namespace

extern "C" {

SileroVadModel* silero_vad_init_from_buffer_batch(const void* data, size_t size, int batch) {
  return vx_common::guard_c_call<SileroVadModel*>(nullptr, [&]() -> SileroVadModel* {
    if (data == nullptr || size == 0) {
      set_error("data is null or empty");
      return nullptr;
    }
    if (batch < 1) {
      set_error("batch must be at least 1");
      return nullptr;
    }
    logger()->info("loading model from buffer ({} bytes, batch={})", size, batch);
    SileroVadModel* m = vx_common::make_loaded<SileroVadModel>(
        [&](SileroVadModel& net) {
          net.batch = batch;
          load_from_image(net, data, size);
        },
        set_error, "failed to load model from buffer");
    if (!m) return nullptr;
    SileroVadState& st = m->state;
    st.state_size = m->state_size;
    st.context_size = m->context_size;
    st.chunk_size = m->chunk_size;
    st.batch = batch;
    st.h.assign(static_cast<size_t>(batch) * m->state_size, 0.0f);
    st.c.assign(st.h.size(), 0.0f);
    st.context.assign(static_cast<size_t>(batch) * m->context_size, 0.0f);
    const size_t cols = static_cast<size_t>(kMaxChunks) * batch, gates = static_cast<size_t>(4) * m->state_size;
    m->padded.assign(static_cast<size_t>(m->padded_len), 0.0f);
    m->frames.assign(cols * m->n_frames * m->n_fft, 0.0f);
    m->input_proj.assign(cols * gates, 0.0f);
    m->hh.assign(static_cast<size_t>(batch) * gates, 0.0f);
    m->saved.assign(2 * st.h.size() + st.context.size(), 0.0f);
    m->probs1.assign(1, 0.0f);
    return m;
  }, set_error, kUnknownError);
}

float silero_vad_detect(SileroVadModel* model, const float* chunk) {
  return vx_common::guard_c_call<float>(-1.0f, [&]() -> float {
    if (model == nullptr || chunk == nullptr) {
      set_error("null argument");
      return -1.0f;
    }
    if (model->batch != 1) {
      set_error("silero_vad_detect needs a handle made for one stream");
      return -1.0f;
    }
    vx_log::InferenceScope scope("silero_vad", "detect");
    if (!detect_chunks(*model, chunk, 1, model->probs1.data())) {
      set_error("graph computation failed");
      return -1.0f;
    }
    return model->probs1[0];
  }, set_error, kUnknownError);
}

int silero_vad_detect_batch(SileroVadModel* model, const float* chunks, float* probs_out) {
  return vx_common::guard_c_call<int>(-1, [&]() -> int {
    if (model == nullptr || chunks == nullptr || probs_out == nullptr) {
      set_error("null argument");
      return -1;
    }
    vx_log::InferenceScope scope("silero_vad", "detect_batch");
    if (!detect_chunks(*model, chunks, 1, probs_out)) {
      std::fill_n(probs_out, model->batch, -1.0f);
      set_error("graph computation failed");
      return -1;
    }
    return 0;
  }, set_error, kUnknownError);
}

int silero_vad_detect_chunks(SileroVadModel* model, const float* pcm, size_t n_chunks, float* probs_out) {
  return vx_common::guard_c_call<int>(-1, [&]() -> int {
    if (model == nullptr || (n_chunks > 0 && (pcm == nullptr || probs_out == nullptr))) {
      set_error("null argument");
      return -1;
    }
    if (n_chunks == 0) return 0;
    vx_log::InferenceScope scope("silero_vad", "detect_chunks");
    if (!detect_chunks(*model, pcm, n_chunks, probs_out)) {
      std::fill_n(probs_out, static_cast<size_t>(model->batch) * n_chunks, -1.0f);
      set_error("graph computation failed");
      return -1;
    }
    return 0;
  }, set_error, kUnknownError);
}

void silero_vad_reset(SileroVadModel* model) {
  if (model == nullptr) return;
  std::fill(model->state.h.begin(), model->state.h.end(), 0.0f);
  std::fill(model->state.c.begin(), model->state.c.end(), 0.0f);
  std::fill(model->state.context.begin(), model->state.context.end(), 0.0f);
}

void silero_vad_free(SileroVadModel* model) { delete model; }

const char* silero_vad_last_error(void) { return t_last_error.c_str(); }

}  // extern "C"
