/*
 * Turns a bin-major log-mel spectrogram into audio tokens of the text width by building and
 * running two kinds of ggml graph, one for the convolutions and one for the transformer.
 * load_model must succeed first: it creates the backends, has the weights read, derives rearranged
 * convolution kernels and makes the scheduler. encode then runs the convolution graph over the
 * chunks, copies the embeddings to host memory with positions added, and feeds them to the encoder
 * graph. Both graphs share one metadata pool and one scheduler, so one must be read out, reset and
 * freed before the next is built.
 */
#include "audio_encoder/audio_encoder.hpp"

#include <cmath>
#include <cstring>

#include <ggml-cpu.h>

#include "logging.hpp"
#include "vx_common/context.hpp"
#include "vx_common/compute.hpp"
#include "vx_common/conv_front.hpp"
#include "vx_common/gelu.hpp"

namespace qwen3_asr {
namespace {
// Also sizes meta_pool_, which backs the convolution graph too, so kConvGraphNodes must not exceed
// it.
constexpr int kGraphNodes = 4096;
constexpr int kConvGraphNodes = 2048;

// A bias missing from the file stays a null pointer, and the graph then gets no add node.
ggml_tensor* add_bias(ggml_context* ctx, ggml_tensor* x, ggml_tensor* b) { return b ? ggml_add(ctx, x, b) : x; }

// ggml's GELU; on the CPU the same floats from the library's vector form
// (ggml looks its table up one value at a time).
ggml_tensor* gelu(ggml_context* ctx, ggml_tensor* x, bool cpu) {
  return cpu ? vx_common::gelu(ctx, x) : ggml_gelu(ctx, x);
}

// The GELU before a stride-2 convolution: on the CPU written with the
// convolution's zero border around it (see conv_by_rows).
ggml_tensor* gelu_before_conv(ggml_context* ctx, ggml_tensor* x, bool cpu) {
  return cpu ? vx_common::gelu_bordered(ctx, x) : ggml_gelu(ctx, x);
}

// Layer normalisation over the first dimension, the features of one token. Scale and shift are
// each optional.
ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
  x = ggml_norm(ctx, x, eps);
  if (w) x = ggml_mul(ctx, x, w);
  return add_bias(ctx, x, b);
}

// The convolutions run channel-last: activations [C, time, mel, chunk].
//
// The first convolution (one input channel): its nine taps per output pixel
// gathered by im2col and padded to 16 with zeros, times the kernel as an
// F32 [16, C] matrix (zero rows past the ninth), so that the product runs
// as one blocked matrix product instead of short dot products.
ggml_tensor* conv_first(ggml_context* ctx, ggml_tensor* mel, ggml_tensor* w, ggml_tensor* w16, ggml_tensor* b) {
  // Only the shape of w matters here; the kernel values come in through w16. For 100 frames and
  // 128 bins the result is [9, 50, 64, N].
  ggml_tensor* taps = ggml_im2col(ctx, w, mel, 2, 2, 1, 1, 1, 1, true, GGML_TYPE_F32);  // [9, T1, F1, N]
  const int64_t t = taps->ne[1], f = taps->ne[2], n = taps->ne[3];
  // Flattened to one column per output pixel, then filled with 16 - 9 = 7 zeros, which meet the
  // zero rows of w16 and add nothing to the product.
  taps = ggml_pad(ctx, ggml_reshape_2d(ctx, taps, 9, t * f * n), static_cast<int>(w16->ne[0]) - 9, 0, 0, 0);
  ggml_tensor* x = ggml_mul_mat(ctx, w16, taps);  // [C, T1 * F1 * N]
  if (b) x = ggml_add(ctx, x, b);
  return ggml_reshape_4d(ctx, x, w16->ne[1], t, f, n);
}

// A stride-2 3x3 convolution with padding 1 of x [C, time, mel, N], as one
// product per kernel row: for output pixel (t, f) the taps of kernel row ky
// are the 3 x C values of padded pixels (2t .. 2t + 2, 2f + ky), which lie
// next to each other in memory. Each row's taps are gathered by one copy of
// an overlapping view (whole rows, converted to the kernel's type on the
// way), so the product is one large matrix product instead of one per
// output row, and no nine-tap im2col is built.
// With `bordered`, x carries that padding already.
ggml_tensor* conv_by_rows(ggml_context* ctx, ggml_tensor* x, ggml_tensor* rows, ggml_tensor* b, bool bordered) {
  // Output sizes follow from the unpadded input, so a border already present is taken off first:
  // 50 frames give (50 - 1) / 2 + 1 = 25, and the same 50 inside a border arrive as 52 and give
  // (52 - 2 - 1) / 2 + 1 = 25.
  const int64_t e = bordered ? 2 : 0;
  const int64_t c = x->ne[0], t = (x->ne[1] - e - 1) / 2 + 1, f = (x->ne[2] - e - 1) / 2 + 1, n = x->ne[3];
  if (!bordered) x = ggml_pad_ext(ctx, x, 0, 0, 1, 1, 1, 1, 0, 0);
  ggml_tensor* y = nullptr;
  for (int64_t ky = 0; ky < 3; ++ky) {
    // One view row spans three neighbouring time steps, and the next row starts two steps on, so
    // they overlap by one. The border keeps this inside x: with t = 25 the last row covers padded
    // steps 48 to 50 of 0 to 51.
    ggml_tensor* taps = ggml_view_4d(ctx, x, 3 * c, t, f, n, 2 * x->nb[1], 2 * x->nb[2], x->nb[3],
                                     static_cast<size_t>(ky) * x->nb[2]);
    taps = ggml_cpy(ctx, taps, ggml_new_tensor_2d(ctx, rows->type, 3 * c, t * f * n));
    ggml_tensor* k = ggml_view_2d(ctx, rows, rows->ne[0], rows->ne[1], rows->nb[1], static_cast<size_t>(ky) * rows->nb[2]);
    ggml_tensor* p = ggml_mul_mat(ctx, k, taps);  // [C_out, t * f * N]
    y = y ? ggml_add(ctx, y, p) : p;
  }
  // Added after the sum so that it counts once and not once per kernel row.
  if (b) y = ggml_add(ctx, y, b);
  return ggml_reshape_4d(ctx, y, rows->ne[1], t, f, n);
}

}  // namespace

// Order matters: the scheduler refers to the backends and the weight buffers come from them, so
// both go before the backends are freed.
AudioEncoder::~AudioEncoder() {
  if (sched_) ggml_backend_sched_free(sched_);
  sched_ = nullptr;
  gguf_loader::unload_weights(*this);
  if (gpu_backend_) ggml_backend_free(gpu_backend_);
  if (cpu_backend_) ggml_backend_free(cpu_backend_);
}

// Must agree with what the convolution graph produces, since encode sizes its input by it. Three
// halvings that round up equal one division by 8 that rounds up, taken per chunk: 250 frames are
// chunks of 100, 100 and 50 and give 13 + 13 + 7 = 33, not the 32 of an unchunked 250. Zero or
// fewer frames give 0.
int AudioEncoder::audio_token_count(int n_frames) {
  int total = 0;
  for (int start = 0; start < n_frames; start += kChunkFrames) {
    const int f = std::min(kChunkFrames, n_frames - start);
    total += (f - 1) / 8 + 1;
  }
  return total;
}

void AudioEncoder::set_n_threads(int n) {
  cpu_pool_.set_n_threads(n);
}

// Has no effect until load_model has created the CPU backend. The callback belongs to that
// backend, so it must be set again after a failed load has discarded it.
void AudioEncoder::set_abort_callback(ggml_abort_callback callback, void* data) {
  if (cpu_backend_) ggml_backend_cpu_set_abort_callback(cpu_backend_, callback, data);
}

// May be called again for another file: existing backends are kept, while the scheduler, weights,
// derived kernels and position table are made anew. loaded_ turns true only at the very end, so
// encode refuses to run after a failure at any step.
bool AudioEncoder::load_model(const std::string& path) {
  ggml_backend_dev_t cpu_dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  if (!cpu_backend_) {
    cpu_backend_ = cpu_dev ? ggml_backend_dev_init(cpu_dev, nullptr) : nullptr;
    cpu_pool_.attach(cpu_backend_, 0, vx_common::PoolWait::Sleep);
  }
  if (!cpu_backend_) {
    error_ = "Failed to initialize CPU backend";
    return false;
  }
  // The GPU is optional. With gpu_backend_ null the graph builders choose the CPU variants of the
  // convolutions and the GELU.
  ggml_backend_dev_t gpu_dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_GPU);
  if (!gpu_backend_ && gpu_dev) gpu_backend_ = ggml_backend_dev_init(gpu_dev, nullptr);
  logger()->info("encoder loading GGUF...");
  loaded_ = false;
  // The scheduler goes before the load because the failure path below frees the backends it was
  // built on.
  if (sched_) ggml_backend_sched_free(sched_);
  sched_ = nullptr;
  std::string err;
  if (!gguf_loader::load(err, path, *this, gpu_backend_)) {
    error_ = err;
    if (gpu_backend_) ggml_backend_free(gpu_backend_);
    ggml_backend_free(cpu_backend_);
    gpu_backend_ = cpu_backend_ = nullptr;
    // The pool was attached to the CPU backend, so it is reset only once that backend is gone. A
    // later call creates and attaches a new one.
    cpu_pool_.reset();
    return false;
  }
  // Runs after the loader because it reads the kernels back from the loaded weights and takes over
  // their buffer type.
  if (!make_conv_rows()) {
    error_ = "Failed to allocate convolution kernels";
    gguf_loader::unload_weights(*this);
    return false;
  }
  sched_ = new_scheduler(gpu_backend_, cpu_backend_, kGraphNodes);
  if (!sched_) {
    error_ = "Failed to create backend scheduler";
    return false;
  }
  // Holds tensor and graph structures only, not tensor data. Both graph builders place their
  // contexts in it.
  meta_pool_.assign(ggml_tensor_overhead() * kGraphNodes + ggml_graph_overhead_custom(kGraphNodes, false), 0);
  // A row count of zero forces a rebuild, since the new file may have another d_model. The default
  // window of 800 frames gives (800 - 1) / 8 + 1 = 100 rows.
  pos_rows_ = 0;
  pos_table_.clear();
  ensure_pos_rows((n_window_infer - 1) / 8 + 1);
  // The new scheduler has nothing reserved yet; -1 makes the next encode reserve whatever its
  // length.
  reserved_tokens_ = -1;
  loaded_ = true;
  return true;
}

// Copies the convolution weights to host memory, reorders them for conv_first, conv_by_rows and
// the one-pass CPU operation, and writes them to a buffer of the weights' type. The four pointers
// are cleared first and set only at the end, so a failure leaves them null.
bool AudioEncoder::make_conv_rows() {
  conv1_taps = conv1_taps_cl = conv2_rows = conv3_rows = nullptr;
  // Room for exactly the four tensors made below; a further one needs a larger count here.
  ggml_init_params p{4 * ggml_tensor_overhead(), nullptr, true};
  weights.derived_ctx = vx_common::new_context(p);
  if (!weights.derived_ctx) return false;
  ggml_tensor* const src[2] = {conv2_w, conv3_w};
  ggml_tensor* rows[2];
  for (int i = 0; i < 2; ++i) {
    const int64_t c_in = src[i]->ne[2], c_out = src[i]->ne[3];
    // The source type is kept, and conv_by_rows converts its taps to match it.
    rows[i] = ggml_new_tensor_3d(weights.derived_ctx, src[i]->type, 3 * c_in, c_out, 3);
  }
  ggml_tensor* taps = ggml_new_tensor_2d(weights.derived_ctx, GGML_TYPE_F32, 16, conv1_w->ne[3]);
  ggml_tensor* taps_cl = ggml_new_tensor_2d(weights.derived_ctx, GGML_TYPE_F32, conv1_w->ne[3], 9);
  ggml_backend_buffer_type_t buft = ggml_backend_buffer_get_type(weights.buf);
  weights.derived_buf = ggml_backend_alloc_ctx_tensors_from_buft(weights.derived_ctx, buft);
  if (!weights.derived_buf) return false;
  std::vector<uint8_t> in, out;
  for (int i = 0; i < 2; ++i) {
    // Source [kt, kf, c_in, c_out] -> rows [(kt, c_in), c_out, kf].
    const int64_t c_in = src[i]->ne[2], c_out = src[i]->ne[3];
    // Elements move as plain bytes of this size, so the reordering needs no conversion between
    // types.
    const size_t es = ggml_element_size(src[i]);
    in.resize(ggml_nbytes(src[i]));
    out.resize(ggml_nbytes(rows[i]));
    ggml_backend_tensor_get(src[i], in.data(), 0, in.size());
    for (int64_t o = 0; o < c_out; ++o)
      for (int64_t ic = 0; ic < c_in; ++ic)
        for (int64_t kf = 0; kf < 3; ++kf)
          for (int64_t kt = 0; kt < 3; ++kt) {
            // Input channels vary fastest in the target, matching the activations' memory order in
            // conv_by_rows. With 480 channels in and out, o = 2, ic = 1, kf = 1, kt = 2 moves
            // element 8654 to (480 + 2) * 1440 + 2 * 480 + 1 = 695041.
            const size_t from = static_cast<size_t>(((o * c_in + ic) * 3 + kf) * 3 + kt);
            const size_t to = static_cast<size_t>((kf * c_out + o) * 3 * c_in + kt * c_in + ic);
            std::memcpy(out.data() + to * es, in.data() + from * es, es);
          }
    ggml_backend_tensor_set(rows[i], out.data(), 0, out.size());
  }
  // conv1 [3, 3, 1, C] -> F32 [16, C], taps in im2col order (kt + 3 kf), zeros after the ninth.
  const int64_t c = conv1_w->ne[3];
  in.resize(ggml_nbytes(conv1_w));
  ggml_backend_tensor_get(conv1_w, in.data(), 0, in.size());
  std::vector<float> k16(static_cast<size_t>(16 * c), 0.0f);
  for (int64_t o = 0; o < c; ++o)
    for (int64_t k = 0; k < 9; ++k) {
      const size_t at = static_cast<size_t>(o * 9 + k);
      float v;
      // A kernel that is not F16 is read as F32.
      if (conv1_w->type == GGML_TYPE_F16) {
        ggml_fp16_t h;
        std::memcpy(&h, in.data() + at * sizeof(h), sizeof(h));
        v = ggml_fp16_to_fp32(h);
      } else {
        std::memcpy(&v, in.data() + at * sizeof(v), sizeof(v));
      }
      k16[static_cast<size_t>(o * 16 + k)] = v;
    }
  ggml_backend_tensor_set(taps, k16.data(), 0, k16.size() * sizeof(float));
  // The same taps transposed and without the seven zeros: with 480 channels, tap 4 of channel 2
  // moves from k16[36] to k9[1922].
  std::vector<float> k9(static_cast<size_t>(9 * c));
  for (int64_t o = 0; o < c; ++o)
    for (int64_t k = 0; k < 9; ++k) k9[static_cast<size_t>(k * c + o)] = k16[static_cast<size_t>(o * 16 + k)];
  ggml_backend_tensor_set(taps_cl, k9.data(), 0, k9.size() * sizeof(float));
  conv1_taps_cl = taps_cl;
  conv1_taps = taps;
  conv2_rows = rows[0];
  conv3_rows = rows[1];
  return true;
}

// Grows the sinusoid table to at least m rows and never shrinks it. A row depends only on its
// index and d_model, so a rebuild leaves the values of earlier rows as they were. Sines fill the
// first half of a row, cosines the second.
void AudioEncoder::ensure_pos_rows(int m) {
  if (m <= pos_rows_) return;
  const int half = d_model / 2;
  pos_table_.assign(static_cast<size_t>(m) * d_model, 0.0f);
  for (int i = 0; i < m; ++i) {
    float* row = pos_table_.data() + static_cast<size_t>(i) * d_model;
    for (int j = 0; j < half; ++j) {
      // Angular rate per token, falling geometrically from 1 at j = 0 to about 0.0001 at j = half
      // - 1.
      const float w = std::exp(-9.2103405f * static_cast<float>(j) / static_cast<float>(half - 1));
      const float a = static_cast<float>(i) * w;
      row[j] = std::sin(a);
      row[half + j] = std::cos(a);
    }
  }
  pos_rows_ = m;
}

// The table must already hold n_tokens rows. This const method cannot grow it, so run_conv_graph
// calls ensure_pos_rows first.
void AudioEncoder::add_positions(float* x, int n_tokens) const {
  for (int t = 0; t < n_tokens; ++t) {
    const float* p = pos_table_.data() + static_cast<size_t>(t) * d_model;
    float* r = x + static_cast<size_t>(t) * d_model;
    for (int j = 0; j < d_model; ++j) r[j] += p[j];
  }
}

// Accepts a graph whose context was never made, and empties g so that a second call does nothing.
// Outputs must be read before this, as the tensor structures live in the context.
void AudioEncoder::free_graph(Graph& g) {
  if (g.ctx) vx_common::free_context(g.ctx);
  g = Graph{};
}

// Only describes the work; nothing is computed here. The output is [d_model, tokens, chunks]. If
// no context can be made, ctx stays null and the caller must check it.
AudioEncoder::Graph AudioEncoder::build_conv_graph(int frames, int chunks) {
  Graph g;
  ggml_init_params p{meta_pool_.size(), meta_pool_.data(), true};
  g.ctx = vx_common::new_context(p);
  if (!g.ctx) return g;
  ggml_context* ctx = g.ctx;
  g.graph = ggml_new_graph_custom(ctx, kConvGraphNodes, false);
  g.input = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, frames, n_mels, 1, chunks);
  ggml_set_name(g.input, "mel");
  ggml_set_input(g.input);
  // The same flag later tells conv_by_rows whether its input carries a border, so it must match
  // the GELU variant used before that convolution.
  const bool cpu = gpu_backend_ == nullptr;
  ggml_tensor* x;
  if (cpu) {
    // One pass: the taps, the bias and the GELU, written inside the next
    // convolution's zero border.
    x = vx_common::conv3x3_s2_single(ctx, ggml_reshape_3d(ctx, g.input, frames, n_mels, chunks), conv1_taps_cl,
                                     conv1_b, vx_common::FrontActivation::Gelu, 1);
  } else {
    x = conv_first(ctx, g.input, conv1_w, conv1_taps, conv1_b);
    x = gelu_before_conv(ctx, x, cpu);
  }
  ggml_set_name(x, "after_conv1");
  // On the CPU conv2's output gets a border because conv3 reads it next. No convolution follows
  // conv3, so its output takes the plain GELU.
  x = gelu_before_conv(ctx, conv_by_rows(ctx, x, conv2_rows, conv2_b, cpu), cpu);
  x = gelu(ctx, conv_by_rows(ctx, x, conv3_rows, conv3_b, cpu), cpu);
  ggml_set_name(x, "after_conv3");
  // [C, T', F', N] to features channel-major (index channel * F' + frequency).
  const int64_t t = x->ne[1], fr = x->ne[2];
  // The permuted view is not contiguous, so it is copied before the reshape. With 128 bins F' is
  // 16, and 480 channels then give 7680 features per time step.
  x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 2, 0, 3));  // [F', C, T', N]
  x = ggml_reshape_3d(ctx, x, fr * conv_channels, t, chunks);
  ggml_set_name(x, "before_conv_out");
  // Without this matrix the flattened features go on unchanged, which the loader accepts only when
  // their count equals d_model.
  if (conv_out_w) x = ggml_mul_mat(ctx, conv_out_w, x);
  ggml_set_name(x, "embd_conv");
  ggml_set_output(x);
  g.output = x;
  ggml_build_forward_expand(g.graph, x);
  return g;
}

// Describes the transformer and output head over [d_model, n_tokens, batch]. It reuses meta_pool_,
// so the convolution graph must have been freed before this call. As there, a null ctx signals
// failure.
AudioEncoder::Graph AudioEncoder::build_encoder_graph(int n_tokens, int batch) {
  Graph g;
  ggml_init_params p{meta_pool_.size(), meta_pool_.data(), true};
  g.ctx = vx_common::new_context(p);
  if (!g.ctx) return g;
  ggml_context* ctx = g.ctx;
  g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
  g.input = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d_model, n_tokens, batch);
  ggml_set_name(g.input, "enc_input");
  ggml_set_input(g.input);
  const int hs = d_model / n_head, T = n_tokens, B = batch;
  const bool cpu = gpu_backend_ == nullptr;
  const float scale = 1.0f / std::sqrt(static_cast<float>(hs));
  ggml_tensor* x = g.input;
  for (const EncoderLayer& L : layers) {
    ggml_tensor* h = norm(ctx, x, L.attn_norm_w, L.attn_norm_b, eps);
    ggml_tensor *q, *k, *v;
    // One product with the fused matrix yields q, k and v side by side in each token's 3 * d_model
    // values. The views start at 0, d_model and 2 * d_model and split each part into heads, for
    // example 896 into 14 heads of 64, without copying.
    if (L.qkv_w) {
      ggml_tensor* qkv = add_bias(ctx, ggml_mul_mat(ctx, L.qkv_w, h), L.qkv_b);
      const size_t es = ggml_element_size(qkv);
      q = ggml_view_4d(ctx, qkv, hs, n_head, T, B, hs * es, qkv->nb[1], qkv->nb[2], 0);
      k = ggml_view_4d(ctx, qkv, hs, n_head, T, B, hs * es, qkv->nb[1], qkv->nb[2], d_model * es);
      v = ggml_view_4d(ctx, qkv, hs, n_head, T, B, hs * es, qkv->nb[1], qkv->nb[2], 2 * d_model * es);
    } else {
      q = ggml_reshape_4d(ctx, add_bias(ctx, ggml_mul_mat(ctx, L.attn_q_w, h), L.attn_q_b), hs, n_head, T, B);
      k = ggml_reshape_4d(ctx, add_bias(ctx, ggml_mul_mat(ctx, L.attn_k_w, h), L.attn_k_b), hs, n_head, T, B);
      v = ggml_reshape_4d(ctx, add_bias(ctx, ggml_mul_mat(ctx, L.attn_v_w, h), L.attn_v_b), hs, n_head, T, B);
    }
    // Keys and values in F16: the CPU's flash attention runs its F16 dot
    // products (accumulating in F32) instead of a much slower F32 path.
    k = ggml_cast(ctx, k, GGML_TYPE_F16);
    v = ggml_cast(ctx, v, GGML_TYPE_F16);
    // The permutes bring each tensor to [hs, T, n_head, B]. No mask is passed, so each token
    // attends to its whole utterance; this holds for a batch because its utterances share one
    // length and need no padding.
    ggml_tensor* a = ggml_flash_attn_ext(ctx, ggml_permute(ctx, q, 0, 2, 1, 3), ggml_permute(ctx, k, 0, 2, 1, 3),
                                         ggml_permute(ctx, v, 0, 2, 1, 3), nullptr, scale, 0.0f, 0.0f);
    ggml_flash_attn_ext_set_prec(a, GGML_PREC_F32);
    // The attention result comes back as [hs, n_head, T, B], so the heads join by a reshape alone.
    a = ggml_reshape_3d(ctx, a, d_model, T, B);
    a = add_bias(ctx, ggml_mul_mat(ctx, L.attn_out_w, a), L.attn_out_b);
    ggml_tensor* x1 = ggml_add(ctx, a, x);
    ggml_tensor* h2 = norm(ctx, x1, L.ffn_norm_w, L.ffn_norm_b, eps);
    ggml_tensor* f = gelu(ctx, add_bias(ctx, ggml_mul_mat(ctx, L.ffn_up_w, h2), L.ffn_up_b), cpu);
    x = ggml_add(ctx, add_bias(ctx, ggml_mul_mat(ctx, L.ffn_down_w, f), L.ffn_down_b), x1);
  }
  // The three head stages are optional. Without proj2_w the output stays d_model wide, which the
  // loader allows only if out_dim is the same.
  if (ln_post_w) x = norm(ctx, x, ln_post_w, ln_post_b, eps);
  if (proj1_w) x = gelu(ctx, add_bias(ctx, ggml_mul_mat(ctx, proj1_w, x), proj1_b), cpu);
  if (proj2_w) x = add_bias(ctx, ggml_mul_mat(ctx, proj2_w, x), proj2_b);
  ggml_set_name(x, "embd_enc");
  ggml_set_output(x);
  g.output = x;
  ggml_build_forward_expand(g.graph, x);
  return g;
}

// On success the scheduler stays allocated so that the caller can read the output, and the caller
// must then reset it. On failure it is reset here, and the caller only frees its graph.
bool AudioEncoder::compute(ggml_cgraph* graph, const char* compute_error) {
  if (!vx_common::compute_sched(sched_, graph)) {
    ggml_backend_sched_reset(sched_);
    error_ = compute_error;
    return false;
  }
  ggml_backend_sched_synchronize(sched_);
  return true;
}

// Runs `chunks` consecutive pieces of `frames` frames, starting at first_frame, as one batch and
// appends their tokens to seq in time order.
bool AudioEncoder::run_conv_graph(const float* mel, int n_frames, int first_frame, int frames, int chunks,
                                  std::vector<float>& seq, const char* alloc_error, const char* compute_error) {
  Graph g = build_conv_graph(frames, chunks);
  if (!g.ctx || !ggml_backend_sched_alloc_graph(sched_, g.graph)) {
    free_graph(g);
    error_ = alloc_error;
    return false;
  }
  // Regroups the mel from whole bins to chunks. With n_frames = 250 and frames = 100, bin 2 of
  // chunk 1 is read from 2 * 250 + 100 = 600 and written to (128 + 2) * 100 = 13000.
  std::vector<float> in(static_cast<size_t>(frames) * n_mels * chunks);
  for (int k = 0; k < chunks; ++k)
    for (int m = 0; m < n_mels; ++m)
      std::memcpy(in.data() + (static_cast<size_t>(k) * n_mels + m) * frames,
                  mel + static_cast<size_t>(m) * n_frames + first_frame + static_cast<size_t>(k) * frames,
                  sizeof(float) * frames);
  ggml_backend_tensor_set(g.input, in.data(), 0, in.size() * sizeof(float));
  if (!compute(g.graph, compute_error)) {
    free_graph(g);
    return false;
  }
  // Taken from the graph itself: 100 frames give 13, a last chunk of 50 gives 7.
  const int tokens = static_cast<int>(g.output->ne[1]);
  const size_t before = seq.size();
  seq.resize(before + static_cast<size_t>(tokens) * chunks * d_model);
  ggml_backend_tensor_get(g.output, seq.data() + before, 0, ggml_nbytes(g.output));
  ggml_backend_sched_reset(sched_);
  free_graph(g);
  // Positions restart at row 0 in each chunk, so the table needs only one chunk's tokens.
  ensure_pos_rows(tokens);
  for (int k = 0; k < chunks; ++k) add_positions(seq.data() + before + static_cast<size_t>(k) * tokens * d_model, tokens);
  return true;
}

// Full chunks go through together; a shorter remainder runs alone at its own length instead of
// being padded. 250 frames become a batch of two and then one piece of 50. batch_texts changes
// nothing but the wording of errors.
bool AudioEncoder::run_convolutions(const float* mel, int n_frames, std::vector<float>& seq, bool batch_texts) {
  const int full = n_frames / kChunkFrames, rest = n_frames % kChunkFrames;
  if (full > 0 && !run_conv_graph(mel, n_frames, 0, kChunkFrames, full, seq,
                                  batch_texts ? "Failed to allocate conv graph" : "Failed to allocate batched conv graph",
                                  batch_texts ? "Conv compute failed" : "Failed to compute batched conv graph"))
    return false;
  if (rest > 0 && !run_conv_graph(mel, n_frames, full * kChunkFrames, rest, 1, seq,
                                  batch_texts ? "Conv alloc failed" : "Failed to allocate conv graph for last chunk",
                                  batch_texts ? "Conv compute failed" : "Failed to compute conv graph for last chunk"))
    return false;
  return true;
}

// Checks its input before any graph is built, and writes out only after the encoder graph has
// succeeded.
bool AudioEncoder::encode(const float* mel, int mels, int n_frames, std::vector<float>& out) {
  if (!loaded_) {
    error_ = "Model not loaded";
    return false;
  }
  if (mels != n_mels) {
    error_ = "Mel bins mismatch: expected " + std::to_string(n_mels) + ", got " + std::to_string(mels);
    return false;
  }
  if (n_frames < 1) {
    error_ = "No mel frames to encode";
    return false;
  }
  const int n_tokens = audio_token_count(n_frames);
  std::vector<float> seq;
  seq.reserve(static_cast<size_t>(n_tokens) * d_model);
  if (!run_convolutions(mel, n_frames, seq, false)) return false;

  // The embeddings are in host memory by now and the convolution graph is freed, so the pool and
  // scheduler can be used again.
  Graph g = build_encoder_graph(n_tokens, 1);
  if (!g.ctx || !ggml_backend_sched_alloc_graph(sched_, g.graph)) {
    free_graph(g);
    error_ = "Failed to allocate encoder graph";
    return false;
  }
  ggml_backend_tensor_set(g.input, seq.data(), 0, seq.size() * sizeof(float));
  if (!compute(g.graph, "Failed to compute encoder graph")) {
    free_graph(g);
    return false;
  }
  out.resize(static_cast<size_t>(ggml_nelements(g.output)));
  ggml_backend_tensor_get(g.output, out.data(), 0, ggml_nbytes(g.output));
  // Reset only after the output has been copied, since the reset gives up the graph's allocation.
  ggml_backend_sched_reset(sched_);
  // Keep the compute buffers sized for the longest utterance seen so far.
  if (n_tokens > reserved_tokens_ && ggml_backend_sched_reserve(sched_, g.graph)) reserved_tokens_ = n_tokens;
  // Freed after the reserve, which still walks the graph.
  free_graph(g);
  return true;
}

// All utterances must have the same n_frames, as one count serves the whole batch. With batch
// above 1, outs is replaced only on success.
bool AudioEncoder::encode_batch(const float* const* mels, int mel_bins, int n_frames, int batch,
                                std::vector<std::vector<float>>& outs) {
  if (batch == 1) {
    outs.resize(1);
    return encode(mels[0], mel_bins, n_frames, outs[0]);
  }
  if (!loaded_) {
    error_ = "Model not loaded";
    return false;
  }
  if (mel_bins != n_mels) {
    error_ = "Mel bins mismatch";
    return false;
  }
  if (n_frames < 1 || batch < 1) {
    error_ = "No mel frames to encode";
    return false;
  }
  const int n_tokens = audio_token_count(n_frames);
  std::vector<float> seq;
  seq.reserve(static_cast<size_t>(n_tokens) * d_model * batch);
  // The utterances pass through the convolutions one after another, and seq lines them up as the
  // encoder's batch dimension.
  for (int b = 0; b < batch; ++b)
    if (!run_convolutions(mels[b], n_frames, seq, true)) return false;

  Graph g = build_encoder_graph(n_tokens, batch);
  if (!g.ctx || !ggml_backend_sched_alloc_graph(sched_, g.graph)) {
    free_graph(g);
    error_ = "Failed to allocate batched encoder graph";
    return false;
  }
  ggml_backend_tensor_set(g.input, seq.data(), 0, seq.size() * sizeof(float));
  if (!compute(g.graph, "Failed to compute batched encoder graph")) {
    free_graph(g);
    return false;
  }
  std::vector<float> all(static_cast<size_t>(ggml_nelements(g.output)));
  ggml_backend_tensor_get(g.output, all.data(), 0, ggml_nbytes(g.output));
  ggml_backend_sched_reset(sched_);
  free_graph(g);
  // Floats per utterance. With 13 tokens of width 1024 that is 13312, so utterance 1 takes
  // elements 13312 up to 26624.
  const size_t per = static_cast<size_t>(out_dim) * n_tokens;
  outs.assign(static_cast<size_t>(batch), {});
  for (int b = 0; b < batch; ++b) outs[b].assign(all.begin() + b * per, all.begin() + (b + 1) * per);
  return true;
}

}  // namespace qwen3_asr
