// The host decoder: query selection from the encoder tokens, decoder layers
// with self-attention, multi-scale deformable cross-attention, a gateway and
// a gated feed-forward network, distribution-based box refinement after
// every layer, then class scores with the localisation-quality term.
// Matrix products run as one-product ggml graphs over the weights in place.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>

#include <ggml-cpu.h>

#include "deim_internal.h"
#include "vx_common/context.hpp"
#include "vx_common/thread_pool.hpp"

namespace deim {

namespace {

using Clock = std::chrono::steady_clock;
// Uses the steady clock, so a change of the system time cannot distort the timings.
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }
// Equals x * sigmoid(x). For x = -100 the exponential overflows to infinity and the quotient
// becomes -0, not NaN.
float silu(float x) { return x / (1.0f + std::exp(-x)); }

// One ggml context reused for every product of a call, the work area of the
// CPU plans and the threads they run on (the products follow one another).
class Scratch {
 public:
  Scratch(size_t bytes, int n_threads)
      : n_threads_(vx_common::pool_threads(n_threads)),
        pool_(vx_common::new_pool(n_threads_, vx_common::PoolWait::Poll)) {
    // With no_alloc false, tensor data lives inside the context's fixed area of `bytes`, which
    // does not grow. The caller must therefore size it for the largest single graph.
    ggml_init_params p{bytes, nullptr, false};
    ctx_ = vx_common::new_context(p);
  }
  ~Scratch() {
    if (ctx_) vx_common::free_context(ctx_);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  bool ok() const { return ctx_ != nullptr; }
  // Drops the tensors of the previous product and reuses their memory. Pointers into an earlier
  // result dangle from here on, which is why the callers copy the output out before the next
  // product.
  ggml_context* reset() {
    ggml_reset(ctx_);
    return ctx_;
  }
  // A tensor over memory the caller owns (a weight, read in place).
  ggml_tensor* wrap(const float* data, int64_t n0, int64_t n1) {
    // While no_alloc is set only the tensor header is taken from the context, so weights cost no
    // scratch space. It must be switched off again, or the results of the following operations
    // would have no memory.
    ggml_set_no_alloc(ctx_, true);
    ggml_tensor* t = n1 > 1 ? ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, n0, n1) : ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, n0);
    ggml_set_no_alloc(ctx_, false);
    if (t) t->data = const_cast<float*>(data);
    return t;
  }
  // Computes the graph ending in `out`; false when it cannot be built or fails.
  bool compute(ggml_tensor* out) {
    ggml_cgraph* g = ggml_new_graph_custom(ctx_, 2048, false);
    ggml_build_forward_expand(g, out);
    ggml_cplan plan = ggml_graph_plan(g, n_threads_, pool_.get());
    // The work area grows to the largest plan seen and is then kept, so later products of the same
    // size allocate nothing here.
    if (plan.work_size > work_.size()) work_.resize(plan.work_size);
    plan.work_data = work_.data();
    return vx_common::run_team_computation(n_threads_,
                                           [&] { return ggml_graph_compute(g, &plan) == GGML_STATUS_SUCCESS; });
  }

 private:
  ggml_context* ctx_ = nullptr;
  std::vector<uint8_t> work_;
  // Must stay declared before pool_: members are initialised in declaration order, and the pool is
  // created with this count.
  int n_threads_;
  vx_common::ThreadpoolPtr pool_;
};

// y (n x out) = x (n x in) W^T + b, W out x in in place, b optional.
bool cpu_linear(Scratch& s, const float* x, int64_t in, int64_t n, const float* w, int64_t out, const float* b,
                float* y) {
  // In ggml the first dimension is the contiguous one. W as [in, out] times X as [in, n] gives
  // [out, n], which in memory is n rows of out floats, the layout y expects. The input is copied
  // because X lives in the scratch.
  ggml_context* ctx = s.reset();
  ggml_tensor* X = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, in, n);
  if (!X) return false;
  std::copy(x, x + in * n, static_cast<float*>(X->data));
  ggml_tensor* Y = ggml_mul_mat(ctx, s.wrap(w, in, out), X);
  if (b) Y = ggml_add(ctx, Y, s.wrap(b, out, 1));
  if (!s.compute(Y)) return false;
  const float* src = static_cast<const float*>(Y->data);
  std::copy(src, src + out * n, y);
  return true;
}

// Points at weights without owning them, so it must not outlive the model.
struct Linear {
  const float* w = nullptr;
  const float* b = nullptr;
  int64_t in = 0, out = 0;
};
Linear linear_weights(Weights& w, const std::string& p, int64_t in, int64_t out) {
  return Linear{w.data(p + ".weight", {in, out}), w.data(p + ".bias", {out}), in, out};
}

struct Head3 {
  Linear l[3];
};
Head3 head_weights(Weights& w, const std::string& p, int64_t in, int64_t mid, int64_t out) {
  return Head3{{linear_weights(w, p + ".0", in, mid), linear_weights(w, p + ".1", mid, mid),
                linear_weights(w, p + ".2", mid, out)}};
}

bool apply(Scratch& s, const Linear& l, const float* x, int64_t n, float* y) {
  return cpu_linear(s, x, l.in, n, l.w, l.out, l.b, y);
}

// L2(SiLU(L1(SiLU(L0(x))))) over n rows.
bool apply_head(Scratch& s, const Head3& h, const float* x, int64_t n, std::vector<float>* y) {
  std::vector<float> a(static_cast<size_t>(n * h.l[0].out)), c(static_cast<size_t>(n * h.l[1].out));
  if (!apply(s, h.l[0], x, n, a.data())) return false;
  for (float& v : a) v = silu(v);
  if (!apply(s, h.l[1], a.data(), n, c.data())) return false;
  for (float& v : c) v = silu(v);
  y->assign(static_cast<size_t>(n * h.l[2].out), 0.0f);
  return apply(s, h.l[2], c.data(), n, y->data());
}

void rms_norm(float* x, int64_t rows, int64_t c, const float* g) {
  // Works in place: a row is divided by the root of its mean square, then scaled per channel by g.
  // With gains of 1 the row (3, 4) has mean square 12.5 and becomes about (0.85, 1.13). The 1e-6
  // keeps an all-zero row at zero instead of dividing by zero.
  for (int64_t k = 0; k < rows; ++k) {
    float* r = x + k * c;
    float ss = 0.0f;
    for (int64_t i = 0; i < c; ++i) ss += r[i] * r[i];
    const float inv = 1.0f / std::sqrt(ss / static_cast<float>(c) + 1e-6f);
    for (int64_t i = 0; i < c; ++i) r[i] = r[i] * inv * g[i];
  }
}

struct LayerWeights {
  Linear sa_qkv, sa_proj, ca_offsets, ca_weights, gate, ffn_w12, ffn_w3;
  const float *rms1 = nullptr, *pts_scale = nullptr, *gate_rms = nullptr, *rms3 = nullptr;
  Head3 bbox;
};

// Keeps one class head and one quality head, those of the last layer, because scores are formed
// once after the layer loop. Box heads are kept per layer, as the boxes are refined in all of
// them.
struct DecoderWeights {
  const float *valid_mask = nullptr, *anchors = nullptr, *up = nullptr, *reg_scale = nullptr;
  Linear enc_score;
  Head3 enc_bbox, query_pos, pre_bbox;
  std::vector<LayerWeights> layers;
  Linear score;
  const float *lqe0_w = nullptr, *lqe0_b = nullptr, *lqe1_w = nullptr, *lqe1_b = nullptr;
  int64_t lqe_hidden = 0, ffn = 0;
};

// Every decoder weight, checked against the hyperparameters; false after
// the error lines of the failures.
bool lookup_decoder(Weights& w, const Hparams& hp, int64_t T, DecoderWeights* d) {
  const int64_t C = hp.hidden_dim, N = hp.num_classes, Hd = hp.decoder_heads, R = hp.reg_max;
  d->valid_mask = w.data("decoder.valid_mask", {T});
  d->anchors = w.data("decoder.anchors", {4, T});
  d->up = w.data("decoder.up", {vx_common::kAnyDim}, true);
  d->reg_scale = w.data("decoder.reg_scale", {vx_common::kAnyDim}, true);
  d->enc_score = linear_weights(w, "decoder.enc_score", C, N);
  d->enc_bbox = head_weights(w, "decoder.enc_bbox", C, C, 4);
  d->query_pos = Head3{{linear_weights(w, "decoder.query_pos.0", 4, C), linear_weights(w, "decoder.query_pos.1", C, C),
                        linear_weights(w, "decoder.query_pos.2", C, C)}};
  d->pre_bbox = head_weights(w, "decoder.pre_bbox", C, C, 4);
  // The FFN width of layer 0 sizes the buffers of every layer.
  ggml_tensor* w12 = w.dense("decoder.layer.0.ffn_w12.bias", {vx_common::kAnyDim});
  // The lookups report failure through w.ok(), so this test has to precede the first read through
  // w12.
  if (!w.ok()) return false;
  d->ffn = w12->ne[0];
  // The feed-forward step multiplies one half of this width by the other, so the width must divide
  // evenly.
  if (d->ffn % 2 != 0) {
    logger()->error("weight 'decoder.layer.0.ffn_w12.bias' unusable: odd width {}", d->ffn);
    return false;
  }
  const int64_t F = d->ffn;
  d->layers.resize(static_cast<size_t>(hp.decoder_layers));
  for (int l = 0; l < hp.decoder_layers; ++l) {
    const std::string p = "decoder.layer." + std::to_string(l);
    LayerWeights& L = d->layers[static_cast<size_t>(l)];
    L.sa_qkv = linear_weights(w, p + ".sa_qkv", C, 3 * C);
    L.sa_proj = linear_weights(w, p + ".sa_proj", C, C);
    L.rms1 = w.data(p + ".rms1.scale", {C});
    L.ca_offsets = linear_weights(w, p + ".ca_offsets", C, Hd * kPoints * 2);
    L.ca_weights = linear_weights(w, p + ".ca_weights", C, Hd * kPoints);
    L.pts_scale = w.data(p + ".ca_pts_scale", {kPoints});
    L.gate = linear_weights(w, p + ".gate", 2 * C, 2 * C);
    L.gate_rms = w.data(p + ".gate_rms.scale", {C});
    L.ffn_w12 = linear_weights(w, p + ".ffn_w12", C, F);
    L.ffn_w3 = linear_weights(w, p + ".ffn_w3", F / 2, C);
    L.rms3 = w.data(p + ".rms3.scale", {C});
    // A box has four sides, and a side gets R + 1 logits, one per distance bin.
    L.bbox = head_weights(w, "decoder.bbox." + std::to_string(l), C, C, 4 * (R + 1));
  }
  const std::string lz = std::to_string(hp.decoder_layers - 1);
  d->score = linear_weights(w, "decoder.score." + lz, C, N);
  const std::string q = "decoder.lqe." + lz;
  ggml_tensor* b0 = w.dense(q + ".0.bias", {vx_common::kAnyDim});
  if (!w.ok()) return false;
  d->lqe_hidden = b0->ne[0];
  d->lqe0_b = static_cast<const float*>(b0->data);
  // 28 inputs are 4 sides times 7 features: six top probabilities and their mean, as filled in by
  // run_decoder.
  d->lqe0_w = w.data(q + ".0.weight", {28, d->lqe_hidden});
  d->lqe1_w = w.data(q + ".1.weight", {d->lqe_hidden}, false);
  d->lqe1_b = w.data(q + ".1.bias", {vx_common::kAnyDim});
  if (!w.ok()) return false;
  // The scale divides the box width and height during refinement, so zero would yield infinite or
  // NaN corners.
  if (!d->reg_scale || d->reg_scale[0] == 0.0f) {
    logger()->error("weight 'decoder.reg_scale' is absent or 0: boxes cannot be formed");
    return false;
  }
  return true;
}

}  // namespace

void deformable_attention_cpu(const float* value, const float* ref, const float* off, const float* aw,
                              const float* pts_scale, const LevelTable& lv, int64_t C, int64_t K, int64_t Hd,
                              float* out) {
  // value holds the tokens as rows of C floats, level after level. ref holds centre x, centre y,
  // width and height per query as fractions of the image. out is overwritten with K rows of C,
  // where head h reads and writes the channels from h * hd on.
  const int64_t hd = C / Hd;
  // A fixed stack buffer, so Hd must not exceed kMaxDecoderHeads.
  float weights[kMaxDecoderHeads * kPoints];
  for (int64_t q = 0; q < K; ++q) {
    const float* a = aw + q * Hd * kPoints;
    for (int64_t h = 0; h < Hd; ++h) {
      // The softmax runs over the points of all levels together, so a head can favour one level.
      // Subtracting the maximum first makes the largest exponential 1.
      float m = -1e9f;
      for (int p = 0; p < kPoints; ++p) m = std::max(m, a[h * kPoints + p]);
      float sum = 0.0f;
      for (int p = 0; p < kPoints; ++p) sum += weights[h * kPoints + p] = std::exp(a[h * kPoints + p] - m);
      for (int p = 0; p < kPoints; ++p) weights[h * kPoints + p] /= sum;
    }
    float* o = out + q * C;
    std::fill(o, o + C, 0.0f);
    const float cx = ref[q * 4], cy = ref[q * 4 + 1], bw = ref[q * 4 + 2], bh = ref[q * 4 + 3];
    for (int64_t h = 0; h < Hd; ++h) {
      int p = 0;
      for (int l = 0; l < kLevels; ++l) {
        const int32_t W = lv.w[l], H = lv.h[l];
        // p keeps counting across the levels instead of restarting, because offsets, weights and
        // scales are stored per head as one run of kPoints.
        for (int j = 0; j < kPointsPerLevel[l]; ++j, ++p) {
          const float wt = weights[h * kPoints + p];
          const float* of = off + ((q * Hd + h) * kPoints + p) * 2;
          // Offsets are multiplied by the box width and height below, so the same offset reaches
          // further in a larger box.
          const float c = pts_scale[p] * kOffsetScale;
          // The -0.5 moves from image fractions to indices of cell centres. With centre 0.5,
          // offset 0 and W = 80, x is 39.5: x0 is 39, fx is 0.5, and columns 39 and 40 share the
          // sample equally.
          const float x = std::fma(std::fma(of[0] * c, bw, cx), static_cast<float>(W), -0.5f);
          const float y = std::fma(std::fma(of[1] * c, bh, cy), static_cast<float>(H), -0.5f);
          const float x0f = std::floor(x), y0f = std::floor(y);
          const float fx = x - x0f, fy = y - y0f;
          // Far outside the map no neighbour can contribute (and the integer
          // conversion below stays in range).
          if (!(x0f > -2.0f && y0f > -2.0f && x0f < static_cast<float>(W) && y0f < static_cast<float>(H))) continue;
          // The negated test above also holds for NaN, so a NaN position is skipped before it
          // could reach this conversion.
          const int x0 = static_cast<int>(x0f), y0 = static_cast<int>(y0f);
          const int nx[4] = {x0, x0 + 1, x0, x0 + 1}, ny[4] = {y0, y0, y0 + 1, y0 + 1};
          const float nw[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
          for (int n = 0; n < 4; ++n) {
            // A neighbour outside the map counts as zero and the remaining weights are not
            // rescaled, so samples fade out at the border. At x = -0.5 only column 0 contributes,
            // with weight 0.5.
            if (nx[n] < 0 || nx[n] >= W || ny[n] < 0 || ny[n] >= H) continue;
            const float s = nw[n] * wt;
            const float* v = value + (static_cast<int64_t>(lv.start[l]) + ny[n] * W + nx[n]) * C + h * hd;
            float* oh = o + h * hd;
            for (int64_t d = 0; d < hd; ++d) oh[d] = std::fma(s, v[d], oh[d]);
          }
        }
      }
    }
  }
}

namespace {

// Self-attention of the K queries among themselves: softmax(Q Kv^T / sqrt(hd)) V per head.
bool self_attention(Scratch& s, const float* qm, const float* km, const float* vm, int64_t K, int64_t C, int64_t Hd,
                    float* out) {
  const int64_t hd = C / Hd;
  ggml_context* ctx = s.reset();
  // Regroups rows into one K x hd block per head. The stride is 3 * C because query, key and value
  // lie side by side in a projected row; the caller selects one by offsetting the pointer.
  auto heads = [&](const float* x, int64_t stride) {
    ggml_tensor* t = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hd, K, Hd);
    if (!t) return t;
    float* d = static_cast<float*>(t->data);
    for (int64_t h = 0; h < Hd; ++h)
      for (int64_t k = 0; k < K; ++k)
        for (int64_t i = 0; i < hd; ++i) d[(h * K + k) * hd + i] = x[k * stride + h * hd + i];
    return t;
  };
  ggml_tensor* Q = heads(qm, 3 * C);
  ggml_tensor* Kt = heads(km, 3 * C);
  ggml_tensor* V = heads(vm, 3 * C);
  if (!Q || !Kt || !V) return false;
  // The product is [K, K, Hd] with the keys along the first dimension. That is the dimension
  // ggml's softmax normalises, so the weights of one query over all keys sum to 1.
  ggml_tensor* S = ggml_scale(ctx, ggml_mul_mat(ctx, Kt, Q), 1.0f / std::sqrt(static_cast<float>(hd)));
  ggml_tensor* A = ggml_soft_max_ext(ctx, S, nullptr, 1.0f, 0.0f);
  // ggml_mul_mat sums over the first dimension of both operands, so V must have its K rows there;
  // ggml_cont makes the transposed view contiguous.
  ggml_tensor* O = ggml_mul_mat(ctx, ggml_cont(ctx, ggml_transpose(ctx, V)), A);  // [hd, K, Hd]
  // The permutation gives [hd, Hd, K], which puts the heads of a query next to each other.
  // Reshaping without it would mix the values of different queries.
  O = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, O, 0, 2, 1, 3)), C, K);
  if (!s.compute(O)) return false;
  const float* src = static_cast<const float*>(O->data);
  std::copy(src, src + K * C, out);
  return true;
}

// The R + 1 bin values, antisymmetric around the middle bin.
std::vector<float> bin_values(int64_t R, float a) {
  // Bins lie close together near the middle and spread outwards. For R = 8 and a = 7 the step is
  // 8^(1/3) = 2 and the values are -14, -7, -3, -1, 0, 1, 3, 7, 14. The middle keeps its initial
  // 0. R has to be even and above 2, since the exponent divides by R - 2.
  std::vector<float> W(static_cast<size_t>(R + 1), 0.0f);
  const int64_t half = R / 2;
  const float step = std::pow(a + 1.0f, 2.0f / static_cast<float>(R - 2));
  W[0] = -2.0f * a;
  W[static_cast<size_t>(R)] = 2.0f * a;
  for (int64_t i = 1; i < half; ++i) W[static_cast<size_t>(i)] = 1.0f - std::pow(step, static_cast<float>(half - i));
  for (int64_t i = 1; i < half; ++i) W[static_cast<size_t>(half + i)] = std::pow(step, static_cast<float>(i)) - 1.0f;
  return W;
}

// Probabilities of one side's n logits into p.
void softmax(const float* z, int64_t n, float* p) {
  // Shifting by the maximum leaves the result unchanged but prevents overflow: logits (1000, 1000)
  // become exp(0) twice and give 0.5 each, where exp(1000) would be infinite.
  float m = -1e9f;
  for (int64_t i = 0; i < n; ++i) m = std::max(m, z[i]);
  float sum = 0.0f;
  for (int64_t i = 0; i < n; ++i) sum += p[i] = std::exp(z[i] - m);
  for (int64_t i = 0; i < n; ++i) p[i] /= sum;
}

// Milliseconds summed over all layers, for the breakdown logged at the end.
struct Timers {
  double qkv = 0, scores = 0, out_proj = 0, cross = 0, gateway = 0, ffn = 0;
};

}  // namespace

// Selects K tokens as starting queries, refines their features and boxes layer by layer, then
// scores the final state. result is first touched after the last step that can fail, so a false
// return leaves it as it was.
bool run_decoder(DeimModel& m, const EncoderOutputs& enc, const DeimInput& input, int n_threads, float threshold,
                 std::vector<DeimDetection>* result) {
  const auto prep_t0 = Clock::now();
  const Hparams& hp = m.hp;
  const int64_t C = hp.hidden_dim, Hd = hp.decoder_heads, K = hp.num_queries, L = hp.decoder_layers,
                R = hp.reg_max, N = hp.num_classes, nb = R + 1;
  logger()->info("building decoder...");
  // start is the index of a level's first token in the joined list. Maps of 80x80, 40x40 and 20x20
  // would start at 0, 6400 and 8000, with T = 8400.
  LevelTable lv{};
  int64_t T = 0;
  for (int l = 0; l < kLevels; ++l) {
    lv.h[l] = static_cast<int32_t>(enc.h[static_cast<size_t>(l)]);
    lv.w[l] = static_cast<int32_t>(enc.w[static_cast<size_t>(l)]);
    lv.start[l] = static_cast<int32_t>(T);
    T += static_cast<int64_t>(lv.h[l]) * lv.w[l];
  }
  logger()->info("  spatial: {}x{} + {}x{} + {}x{} = {}", lv.h[0], lv.w[0], lv.h[1], lv.w[1], lv.h[2], lv.w[2], T);

  Weights wts(m);
  DecoderWeights dw;
  // Mask and anchors are looked up with T entries, so the encoder's grid has to match the one the
  // weights were made for.
  if (!lookup_decoder(wts, hp, T, &dw)) return false;
  const int64_t F = dw.ffn;

  // Decoder memory: T rows of C, level after level, masked.
  std::vector<float> memory(static_cast<size_t>(T * C), 0.0f);
  // The encoder delivers one plane per channel, while the products and the sampling below need the
  // channels of a token together, hence the transposition.
  for (int l = 0; l < kLevels; ++l) {
    const float* src = enc.level[static_cast<size_t>(l)].data();
    const int64_t hw = static_cast<int64_t>(lv.h[l]) * lv.w[l];
    for (int64_t i = 0; i < hw; ++i)
      for (int64_t c = 0; c < C; ++c) memory[static_cast<size_t>((lv.start[l] + i) * C + c)] = src[c * hw + i];
  }
  for (int64_t i = 0; i < T; ++i)
    for (int64_t c = 0; c < C; ++c) memory[static_cast<size_t>(i * C + c)] *= dw.valid_mask[i];

  // The scratch holds the largest graph of the call: the self-attention
  // scores (three K x K x Hd tensors and a few K x C ones), the widest
  // product, or the class head over all tokens.
  const int64_t widest = std::max({3 * C, 2 * C, F, Hd * kPoints * 2, 4 * nb, C});
  // One product needs its input copy, the raw product and the sum with the bias, hence the factor
  // 2 on the output width. A maximum suffices instead of a sum because reset() reuses the space
  // between products. A new, larger graph must be added here.
  const size_t floats = static_cast<size_t>(
      std::max({3 * K * K * Hd + 10 * K * C, K * (widest + 2 * widest), T * (C + 2 * N)}));
  Scratch scratch(floats * sizeof(float) + 64 * ggml_tensor_overhead() + ggml_graph_overhead_custom(2048, false) +
                      (1u << 20),
                  n_threads);
  if (!scratch.ok()) {
    logger()->error("failed to allocate the decoder scratch");
    return false;
  }

  // Query selection: the K tokens with the highest class logit.
  std::vector<float> logits(static_cast<size_t>(T * N));
  if (!apply(scratch, dw.enc_score, memory.data(), T, logits.data())) {
    logger()->error("decoder product failed");
    return false;
  }
  // Pairs a token's best logit with its index, so that the index survives the sort.
  std::vector<std::pair<float, int64_t>> best(static_cast<size_t>(T));
  for (int64_t i = 0; i < T; ++i) {
    float mx = -1e9f;
    for (int64_t c = 0; c < N; ++c) mx = std::max(mx, logits[static_cast<size_t>(i * N + c)]);
    best[static_cast<size_t>(i)] = {mx, i};
  }
  // Orders just the first K entries, best first. K must not exceed T, or the middle iterator would
  // pass the end.
  std::partial_sort(best.begin(), best.begin() + K, best.end(),
                    [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<float> tgt(static_cast<size_t>(K * C)), ref(static_cast<size_t>(K * 4)), anchor(static_cast<size_t>(K * 4));
  for (int64_t k = 0; k < K; ++k) {
    const int64_t i = best[static_cast<size_t>(k)].second;
    std::copy_n(memory.data() + i * C, C, tgt.data() + k * C);
    std::copy_n(dw.anchors + i * 4, 4, anchor.data() + k * 4);
  }
  bool ok = true;
  std::vector<float> delta, qpos;
  ok = ok && apply_head(scratch, dw.enc_bbox, tgt.data(), K, &delta);
  // Anchors are stored before the sigmoid, so the predicted correction is added first and the box
  // then lands between 0 and 1. Correction 0 on anchor 0 gives 0.5.
  if (ok)
    for (size_t i = 0; i < ref.size(); ++i) ref[i] = sigmoid(delta[i] + anchor[i]);
  // The position embedding comes from these first boxes and is reused unchanged by all layers,
  // although ref moves on.
  ok = ok && apply_head(scratch, dw.query_pos, ref.data(), K, &qpos);
  if (!ok) {
    logger()->error("decoder product failed");
    return false;
  }
  // The head's last layer has no activation: its output is clamped instead.
  for (float& v : qpos) v = std::clamp(v, -10.0f, 10.0f);
  const double prep_ms = ms_since(prep_t0);
  logger()->info("  running decoder layers...");
  const auto layers_t0 = Clock::now();

  // Layer buffers.
  const size_t KC = static_cast<size_t>(K * C);
  std::vector<float> qin(KC), qkv1(KC * 3), qkv2(KC * 3), attn(KC), proj(KC);
  std::vector<float> offs(static_cast<size_t>(K * Hd * kPoints * 2)), awl(static_cast<size_t>(K * Hd * kPoints));
  std::vector<float> ca(KC), gin(KC * 2), gates(KC * 2), hid(static_cast<size_t>(K * F)), act(static_cast<size_t>(K * F / 2));
  // Refinement state.
  const float up = dw.up ? dw.up[0] : 0.0f, rs_raw = dw.reg_scale[0];
  const float a = std::fabs(up * rs_raw), rs = std::fabs(rs_raw);
  const std::vector<float> W = bin_values(R, a);
  std::vector<float> init_ref(static_cast<size_t>(K * 4)), corners(static_cast<size_t>(K * 4 * nb)),
      prev_corners(corners.size(), 0.0f), prev_tgt(KC, 0.0f), cin(KC), probs(static_cast<size_t>(nb));
  Timers tm;
  auto timed = [](double& acc, Clock::time_point t0) { acc += ms_since(t0); };

  for (int64_t l = 0; l < L && ok; ++l) {
    const LayerWeights& lw = dw.layers[static_cast<size_t>(l)];
    auto t0 = Clock::now();
    // Queries and keys carry the position embedding, values do not. That is why the same
    // projection runs twice: the first two thirds of qkv1 and the last third of qkv2 are used.
    for (size_t i = 0; i < KC; ++i) qin[i] = tgt[i] + qpos[i];
    ok = apply(scratch, lw.sa_qkv, qin.data(), K, qkv1.data()) && apply(scratch, lw.sa_qkv, tgt.data(), K, qkv2.data());
    timed(tm.qkv, t0);
    if (!ok) break;
    t0 = Clock::now();
    ok = self_attention(scratch, qkv1.data(), qkv1.data() + C, qkv2.data() + 2 * C, K, C, Hd, attn.data());
    timed(tm.scores, t0);
    if (!ok) break;
    t0 = Clock::now();
    ok = apply(scratch, lw.sa_proj, attn.data(), K, proj.data());
    for (size_t i = 0; i < KC; ++i) tgt[i] += proj[i];
    rms_norm(tgt.data(), K, C, lw.rms1);
    timed(tm.out_proj, t0);
    if (!ok) break;

    t0 = Clock::now();
    // Must be formed anew, because self-attention has just changed tgt.
    for (size_t i = 0; i < KC; ++i) qin[i] = tgt[i] + qpos[i];
    ok = apply(scratch, lw.ca_offsets, qin.data(), K, offs.data()) &&
         apply(scratch, lw.ca_weights, qin.data(), K, awl.data());
    // Samples around ref as the previous layer left it; the first layer uses the boxes from query
    // selection.
    if (ok) deformable_attention_cpu(memory.data(), ref.data(), offs.data(), awl.data(), lw.pts_scale, lv, C, K, Hd, ca.data());
    timed(tm.cross, t0);
    if (!ok) break;

    t0 = Clock::now();
    // Feature and cross-attention result are joined into one row of 2 * C, so both gates can
    // depend on both inputs.
    for (int64_t k = 0; k < K; ++k) {
      std::copy_n(tgt.data() + k * C, C, gin.data() + k * 2 * C);
      std::copy_n(ca.data() + k * C, C, gin.data() + k * 2 * C + C);
    }
    ok = apply(scratch, lw.gate, gin.data(), K, gates.data());
    for (int64_t k = 0; k < K && ok; ++k)
      for (int64_t c = 0; c < C; ++c) {
        const float g0 = sigmoid(gates[static_cast<size_t>(k * 2 * C + c)]);
        const float g1 = sigmoid(gates[static_cast<size_t>(k * 2 * C + C + c)]);
        // The two gates are independent and need not sum to 1. This replaces a plain residual sum:
        // with g0 near 0 the old feature is dropped.
        float& t = tgt[static_cast<size_t>(k * C + c)];
        t = g0 * t + g1 * ca[static_cast<size_t>(k * C + c)];
      }
    rms_norm(tgt.data(), K, C, lw.gate_rms);
    timed(tm.gateway, t0);
    if (!ok) break;

    t0 = Clock::now();
    ok = apply(scratch, lw.ffn_w12, tgt.data(), K, hid.data());
    // The first half of the hidden row passes through SiLU and scales the second half, so F inputs
    // become F / 2.
    for (int64_t k = 0; k < K && ok; ++k)
      for (int64_t j = 0; j < F / 2; ++j)
        act[static_cast<size_t>(k * (F / 2) + j)] =
            silu(hid[static_cast<size_t>(k * F + j)]) * hid[static_cast<size_t>(k * F + F / 2 + j)];
    ok = ok && apply(scratch, lw.ffn_w3, act.data(), K, proj.data());
    // The clamp bounds the sum before rms_norm squares it: the squares stay below about 4.3e9, far
    // from float overflow.
    for (size_t i = 0; i < KC; ++i) tgt[i] = std::clamp(tgt[i] + proj[i], -65504.0f, 65504.0f);
    rms_norm(tgt.data(), K, C, lw.rms3);
    timed(tm.ffn, t0);
    if (!ok) break;

    // Box refinement.
    if (l == 0) {
      std::vector<float> pre;
      ok = apply_head(scratch, dw.pre_bbox, tgt.data(), K, &pre);
      if (!ok) break;
      for (size_t i = 0; i < init_ref.size(); ++i) {
        const float r = ref[i];
        // The logarithm undoes the sigmoid, so the correction is added in logit space; r = 0.5
        // with correction 0 stays 0.5. The 1e-8 avoids a division by zero at r = 1.
        init_ref[i] = sigmoid(pre[i] + std::log(r / (1.0f - r + 1e-8f)));
      }
    }
    for (size_t i = 0; i < KC; ++i) cin[i] = tgt[i] + prev_tgt[i];
    std::vector<float> head;
    ok = apply_head(scratch, lw.bbox, cin.data(), K, &head);
    if (!ok) break;
    // Bin logits add up over the layers, so a layer predicts a change to the distribution found so
    // far. The first one starts from zeros.
    for (size_t i = 0; i < corners.size(); ++i) corners[i] = head[i] + prev_corners[i];
    for (int64_t k = 0; k < K; ++k) {
      float dist[4];
      for (int j = 0; j < 4; ++j) {
        softmax(corners.data() + (k * 4 + j) * nb, nb, probs.data());
        float e = 0.0f;
        // The distance is the mean of the bin values under the side's probabilities, so it can
        // fall between two bins.
        for (int64_t i = 0; i < nb; ++i) e = std::fma(probs[static_cast<size_t>(i)], W[static_cast<size_t>(i)], e);
        dist[j] = e;
      }
      const float* ir = init_ref.data() + k * 4;
      const float cx = ir[0], cy = ir[1], bw = ir[2], bh = ir[3];
      // Sides are ordered left, top, right, bottom. With rs = 4, cx = 0.5 and bw = 0.2, distances
      // of 0 return the base edges 0.4 and 0.6; a left distance of 1 moves x1 to 0.5 - 3 * 0.05 =
      // 0.35.
      const float x1 = cx - (0.5f * rs + dist[0]) * (bw / rs), y1 = cy - (0.5f * rs + dist[1]) * (bh / rs);
      const float x2 = cx + (0.5f * rs + dist[2]) * (bw / rs), y2 = cy + (0.5f * rs + dist[3]) * (bh / rs);
      float* r = ref.data() + k * 4;
      r[0] = 0.5f * (x1 + x2), r[1] = 0.5f * (y1 + y2), r[2] = x2 - x1, r[3] = y2 - y1;
    }
    prev_corners = corners;
    // The last layer's features need no copy, since no further layer reads prev_tgt.
    if (l < L - 1) prev_tgt = tgt;
  }
  if (!ok) {
    logger()->error("decoder product failed");
    return false;
  }
  const double layers_ms = ms_since(layers_t0);
  logger()->info("  decoder layers done");

  // Class scores plus the quality term of the final box distributions.
  const auto score_t0 = Clock::now();
  std::vector<float> cls(static_cast<size_t>(K * N));
  for (int64_t k = 0; k < K; ++k)
    for (int64_t c = 0; c < N; ++c) {
      float v = dw.score.b[c];
      for (int64_t u = 0; u < C; ++u) v += tgt[static_cast<size_t>(k * C + u)] * dw.score.w[c * C + u];
      cls[static_cast<size_t>(k * N + c)] = v;
    }
  const int64_t H = dw.lqe_hidden;
  const int64_t top = std::min<int64_t>(6, nb);
  for (int64_t k = 0; k < K; ++k) {
    float feat[28] = {};
    for (int j = 0; j < 4; ++j) {
      softmax(corners.data() + (k * 4 + j) * nb, nb, probs.data());
      // Sorting destroys the bin order, which is acceptable here because probs is refilled for the
      // next side.
      std::partial_sort(probs.begin(), probs.begin() + top, probs.end(), std::greater<float>());
      float sum = 0.0f;
      // Side j fills slots 7j to 7j + 5 and puts the mean in 7j + 6; side 1 uses 7 to 12 and 13. A
      // sharp distribution gives a large first value: all mass in one bin yields 1, five zeros and
      // a mean of 1/6. With fewer than six bins the unused slots stay 0.
      for (int64_t i = 0; i < top; ++i) sum += feat[7 * j + i] = probs[static_cast<size_t>(i)];
      feat[7 * j + 6] = sum / 6.0f;
    }
    float q = dw.lqe1_b[0];
    for (int64_t i = 0; i < H; ++i) {
      float h = dw.lqe0_b[i];
      for (int f = 0; f < 28; ++f) h += feat[f] * dw.lqe0_w[i * 28 + f];
      q += std::max(0.0f, h) * dw.lqe1_w[i];
    }
    // The same term is added to all classes of a query, so it shifts the score against the
    // threshold without changing which class wins.
    for (int64_t c = 0; c < N; ++c) cls[static_cast<size_t>(k * N + c)] += q;
  }
  result->clear();
  const float sx = static_cast<float>(input.width), sy = static_cast<float>(input.height);
  for (int64_t k = 0; k < K; ++k) {
    // A query yields at most one detection, for its best class. Overlapping boxes of different
    // queries are all kept.
    float bestp = 0.0f;
    int32_t id = -1;
    for (int64_t c = 0; c < N; ++c) {
      const float s = sigmoid(cls[static_cast<size_t>(k * N + c)]);
      if (s > bestp) bestp = s, id = static_cast<int32_t>(c);
    }
    if (!(bestp > threshold)) continue;
    const float* r = ref.data() + k * 4;
    // Boxes are fractions of the image, so scaling by the caller's size undoes the resize. Centre
    // (0.5, 0.5) and size (0.2, 0.4) on 1920 x 1080 give corners (768, 324) and (1152, 756).
    result->push_back(DeimDetection{id, bestp, (r[0] - 0.5f * r[2]) * sx, (r[1] - 0.5f * r[3]) * sy,
                                    (r[0] + 0.5f * r[2]) * sx, (r[1] + 0.5f * r[3]) * sy});
  }
  const double score_ms = ms_since(score_t0);
  logger()->info("detected {} objects (threshold={:.2f})", result->size(), threshold);
  logger()->info("=== Timing breakdown (ms) ===");
  logger()->info("  Backbone+Encoder:   {:7.1f}", enc.compute_ms);
  logger()->info("  Decoder prep:       {:7.1f}", prep_ms);
  logger()->info("  Decoder layers:     {:7.1f}", layers_ms);
  logger()->info("    SA QKV proj:      {:7.1f}", tm.qkv);
  logger()->info("    SA scores+softmax:{:7.1f}", tm.scores);
  logger()->info("    SA output proj:   {:7.1f}", tm.out_proj);
  logger()->info("    Cross-attention:  {:7.1f}", tm.cross);
  logger()->info("    Gateway:          {:7.1f}", tm.gateway);
  logger()->info("    FFN:              {:7.1f}", tm.ffn);
  logger()->info("  Score + LQE:        {:7.1f}", score_ms);
  return true;
}

std::vector<DeimDetection> deim_predict(DeimModel& m, const DeimInput& input, int32_t n_threads, float threshold) {
  // Resolved once per detection, so encoder and decoder run with the same count.
  const int n = resolve_threads(n_threads);
  logger()->info("using {} threads", n);
  logger()->info("backend: {}", "CPU");
  const auto t0 = Clock::now();
  EncoderOutputs enc;
  // The decoder reads the encoder's maps, so a failure ends the call here. The caller sees an
  // empty list, the same as when nothing was found; the log tells them apart.
  if (!run_encoder(m, input, n, &enc)) return {};
  std::vector<DeimDetection> out;
  if (!run_decoder(m, enc, input, n, threshold, &out)) return {};
  logger()->info("  TOTAL:              {:7.1f}", ms_since(t0));
  return out;
}

}  // namespace deim
