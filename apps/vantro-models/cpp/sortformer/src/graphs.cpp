// The Sortformer network as ggml graphs: the log-mel front end, the
// subsampling pre-encoder, and the main network (conformer with
// relative-position attention, projection, post-norm transformer, sigmoid
// head), single and batched over equal-length sequences.
#include <algorithm>
#include <cmath>
#include <exception>
#include <string>
#include <vector>

#include <ggml-cpu.h>

#include "sortformer_internal.h"
#include "vx_common/compute.hpp"
#include "vx_common/conformer_ops.hpp"
#include "vx_common/conv_front.hpp"
#include "vx_common/context.hpp"

namespace sortformer {

namespace {

constexpr int kPreNodes = 512;
constexpr int kMainNodes = 32768;

// The model whose transposed matrices the graph being built on this thread
// takes for its products (half_product), or none: set for the building of
// a CPU graph by HalfProducts.
thread_local const SortformerModel* t_half_model = nullptr;

struct HalfProducts {
  HalfProducts(const SortformerModel& m, bool on) {
    t_half_model = on && !m.transposed.empty() && half_products_on_cpu() ? &m : nullptr;
  }
  ~HalfProducts() { t_half_model = nullptr; }
};

// The product of x with a half-precision w by half_product where the model
// keeps w transposed and the operands suit it, else nullptr.
ggml_tensor* half_linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  if (!t_half_model) return nullptr;
  ggml_tensor* wt = transposed_of(ctx, *t_half_model, w);
  return wt && half_product_fits(x, wt) ? half_product(ctx, x, wt, b) : nullptr;
}

// x through w by ggml's product, no bias; the rows of every sequence of a
// batch go through one matrix product.
ggml_tensor* product(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w) {
  if (x->ne[2] > 1 && x->ne[3] == 1 && ggml_is_contiguous(x)) {
    ggml_tensor* y = ggml_mul_mat(ctx, w, ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1] * x->ne[2]));
    return ggml_reshape_3d(ctx, y, y->ne[0], x->ne[1], x->ne[2]);
  }
  return ggml_mul_mat(ctx, w, x);
}

// A linear layer.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  if (ggml_tensor* y = half_linear(ctx, x, w, b)) return y;
  ggml_tensor* y = product(ctx, x, w);
  return b ? ggml_add(ctx, y, b) : y;
}

// A linear layer then SiLU or ReLU: on the CPU, ggml's product then the
// bias and the activation in one pass.
ggml_tensor* linear_silu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, bool cpu) {
  if (ggml_tensor* y = half_linear(ctx, x, w, b)) return ggml_silu(ctx, y);
  return b ? vx_common::conformer_bias_silu(ctx, product(ctx, x, w), b, cpu) : ggml_silu(ctx, product(ctx, x, w));
}

ggml_tensor* linear_relu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, bool cpu) {
  if (ggml_tensor* y = half_linear(ctx, x, w, b)) return ggml_relu(ctx, y);
  return b ? vx_common::conformer_bias_relu(ctx, product(ctx, x, w), b, cpu) : ggml_relu(ctx, product(ctx, x, w));
}

// r + a linear layer of x: on the CPU, ggml's product then its bias and the
// sum in one pass.
ggml_tensor* add_linear(ggml_context* ctx, ggml_tensor* r, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, bool cpu) {
  if (ggml_tensor* y = half_linear(ctx, x, w, b)) return ggml_add(ctx, r, y);
  return b ? vx_common::conformer_add_bias(ctx, r, product(ctx, x, w), b, cpu) : ggml_add(ctx, r, product(ctx, x, w));
}

// LN (eps 1e-5) * w + b: on the CPU one pass of the conformers' shared
// operation, else ggml's norm, product and sum.
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, bool cpu) {
  return vx_common::conformer_layer_norm(ctx, x, w, b, 1e-5f, cpu);
}

// x [in, n] (contiguous) through w [in, out] time-major: [n, out], one row
// per output over all n positions. An F32 w takes x as the product's first
// operand; a half-precision one (the product's second operand must be F32)
// the usual product, then a transposing copy.
ggml_tensor* time_major(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w) {
  if (w->type == GGML_TYPE_F32) return ggml_mul_mat(ctx, x, w);
  if (t_half_model)
    if (ggml_tensor* wt = transposed_of(ctx, *t_half_model, w); wt && half_product_fits(x, wt))
      return half_product_time_major(ctx, x, wt);
  return ggml_cont(ctx, ggml_transpose(ctx, ggml_mul_mat(ctx, w, x)));
}

// The queries [w, T B] (their rows at any stride) and the keys time-major
// [T B, w] of the rows xr [in, T B] through the fused projection wf (the
// queries' w rows first, then the keys', then, with `values`, the values'),
// with the queries' bias the first w of bf; with `values` also the values
// [w, T B] (their rows at any stride), without their bias. With the
// model's transposed matrices each comes from a product of its own, the
// queries' with their bias (*bq stays nullptr); otherwise one ggml product
// gives them all, the keys by a transposing copy, and *bq is the queries'
// bias for the attention operation to add.
void project_heads(ggml_context* ctx, ggml_tensor* xr, ggml_tensor* wf, ggml_tensor* bf, int64_t w, bool values,
                   ggml_tensor** q, ggml_tensor** km, ggml_tensor** vals, ggml_tensor** bq) {
  const int64_t n = xr->ne[1];
  auto rows = [&](int64_t first, int64_t count) {
    return ggml_view_2d(ctx, wf, wf->ne[0], count, wf->nb[1], first * wf->nb[1]);
  };
  if (ggml_tensor* y = half_linear(ctx, xr, rows(0, w), ggml_view_1d(ctx, bf, w, 0))) {
    *q = y;
    *km = time_major(ctx, xr, rows(w, w));
    if (values) *vals = linear(ctx, xr, rows(2 * w, w), nullptr);
    return;
  }
  ggml_tensor* all = ggml_mul_mat(ctx, rows(0, (values ? 3 : 2) * w), xr);  // [2 w or 3 w, T B]
  *q = ggml_view_2d(ctx, all, w, n, all->nb[1], 0);
  *km = ggml_cont(ctx, ggml_transpose(ctx, ggml_view_2d(ctx, all, w, n, all->nb[1], w * sizeof(float))));
  if (values) *vals = ggml_view_2d(ctx, all, w, n, all->nb[1], 2 * w * sizeof(float));
  *bq = ggml_view_1d(ctx, bf, w, 0);
}

// View of `heads` heads of width hd taken at feature offset `off` of a
// [3 w, T, B] projection: [hd, heads, T, B].
ggml_tensor* head_view(ggml_context* ctx, ggml_tensor* qkv, int64_t hd, int64_t heads, int64_t off) {
  return ggml_view_4d(ctx, qkv, hd, heads, qkv->ne[1], qkv->ne[2], hd * sizeof(float), qkv->nb[1], qkv->nb[2],
                      off * sizeof(float));
}

// A sequence is padded with zero rows up to a multiple of this (the padded
// keys masked out of the softmax, the padded rows zeroed before the
// convolution over time): with every dimension of the attention products a
// multiple of 16 the CPU backend runs them as blocked matrix products
// instead of one dot product per element, and one graph serves every length
// up to the next multiple.
constexpr int64_t kAttnAlign = 16;

int64_t align_up(int64_t n) { return (n + kAttnAlign - 1) / kAttnAlign * kAttnAlign; }

// Half a feed-forward step, x + s (W2 silu(W1 norm(x) + b1) + b2), with s 1
// when the model's second matrix and bias carry the half already.
ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* nw, ggml_tensor* nb, ggml_tensor* w1,
                          ggml_tensor* b1, ggml_tensor* w2, ggml_tensor* b2, float s, bool cpu) {
  ggml_tensor* y = linear_silu(ctx, layer_norm(ctx, x, nw, nb, cpu), w1, b1, cpu);
  if (s == 1.0f) return add_linear(ctx, x, y, w2, b2, cpu);
  return ggml_add(ctx, x, ggml_scale(ctx, linear(ctx, y, w2, b2), s));
}

// The conformer's relative-position attention of layer li on the
// normalised rows xn [d, T, B] (T a multiple of kAttnAlign), by the CPU
// attention operation: keys time-major, one row per channel over every
// sequence ([T B, d]). The keys' bias adds the same to all of a query's
// scores, which the softmax takes away; the values' is carried by the
// output projection's (each query's weights sum to 1). Returns the heads'
// outputs [d, T, B].
ggml_tensor* conformer_attention_cpu(ggml_context* ctx, const ConformerLayer& l, ggml_tensor* xn, const GraphCache& c,
                                     size_t li, ggml_tensor* mask, int64_t H) {
  const int64_t d = xn->ne[0], hd = d / H, T = xn->ne[1], B = xn->ne[2];
  ggml_tensor* xr = ggml_reshape_2d(ctx, xn, d, T * B);
  ggml_tensor *q, *km, *bq = nullptr;
  project_heads(ctx, xr, l.qk_w, l.qk_b, d, false, &q, &km, nullptr, &bq);
  q = ggml_view_4d(ctx, q, hd, H, T, B, hd * sizeof(float), q->nb[1], q->nb[1] * T, 0);
  // Query i and key j read the kept row of distance i - j.
  return rel_attention(ctx, q, km, linear(ctx, xr, l.v_w, nullptr), c.pos_proj[li], l.sa_pos_bias_u,
                       l.sa_pos_bias_v, c.pos_t - 1, mask, bq);
}

// The same in ggml's own operations, for backends other than the CPU's:
// scores as blocked products per block of queries, the kept positional rows
// head-major.
ggml_tensor* conformer_attention_ggml(ggml_context* ctx, const ConformerLayer& l, ggml_tensor* xn,
                                      const GraphCache& c, size_t li, ggml_tensor* mask, int64_t H) {
  const int64_t d = xn->ne[0], hd = d / H, T = xn->ne[1], B = xn->ne[2], Tp = T;
  // Relative positions: the rows for length T are those of the kept table
  // for pos_t >= T from row pos_t - T on, row T - 1 - i + j holding the
  // distance of query i to key j. A block of nq queries needs T + nq - 1 of
  // them (rounded up so that the scores against them are a blocked product
  // too): n blocks take (1 + 1/n) / 2 of the products the full 2T - 1 rows
  // would for every query, and blocks of some 160 queries and more keep the
  // products of a head long enough to pay for their start (at most 8, which
  // bounds the graph's nodes for any length).
  const int64_t n_blocks = T < 2 * kAttnAlign ? 1 : std::clamp<int64_t>(T / 160, 2, 8);
  const int64_t Q = std::min(T, align_up((T + n_blocks - 1) / n_blocks));
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  ggml_tensor* qk = linear(ctx, xn, l.qk_w, l.qk_b);  // [2d, T, B]
  ggml_tensor* q = head_view(ctx, qk, hd, H, 0);
  // Keys are read in place: the products take their rows at any stride.
  ggml_tensor* k = ggml_permute(ctx, head_view(ctx, qk, hd, H, d), 0, 2, 1, 3);  // [hd, T, H, B]
  ggml_tensor* qh = ggml_permute(ctx, q, 0, 2, 1, 3);                          // [hd, T, H, B]
  ggml_tensor* vm = time_major(ctx, ggml_reshape_2d(ctx, xn, d, T * B), l.v_w);
  ggml_tensor* vt = ggml_view_4d(ctx, vm, Tp, hd, H, B, vm->nb[1], hd * vm->nb[1], T * sizeof(float), 0);
  ggml_tensor* kept = c.pos_proj[li];
  // The heads' outputs [hd, H, T, B], written block of queries by block.
  ggml_tensor* o = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d, T, B);
  for (int64_t i0 = 0; i0 < T; i0 += Q) {
    const int64_t nq = std::min(Q, T - i0);
    ggml_tensor* qb = ggml_view_4d(ctx, qh, hd, nq, H, B, qh->nb[1], qh->nb[2], qh->nb[3], i0 * qh->nb[1]);
    // The biased queries come out contiguous head by head: [hd, nq, H, B].
    ggml_tensor* qu = ggml_add(ctx, qb, ggml_reshape_3d(ctx, l.sa_pos_bias_u, hd, 1, H));
    ggml_tensor* qv = ggml_add(ctx, qb, ggml_reshape_3d(ctx, l.sa_pos_bias_v, hd, 1, H));
    ggml_tensor* ac = ggml_mul_mat(ctx, k, qu);  // [Tp, nq, H, B]
    // Query i needs the rows T-1-i+j of the length-T table, so the block
    // needs its rows from T-nq-i0 on, lq of them (T + nq - 1 rounded up).
    const int64_t lq = align_up(T + nq - 1);
    ggml_tensor* p = ggml_view_3d(ctx, kept, hd, lq, H, kept->nb[1], kept->nb[2], (c.pos_t - nq - i0) * kept->nb[1]);
    ggml_tensor* bdf = ggml_mul_mat(ctx, p, qv);  // [lq, nq, H, B]
    // The block's query r needs column nq-1-r+j for key j, which a view
    // with row stride lq-1 picks out.
    ggml_tensor* bd = ggml_view_4d(ctx, bdf, Tp, nq, H, B, (lq - 1) * sizeof(float), bdf->nb[2], bdf->nb[3],
                                   (nq - 1) * sizeof(float));
    ggml_tensor* attn = ggml_soft_max_ext(ctx, ggml_add(ctx, ac, bd), mask, scale, 0.0f);
    ggml_tensor* ob = ggml_mul_mat(ctx, vt, attn);  // [hd, nq, H, B]
    o = ggml_set_inplace(ctx, o, ggml_permute(ctx, ob, 0, 2, 1, 3), hd * sizeof(float), o->nb[1], o->nb[2],
                         i0 * o->nb[1]);
  }
  return o;
}

// The transformer's plain softmax attention on x [h, T, B] by the CPU
// attention operation: queries, keys and values from the fused projection,
// the keys time-major as in the conformer ([T B, h]) and without their bias
// (the same for all of a query's scores), the values' added to the output
// (each query's weights sum to 1). Returns [h, T, B].
ggml_tensor* transformer_attention_cpu(ggml_context* ctx, const TransformerLayer& l, ggml_tensor* x,
                                       ggml_tensor* mask, int64_t Ht) {
  const int64_t h = x->ne[0], hh = h / Ht, T = x->ne[1], B = x->ne[2];
  ggml_tensor* xr = ggml_reshape_2d(ctx, x, h, T * B);
  ggml_tensor *q, *km, *vals, *bq = nullptr;
  project_heads(ctx, xr, l.qkv_w, l.qkv_b, h, true, &q, &km, &vals, &bq);
  q = ggml_view_4d(ctx, q, hh, Ht, T, B, hh * sizeof(float), q->nb[1], q->nb[1] * T, 0);
  ggml_tensor* o = dot_attention(ctx, q, km, vals, mask, bq);  // [h, T, B]
  return ggml_add(ctx, o, ggml_view_1d(ctx, l.qkv_b, h, 2 * h * sizeof(float)));
}

// The same in ggml's fused attention, the heads read in place ([hh, T, H',
// B] views), with the key mask in half precision.
ggml_tensor* transformer_attention_ggml(ggml_context* ctx, const TransformerLayer& l, ggml_tensor* x,
                                        ggml_tensor* key_mask16, int64_t Ht) {
  const int64_t h = x->ne[0], hh = h / Ht, T = x->ne[1], B = x->ne[2];
  ggml_tensor* qkv = linear(ctx, x, l.qkv_w, l.qkv_b);
  auto heads = [&](int64_t off) { return ggml_permute(ctx, head_view(ctx, qkv, hh, Ht, off), 0, 2, 1, 3); };
  ggml_tensor* o = ggml_flash_attn_ext(ctx, heads(0), heads(h), heads(2 * h), key_mask16,
                                       1.0f / std::sqrt(static_cast<float>(hh)), 0.0f, 0.0f);
  return ggml_reshape_3d(ctx, o, h, T, B);
}

// The network on inp [d, T, B] (T a multiple of kAttnAlign, the rows of a
// sequence from its length on zero) with the positional table pos
// [d, 2T - 1], the key mask [T, T] (0 for a sequence's keys, minus infinity
// for the padding after them) and the row mask [d, T] (1 for its rows, 0 for
// the padding).
ggml_tensor* build_network(ggml_context* ctx, const SortformerModel& m, ggml_tensor* inp, const GraphCache& c,
                           ggml_tensor* mask, ggml_tensor* key_mask16, ggml_tensor* row_mask) {
  const Hparams& hp = m.hp;
  const int64_t d = hp.enc_d_model, H = hp.enc_n_heads, hd = d / H, T = inp->ne[1], B = inp->ne[2];
  const int64_t K = hp.enc_conv_kernel;
  const bool cpu = c.on_cpu;
  ggml_tensor* x = ggml_scale(ctx, inp, std::sqrt(static_cast<float>(d)));
  for (size_t li = 0; li < m.enc.size(); ++li) {
    const ConformerLayer& l = m.enc[li];
    x = feed_forward(ctx, x, l.norm_ff1_w, l.norm_ff1_b, l.ff1_l1_w, l.ff1_l1_b, l.ff1_l2_w, l.ff1_l2_b,
                     l.ff_out_scale, cpu);

    // Relative-position self-attention.
    // The layer norm's weight and bias are folded into the projections.
    ggml_tensor* xn = vx_common::conformer_layer_norm(ctx, x, nullptr, nullptr, 1e-5f, cpu);
    ggml_tensor* o = c.cpu_ops ? conformer_attention_cpu(ctx, l, xn, c, li, mask, H)
                               : conformer_attention_ggml(ctx, l, xn, c, li, mask, H);
    x = add_linear(ctx, x, o, l.sa_out_w, l.attn_out_b, cpu);

    // Convolution module.
    ggml_tensor* y = layer_norm(ctx, x, l.norm_c_w, l.norm_c_b, cpu);
    ggml_tensor* pw1 = ggml_reshape_2d(ctx, l.pw1_w, d, 2 * d);
    // The gated linear unit with the padded rows zeroed (the mask is 0 or
    // 1), written time-major between zero margins for the depthwise
    // convolution over time: on the CPU in one pass, else into the margins
    // of the kept row buffer.
    ggml_tensor* h = half_linear(ctx, y, pw1, l.pw1_b);
    ggml_tensor* pb = h ? nullptr : l.pw1_b;
    if (!h) h = product(ctx, y, pw1);  // [2d, T, B]
    ggml_tensor* rows = cpu ? vx_common::conformer_glu_time_major(ctx, h, pb, row_mask, K / 2, K - 1 - K / 2) : nullptr;
    if (!rows) {
      y = ggml_mul(ctx, vx_common::conformer_glu(ctx, h, cpu, pb), row_mask);
      ggml_tensor* cr = c.conv_rows;  // [T + K - 1, d, B]
      rows = ggml_set_inplace(ctx, cr, ggml_cont(ctx, ggml_transpose(ctx, y)), cr->nb[1], cr->nb[2], cr->nb[3],
                              (K / 2) * sizeof(float));
    }
    // Each output the sum over the taps in tap order; the taps carry the
    // batch normalisation's scale, the shift its bias too.
    y = vx_common::conformer_bias_silu(ctx, ggml_ssm_conv(ctx, rows, l.dw_taps), l.conv_shift, cpu);  // [d, T, B]
    x = add_linear(ctx, x, y, ggml_reshape_2d(ctx, l.pw2_w, d, d), l.pw2_b, cpu);

    x = feed_forward(ctx, x, l.norm_ff2_w, l.norm_ff2_b, l.ff2_l1_w, l.ff2_l1_b, l.ff2_l2_w, l.ff2_l2_b,
                     l.ff_out_scale, cpu);
    x = layer_norm(ctx, x, l.norm_out_w, l.norm_out_b, cpu);
  }
  x = linear(ctx, x, m.proj_w, m.proj_b);  // [h, T, B]
  const int64_t Ht = hp.tf_n_heads;
  for (const TransformerLayer& l : m.tf) {
    ggml_tensor* o = c.cpu_ops ? transformer_attention_cpu(ctx, l, x, mask, Ht)
                               : transformer_attention_ggml(ctx, l, x, key_mask16, Ht);
    x = layer_norm(ctx, add_linear(ctx, x, o, l.out_w, l.out_b, cpu), l.ln1_w, l.ln1_b, cpu);
    ggml_tensor* f = linear_relu(ctx, x, l.fc_in_w, l.fc_in_b, cpu);
    x = layer_norm(ctx, add_linear(ctx, x, f, l.fc_out_w, l.fc_out_b, cpu), l.ln2_w, l.ln2_b, cpu);
  }
  ggml_tensor* y = ggml_relu(ctx, x);
  y = linear_relu(ctx, y, m.head1_w, m.head1_b, cpu);
  return ggml_sigmoid(ctx, linear(ctx, y, m.head2_w, m.head2_b));  // [n_spk, T, B]
}

ggml_tensor* conv_bias(ggml_context* ctx, ggml_tensor* x, ggml_tensor* b) {
  return ggml_add(ctx, x, ggml_reshape_3d(ctx, b, 1, 1, b->ne[0]));
}

}  // namespace

std::unique_ptr<mel::MelProcessor> make_mel_processor(const SortformerModel& m, ggml_backend_t backend) {
  logger()->info("mel backend: {}", backend ? ggml_backend_name(backend) : "NULL");
  if (!backend || m.hp.n_fft <= 0 || m.hp.hop_samples <= 0 || m.hp.n_mels <= 0) return nullptr;
  try {
    mel::MelFilterBankConfig fb;
    fb.sample_rate = static_cast<uint32_t>(m.hp.sample_rate);
    fb.n_fft = static_cast<uint32_t>(m.hp.n_fft);
    fb.n_mels = static_cast<uint32_t>(m.hp.n_mels);
    fb.f_min = 0.0f;
    fb.f_max = 0.0f;
    fb.mel_scale = 1;
    fb.slaney_norm = true;
    mel::MelConfig cfg;
    cfg.sample_rate = fb.sample_rate;
    cfg.n_fft = fb.n_fft;
    cfg.win_length = static_cast<uint32_t>(m.hp.window_samples);
    cfg.hop_length = static_cast<uint32_t>(m.hp.hop_samples);
    cfg.n_mels = fb.n_mels;
    cfg.centered_frame_count = 1;
    cfg.preemphasis = 0.97f;
    cfg.log_kind = 1;
    cfg.log_offset = 5.9604645e-8f;  // 2^-24
    cfg.normalization = 0;
    cfg.symmetric_window = 1;
    return mel::MelProcessor::create(cfg, mel::build_mel_filter_bank(fb), backend);
  } catch (const std::exception& e) {
    logger()->error("mel front end: {}", e.what());
    return nullptr;
  }
}

std::vector<float> positional_table(int32_t t, int32_t d) {
  std::vector<float> out(static_cast<size_t>(2 * t - 1) * static_cast<size_t>(d));
  for (int32_t r = 0; r < 2 * t - 1; ++r) {
    const float position = static_cast<float>(t - 1 - r);
    for (int32_t j = 0; j < d; ++j) {
      const float div = std::pow(10000.0f, static_cast<float>(j - j % 2) / static_cast<float>(d));
      const float a = position / div;
      out[static_cast<size_t>(r) * d + j] = (j % 2 == 0) ? std::sin(a) : std::cos(a);
    }
  }
  return out;
}

void GraphCache::reset() {
  release_graph();
  if (alloc) ggml_gallocr_free(alloc);
  alloc = nullptr;
  if (pos_buf) ggml_backend_buffer_free(pos_buf);
  pos_buf = nullptr;
  if (pos_ctx) vx_common::free_context(pos_ctx);
  pos_ctx = nullptr;
  pos_proj.clear();
  pos_t = 0;
}

namespace {

// Makes the kept projected positional rows cover length t (at least).
bool project_positions(GraphCache& c, const SortformerModel& m, int32_t t, ggml_backend_t backend) {
  if (c.pos_t >= t && c.pos_time_major == c.cpu_ops) return true;
  const int64_t d = m.hp.enc_d_model, H = m.hp.enc_n_heads, hd = d / H, rows = 2 * int64_t{t};
  const size_t n_layers = m.enc.size();
  if (c.pos_buf) ggml_backend_buffer_free(c.pos_buf);
  if (c.pos_ctx) vx_common::free_context(c.pos_ctx);
  c.pos_buf = nullptr;
  c.pos_proj.clear();
  c.pos_t = 0;
  ggml_init_params kp{(n_layers + 1) * ggml_tensor_overhead(), nullptr, true};
  c.pos_ctx = vx_common::new_context(kp);
  if (!c.pos_ctx) return false;
  for (size_t i = 0; i < n_layers; ++i)
    c.pos_proj.push_back(c.cpu_ops ? ggml_new_tensor_3d(c.pos_ctx, GGML_TYPE_F32, rows, hd, H)
                                   : ggml_new_tensor_3d(c.pos_ctx, GGML_TYPE_F32, hd, rows, H));
  c.pos_buf = ggml_backend_alloc_ctx_tensors(c.pos_ctx, backend);
  if (!c.pos_buf) return false;
  // One graph projects the table (2t - 1 rows and a zero row) through every
  // layer's positional weight, time-major or heads apart.
  const size_t nodes = 8 * n_layers + 8;
  ggml_init_params gp{nodes * ggml_tensor_overhead() + ggml_graph_overhead_custom(nodes, false), nullptr, true};
  ggml_context* ctx = vx_common::new_context(gp);
  if (!ctx) return false;
  ggml_tensor* table = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, rows);
  ggml_set_input(table);
  ggml_cgraph* gf = ggml_new_graph_custom(ctx, nodes, false);
  for (size_t i = 0; i < n_layers; ++i) {
    ggml_tensor* p = ggml_mul_mat(ctx, m.enc[i].sa_pos_w, table);  // [d, rows]
    if (c.cpu_ops) {
      ggml_build_forward_expand(gf, ggml_cpy(ctx, ggml_transpose(ctx, p), ggml_reshape_2d(ctx, c.pos_proj[i], rows, d)));
    } else {
      p = ggml_permute(ctx, ggml_reshape_3d(ctx, p, hd, H, rows), 0, 2, 1, 3);
      ggml_build_forward_expand(gf, ggml_cpy(ctx, p, c.pos_proj[i]));
    }
  }
  ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
  bool ok = alloc && ggml_gallocr_alloc_graph(alloc, gf);
  if (ok) {
    std::vector<float> values = positional_table(t, static_cast<int32_t>(d));
    values.resize(static_cast<size_t>(rows) * d, 0.0f);
    ggml_backend_tensor_set(table, values.data(), 0, values.size() * sizeof(float));
    ok = vx_common::compute_graph(backend, gf);
  }
  if (alloc) ggml_gallocr_free(alloc);
  vx_common::free_context(ctx);
  if (ok) {
    c.pos_t = t;
    c.pos_time_major = c.cpu_ops;
  }
  return ok;
}

}  // namespace

void GraphCache::release_graph() {
  if (ctx) vx_common::free_context(ctx);
  ctx = nullptr;
  if (conv_buf) ggml_backend_buffer_free(conv_buf);
  conv_buf = nullptr;
  if (conv_ctx) vx_common::free_context(conv_ctx);
  conv_ctx = nullptr;
  conv_rows = nullptr;
  graph = nullptr;
  t = b = len = 0;
  input = mask = mask16 = row_mask = preds = nullptr;
  mask16_values.clear();
  mask_values.clear();
  row_values.clear();
}

namespace {

// The front end on b windows in [n_mels, w, b] (frequency fastest), as CPU
// operations channel-last: the first and depthwise convolutions our own,
// each pointwise one a single product over every position of every window.
// Returns [d, u b].
ggml_tensor* pre_encoder_cpu(ggml_context* ctx, const SortformerModel& m, ggml_tensor* in) {
  const int64_t C = m.pre_channels;
  ggml_tensor* x = vx_common::conv3x3_s2_single(ctx, in, m.pre0_taps, m.pre0_b, vx_common::FrontActivation::Relu);  // [C, F1, T1, b]
  x = vx_common::depthwise3x3_s2(ctx, x, m.pre2_taps, m.pre2_b, vx_common::FrontActivation::None);
  auto pointwise = [&](ggml_tensor* y, ggml_tensor* w, ggml_tensor* bias) {
    ggml_tensor* rows = ggml_reshape_2d(ctx, y, C, ggml_nelements(y) / C);
    ggml_tensor* p = half_linear(ctx, rows, w, bias);
    if (!p) p = ggml_add_inplace(ctx, ggml_mul_mat(ctx, w, rows), bias);
    return ggml_reshape_4d(ctx, ggml_relu_inplace(ctx, p), y->ne[0], y->ne[1], y->ne[2], y->ne[3]);
  };
  x = pointwise(x, m.pre3_half, m.pre3_b);
  x = vx_common::depthwise3x3_s2(ctx, x, m.pre5_taps, m.pre5_b, vx_common::FrontActivation::None);
  x = pointwise(x, m.pre6_half, m.pre6_b);  // [C, F, u, b]
  // One vector per time step, channel by channel, frequency fastest.
  const int64_t F = x->ne[1], u = x->ne[2], b = x->ne[3];
  x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));  // [F, C, u, b]
  return ggml_add(ctx, ggml_mul_mat(ctx, m.pre_out_w, ggml_reshape_2d(ctx, x, F * C, u * b)), m.pre_out_b);
}

// The same in ggml's own operations (other backends), images channel-first.
ggml_tensor* pre_encoder_ggml(ggml_context* ctx, const SortformerModel& m, ggml_tensor* in) {
  ggml_tensor* x = ggml_reshape_4d(ctx, in, in->ne[0], in->ne[1], 1, in->ne[2]);
  x = ggml_relu(ctx, conv_bias(ctx, ggml_conv_2d(ctx, m.pre0_w, x, 2, 2, 1, 1, 1, 1), m.pre0_b));
  x = conv_bias(ctx, ggml_conv_2d_dw_direct(ctx, m.pre2_w, x, 2, 2, 1, 1, 1, 1), m.pre2_b);
  x = ggml_relu(ctx, conv_bias(ctx, ggml_conv_2d(ctx, m.pre3_w, x, 1, 1, 0, 0, 1, 1), m.pre3_b));
  x = conv_bias(ctx, ggml_conv_2d_dw_direct(ctx, m.pre5_w, x, 2, 2, 1, 1, 1, 1), m.pre5_b);
  x = ggml_relu(ctx, conv_bias(ctx, ggml_conv_2d(ctx, m.pre6_w, x, 1, 1, 0, 0, 1, 1), m.pre6_b));
  // [F, u, C, b] -> one vector per time step, channel by channel, frequency fastest.
  const int64_t F = x->ne[0], u = x->ne[1], C = x->ne[2], b = x->ne[3];
  x = ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3));  // [F, C, u, b]
  return ggml_add(ctx, ggml_mul_mat(ctx, m.pre_out_w, ggml_reshape_2d(ctx, x, F * C, u * b)), m.pre_out_b);
}

}  // namespace

void PreEncoderCache::reset() {
  if (alloc) ggml_gallocr_free(alloc);
  alloc = nullptr;
  if (ctx) vx_common::free_context(ctx);
  ctx = nullptr;
  graph = nullptr;
  input = output = nullptr;
  w = b = 0;
}

std::vector<float> run_pre_encoder_batch(PreEncoderCache& c, const SortformerModel& m, const float* const* mels,
                                         int32_t n_mels, int32_t w, int32_t b, ggml_backend_t backend) {
  if (w < 1 || b < 1 || n_mels != m.hp.n_mels || !backend) return {};
  const bool cpu_ops = ggml_backend_is_cpu(backend) && !ggml_ops_forced() && !c.ggml_ops;
  if (c.w != w || c.b != b || c.cpu_ops != cpu_ops || !c.graph) {
    // The allocator stays: a graph of another window length reuses its buffer.
    ggml_gallocr_t alloc = c.alloc;
    const bool ggml_ops = c.ggml_ops;
    c.alloc = nullptr;
    c.reset();
    c.alloc = alloc;
    c.ggml_ops = ggml_ops;
    ggml_init_params p{kPreNodes * ggml_tensor_overhead() + ggml_graph_overhead_custom(kPreNodes, false), nullptr,
                       true};
    c.ctx = vx_common::new_context(p);
    if (!c.ctx) return {};
    c.input = ggml_new_tensor_3d(c.ctx, GGML_TYPE_F32, n_mels, w, b);
    ggml_set_name(c.input, "mel");
    ggml_set_input(c.input);
    {
      HalfProducts half(m, cpu_ops);
      c.output = cpu_ops ? pre_encoder_cpu(c.ctx, m, c.input) : pre_encoder_ggml(c.ctx, m, c.input);
    }
    ggml_set_name(c.output, "out");
    ggml_set_output(c.output);
    c.graph = ggml_new_graph_custom(c.ctx, kPreNodes, false);
    ggml_build_forward_expand(c.graph, c.output);
    if (!c.alloc) c.alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
    if (!c.alloc || !ggml_gallocr_alloc_graph(c.alloc, c.graph)) {
      logger()->error("pre-encoder failed (window of {} mel frames)", w);
      c.reset();
      return {};
    }
    c.w = w;
    c.b = b;
    c.cpu_ops = cpu_ops;
  }
  // Band-major windows to frame-major rows, window after window.
  const size_t per = static_cast<size_t>(n_mels) * w;
  c.frame_major.resize(per * b);
  for (int32_t i = 0; i < b; ++i) {
    float* dst = c.frame_major.data() + i * per;
    for (int32_t band = 0; band < n_mels; ++band)
      for (int32_t f = 0; f < w; ++f) dst[static_cast<size_t>(f) * n_mels + band] = mels[i][static_cast<size_t>(band) * w + f];
  }
  ggml_backend_tensor_set(c.input, c.frame_major.data(), 0, c.frame_major.size() * sizeof(float));
  if (!vx_common::compute_graph(backend, c.graph)) {
    logger()->error("pre-encoder failed (window of {} mel frames)", w);
    return {};
  }
  std::vector<float> out(static_cast<size_t>(ggml_nelements(c.output)));
  ggml_backend_tensor_get(c.output, out.data(), 0, ggml_nbytes(c.output));
  return out;
}

std::vector<float> run_pre_encoder(const SortformerModel& m, const float* mel, int32_t n_mels, int32_t w,
                                   ggml_backend_t backend) {
  ggml_backend_t own = nullptr;
  if (!backend) backend = own = start_backend();
  if (!backend) return {};
  std::vector<float> out;
  {
    PreEncoderCache c;
    out = run_pre_encoder_batch(c, m, &mel, n_mels, w, 1, backend);
  }
  if (own) ggml_backend_free(own);
  return out;
}

std::vector<float> run_batch_graph(GraphCache& c, const SortformerModel& m, const float* const* inputs, int32_t t,
                                   int32_t b, ggml_backend_t backend) {
  const int32_t d = m.hp.enc_d_model, n_spk = m.hp.n_speakers;
  if (t < 1 || b < 1 || !backend) return {};
  // Built for the next multiple of kAttnAlign: the steps of a stream whose
  // length moves within it reuse the graph and its allocation.
  const int32_t tp = static_cast<int32_t>(align_up(t));
  if (c.t != tp || c.b != b || !c.graph) {
    // The allocator and its buffer stay: a graph of another length reuses
    // the buffer, which only grows when a longer one needs more.
    c.release_graph();
    c.cpu_ops = ggml_backend_is_cpu(backend) && score_ops_on_cpu();
    c.on_cpu = ggml_backend_is_cpu(backend) && !ggml_ops_forced();
    if (!project_positions(c, m, tp, backend)) {
      logger()->error("failed to project the positional table (T={})", t);
      c.reset();
      return {};
    }
    // The convolution's time-major rows with their zero margins, outside
    // the allocator so that nothing else is ever placed on the margins.
    ggml_init_params cp{ggml_tensor_overhead(), nullptr, true};
    c.conv_ctx = vx_common::new_context(cp);
    if (!c.conv_ctx) return {};
    c.conv_rows = ggml_new_tensor_3d(c.conv_ctx, GGML_TYPE_F32, tp + m.hp.enc_conv_kernel - 1, d, b);
    c.conv_buf = ggml_backend_alloc_ctx_tensors(c.conv_ctx, backend);
    if (!c.conv_buf) {
      logger()->error("failed to allocate the convolution rows (T={}, B={})", t, b);
      c.release_graph();
      return {};
    }
    ggml_backend_buffer_clear(c.conv_buf, 0);
    ggml_init_params p{kMainNodes * ggml_tensor_overhead() + ggml_graph_overhead_custom(kMainNodes, false),
                       nullptr, true};
    c.ctx = vx_common::new_context(p);
    if (!c.ctx) return {};
    c.input = ggml_new_tensor_3d(c.ctx, GGML_TYPE_F32, d, tp, b);
    ggml_set_name(c.input, "pre_enc_input");
    ggml_set_input(c.input);
    c.mask = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, tp, tp);
    ggml_set_name(c.mask, "key_mask");
    ggml_set_input(c.mask);
    if (!c.cpu_ops) {
      c.mask16 = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F16, tp, tp);
      ggml_set_name(c.mask16, "key_mask_f16");
      ggml_set_input(c.mask16);
    }
    c.row_mask = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, d, tp);
    ggml_set_name(c.row_mask, "row_mask");
    ggml_set_input(c.row_mask);
    {
      HalfProducts half(m, c.on_cpu);
      c.preds = build_network(c.ctx, m, c.input, c, c.mask, c.mask16, c.row_mask);
    }
    ggml_set_name(c.preds, "preds");
    ggml_set_output(c.preds);
    c.graph = ggml_new_graph_custom(c.ctx, kMainNodes, false);
    ggml_build_forward_expand(c.graph, c.preds);
    if (!c.alloc) c.alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
    if (!c.alloc || !ggml_gallocr_alloc_graph(c.alloc, c.graph)) {
      logger()->error("failed to allocate the main graph (T={}, B={})", t, b);
      c.reset();
      return {};
    }
    c.t = tp;
    c.b = b;
    c.len = 0;
  }
  if (c.len != t) {
    // The masks of this length: keys and rows from t on are padding.
    c.mask_values.assign(static_cast<size_t>(tp) * tp, 0.0f);
    for (int32_t i = 0; i < tp; ++i)
      std::fill(c.mask_values.begin() + static_cast<ptrdiff_t>(i) * tp + t,
                c.mask_values.begin() + static_cast<ptrdiff_t>(i + 1) * tp, -INFINITY);
    if (c.mask16) {
      c.mask16_values.resize(c.mask_values.size());
      ggml_fp32_to_fp16_row(c.mask_values.data(), c.mask16_values.data(),
                            static_cast<int64_t>(c.mask_values.size()));
    }
    c.row_values.assign(static_cast<size_t>(tp) * d, 0.0f);
    std::fill(c.row_values.begin(), c.row_values.begin() + static_cast<ptrdiff_t>(t) * d, 1.0f);
    c.len = t;
  }
  // Each sequence's rows, then zeros up to the padded length (the padding
  // must hold finite values: masked scores and zeroed rows multiply it by 0).
  const size_t rows = static_cast<size_t>(t) * d, stride = static_cast<size_t>(tp) * d;
  c.zeros.assign(stride - rows, 0.0f);
  for (int32_t i = 0; i < b; ++i) {
    ggml_backend_tensor_set(c.input, inputs[i], i * stride * sizeof(float), rows * sizeof(float));
    if (!c.zeros.empty())
      ggml_backend_tensor_set(c.input, c.zeros.data(), (i * stride + rows) * sizeof(float),
                              c.zeros.size() * sizeof(float));
  }
  // The graph's inputs share the compute buffer with other tensors: every
  // input is written again before each run.
  ggml_backend_tensor_set(c.mask, c.mask_values.data(), 0, c.mask_values.size() * sizeof(float));
  if (c.mask16)
    ggml_backend_tensor_set(c.mask16, c.mask16_values.data(), 0, c.mask16_values.size() * sizeof(ggml_fp16_t));
  ggml_backend_tensor_set(c.row_mask, c.row_values.data(), 0, c.row_values.size() * sizeof(float));
  if (!vx_common::compute_graph(backend, c.graph)) {
    logger()->error("main graph computation failed (T={}, B={})", t, b);
    return {};
  }
  std::vector<float> all(static_cast<size_t>(b) * tp * n_spk);
  ggml_backend_tensor_get(c.preds, all.data(), 0, all.size() * sizeof(float));
  std::vector<float> out(static_cast<size_t>(b) * t * n_spk);
  for (int32_t i = 0; i < b; ++i)
    std::copy_n(all.begin() + static_cast<ptrdiff_t>(i) * tp * n_spk, static_cast<size_t>(t) * n_spk,
                out.begin() + static_cast<ptrdiff_t>(i) * t * n_spk);
  return out;
}

std::vector<float> run_main_graph(GraphCache& c, const SortformerModel& m, const float* input, int32_t t,
                                  ggml_backend_t backend) {
  return run_batch_graph(c, m, &input, t, 1, backend);
}

std::vector<float> run_offline_forward(const SortformerModel& m, const float* mel, int32_t n_mels, int32_t w) {
  const auto emb = run_pre_encoder(m, mel, n_mels, w, m.backend);
  if (emb.empty()) return {};
  GraphCache c;
  return run_main_graph(c, m, emb.data(), static_cast<int32_t>(emb.size() / m.hp.enc_d_model), m.backend);
}

}  // namespace sortformer
