// The cached detection graph: the ViT backbone with rotary positions, the
// convolutional spatial adapter beside it, the level projections, and the
// hybrid encoder (one attention layer on stride 32, then top-down and
// bottom-up fusion). Built once per handle, run per detection.
#include <chrono>
#include <cmath>
#include <string>

#include <ggml-cpu.h>

#include "deim_internal.h"
#include "vx_common/compute.hpp"
#include "vx_common/context.hpp"

namespace deim {

namespace {

// Sizes both the tensor metadata pool and the node capacity of the graph in build_graph, so a
// deeper model that outgrows one outgrows both and needs only this raised.
constexpr int kGraphSize = 32768;
constexpr float kNormEps = 1e-5f;

using Clock = std::chrono::steady_clock;
double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Records operations in ctx and computes nothing: the tensors returned here get data only when
// compute_graph runs. Shapes are written in ggml order, fastest-varying dimension first.
struct Builder {
  ggml_context* ctx;
  Weights& w;

  // A null bias means the checkpoint has none, and y passes through with no extra node.
  ggml_tensor* add_bias(ggml_tensor* y, ggml_tensor* b) { return b ? ggml_add(ctx, y, b) : y; }
  // ggml_mul_mat takes the weight first: wt [in, out] times x [in, T] gives [out, T].
  ggml_tensor* linear(ggml_tensor* x, ggml_tensor* wt, ggml_tensor* b) { return add_bias(ggml_mul_mat(ctx, wt, x), b); }
  // ggml_norm normalises over dimension 0, so features must come first, as in [D, T]; g and b then
  // broadcast over the tokens.
  ggml_tensor* layer_norm(ggml_tensor* x, ggml_tensor* g, ggml_tensor* b) {
    return add_bias(ggml_mul(ctx, ggml_norm(ctx, x, kNormEps), g), b);
  }
  ggml_tensor* conv(ggml_tensor* kernel, ggml_tensor* x, int stride, int pad, ggml_tensor* b) {
    ggml_tensor* y = ggml_conv_2d(ctx, kernel, x, stride, stride, pad, pad, 1, 1);
    // The bias is reshaped to [1, 1, c, 1] so that it broadcasts over width and height; as a plain
    // vector it would line up with the width instead.
    return b ? ggml_add(ctx, y, ggml_reshape_4d(ctx, b, 1, 1, b->ne[0], 1)) : y;
  }
  // Channel range [c0, c1) of a [w, h, c] map, contiguous.
  ggml_tensor* channels(ggml_tensor* x, int64_t c0, int64_t c1) {
    return ggml_cont(ctx, ggml_view_3d(ctx, x, x->ne[0], x->ne[1], c1 - c0, x->nb[1], x->nb[2], c0 * x->nb[2]));
  }
  // Feature range [f0, f0 + n) of every token of a [f, t] matrix, as [hd, heads, t].
  ggml_tensor* heads(ggml_tensor* x, int64_t f0, int64_t hd, int64_t n_heads) {
    // The view keeps the full row stride nb[1] while reading only hd * n_heads features per token,
    // so it has gaps and must be made contiguous before the reshape below.
    ggml_tensor* v = ggml_view_2d(ctx, x, hd * n_heads, x->ne[1], x->nb[1], f0 * ggml_element_size(x));
    v = ggml_reshape_3d(ctx, ggml_cont(ctx, v), hd, n_heads, x->ne[1]);
    return ggml_cont(ctx, ggml_permute(ctx, v, 0, 2, 1, 3));  // [hd, t, heads]
  }
  // [w, h, c] -> [c, w * h], token y * w + x.
  ggml_tensor* tokens_of(ggml_tensor* map) {
    // ggml_permute names the destination of each source axis: w goes to 1, h to 2 and c to 0,
    // giving [c, w, h]. Flattening then lets x run fastest, the same order in which fill_tables
    // writes its rows.
    ggml_tensor* t = ggml_cont(ctx, ggml_permute(ctx, map, 1, 2, 0, 3));
    return ggml_reshape_2d(ctx, t, map->ne[2], map->ne[0] * map->ne[1]);
  }
  // [c, w * h] -> [w, h, c].
  ggml_tensor* map_of(ggml_tensor* tokens, int64_t w, int64_t h) {
    ggml_tensor* t = ggml_reshape_3d(ctx, tokens, tokens->ne[0], w, h);
    // Inverse of tokens_of: c moves back to axis 2, w to 0 and h to 1. The token count must be
    // exactly w * h, so a class token has to be dropped first.
    return ggml_cont(ctx, ggml_permute(ctx, t, 2, 0, 1, 3));
  }
};

// Two-dimensional rotary embedding of the patch rows of x [hb, T, heads];
// the class row (token 0) passes unrotated.
ggml_tensor* rotate(ggml_context* ctx, ggml_tensor* x, ggml_tensor* sin, ggml_tensor* cos) {
  const int64_t hb = x->ne[0], t = x->ne[1], nh = x->ne[2];
  ggml_tensor* cls = ggml_cont(ctx, ggml_view_3d(ctx, x, hb, 1, nh, x->nb[1], x->nb[2], 0));
  ggml_tensor* p = ggml_cont(ctx, ggml_view_3d(ctx, x, hb, t - 1, nh, x->nb[1], x->nb[2], x->nb[1]));
  ggml_tensor* lo = ggml_cont(ctx, ggml_view_3d(ctx, p, hb / 2, t - 1, nh, p->nb[1], p->nb[2], 0));
  ggml_tensor* hi =
      ggml_cont(ctx, ggml_view_3d(ctx, p, hb / 2, t - 1, nh, p->nb[1], p->nb[2], (hb / 2) * ggml_element_size(p)));
  // Holds (-hi, lo), the quarter-turned partner of p, so the rotation needs just two elementwise
  // products and one sum.
  ggml_tensor* rot = ggml_concat(ctx, ggml_neg(ctx, hi), lo, 0);
  ggml_tensor* r = ggml_add(ctx, ggml_mul(ctx, p, cos), ggml_mul(ctx, rot, sin));
  return ggml_concat(ctx, cls, r, 1);
}

// Feature maps from fine to coarse at strides 8, 16 and 32, each hidden_dim wide. A null l0
// signals that the backbone could not be built.
struct Levels {
  ggml_tensor *l0 = nullptr, *l1 = nullptr, *l2 = nullptr;
};

// Runs the transformer, taps three of its layers, and merges each tap with the convolutional map
// of matching resolution. Lookups may yield null, so w.ok() is checked before any looked-up shape
// is read or tensor is used.
Levels build_backbone(Builder& b, const DeimModel& m, ggml_tensor* image, ggml_tensor* rope_sin,
                      ggml_tensor* rope_cos) {
  ggml_context* ctx = b.ctx;
  Weights& w = b.w;
  const Hparams& hp = m.hp;
  const int64_t P = hp.patch_size, D = hp.embed_dim, C = hp.hidden_dim, G = hp.image_size / P, N = G * G;
  const int64_t Hb = hp.backbone_heads, hb = D / Hb;

  ggml_tensor* pe_w = w.matrix("backbone.patch_embed.weight", {P, P, 3, D});
  ggml_tensor* pe_b = w.dense("backbone.patch_embed.bias", {D}, true);
  ggml_tensor* cls = w.flat("backbone.cls_token", D);
  if (!w.ok()) return {};
  ggml_tensor* e = b.conv(pe_w, image, static_cast<int>(P), 0, pe_b);  // [G, G, D]
  ggml_tensor* patches = b.tokens_of(e);                                // [D, N]
  // The class token becomes token 0, making T = N + 1; rotate and the taps below rely on that
  // position. The cast is there because ggml_concat needs both operands to have the same type.
  ggml_tensor* x = ggml_concat(ctx, ggml_cast(ctx, ggml_reshape_2d(ctx, cls, D, 1), GGML_TYPE_F32), patches, 1);

  std::array<ggml_tensor*, 3> taps{};
  for (int i = 0; i < hp.backbone_layers; ++i) {
    const std::string p = "backbone.blk." + std::to_string(i);
    ggml_tensor* ln1_w = w.dense(p + ".ln1.weight", {D});
    ggml_tensor* ln1_b = w.dense(p + ".ln1.bias", {D}, true);
    ggml_tensor* qkv_w = w.matrix(p + ".attn.qkv.weight", {D, 3 * D});
    ggml_tensor* qkv_b = w.dense(p + ".attn.qkv.bias", {3 * D}, true);
    ggml_tensor* proj_w = w.matrix(p + ".attn.proj.weight", {D, D});
    ggml_tensor* proj_b = w.dense(p + ".attn.proj.bias", {D}, true);
    ggml_tensor* ln2_w = w.dense(p + ".ln2.weight", {D});
    ggml_tensor* ln2_b = w.dense(p + ".ln2.bias", {D}, true);
    ggml_tensor* fc1_w = w.matrix(p + ".mlp.fc1.weight", {D, vx_common::kAnyDim});
    if (!w.ok()) return {};
    // The MLP width is taken from the weight itself, which is why the lookups come in two groups
    // with a check between them.
    const int64_t M = fc1_w->ne[1];
    ggml_tensor* fc1_b = w.dense(p + ".mlp.fc1.bias", {M}, true);
    ggml_tensor* fc2_w = w.matrix(p + ".mlp.fc2.weight", {M, D});
    ggml_tensor* fc2_b = w.dense(p + ".mlp.fc2.bias", {D}, true);
    if (!w.ok()) return {};

    // Pre-norm layer: the norm is applied to the input of each sub-block and the residual adds the
    // unnormalised x. The encoder layer further down normalises after the sum instead.
    ggml_tensor* h = b.layer_norm(x, ln1_w, ln1_b);
    ggml_tensor* qkv = b.linear(h, qkv_w, qkv_b);  // [3D, T]
    // The joint projection holds q, k and v side by side at feature offsets 0, D and 2D. Only q
    // and k are rotated, so position affects the attention weights but not the values being mixed.
    ggml_tensor* q = rotate(ctx, b.heads(qkv, 0, hb, Hb), rope_sin, rope_cos);
    ggml_tensor* k = rotate(ctx, b.heads(qkv, D, hb, Hb), rope_sin, rope_cos);
    ggml_tensor* v = b.heads(qkv, 2 * D, hb, Hb);
    ggml_tensor* a = ggml_flash_attn_ext(ctx, q, k, v, nullptr, 1.0f / std::sqrt(static_cast<float>(hb)), 0.0f, 0.0f);
    ggml_flash_attn_ext_set_prec(a, GGML_PREC_F32);
    // ggml_flash_attn_ext already returns [hb, Hb, T], so the heads can be merged by a reshape
    // without the permute that the encoder's hand-written attention needs.
    a = ggml_reshape_2d(ctx, ggml_cont(ctx, a), D, x->ne[1]);  // [D, T], head 0 first
    x = ggml_add(ctx, x, b.linear(a, proj_w, proj_b));
    h = b.layer_norm(x, ln2_w, ln2_b);
    x = ggml_add(ctx, x, b.linear(ggml_gelu_erf(ctx, b.linear(h, fc1_w, fc1_b)), fc2_w, fc2_b));
    // There is no break after a match, so several levels may tap the same layer. Each entry of
    // m.taps has to be an index below backbone_layers, because this loop is the only place that
    // fills its slot.
    for (int t = 0; t < 3; ++t) {
      if (m.taps[static_cast<size_t>(t)] != i) continue;
      // The offset of one row skips the class token and leaves the N patch tokens that map_of
      // expects.
      ggml_tensor* tok = ggml_cont(ctx, ggml_view_2d(ctx, x, D, N, x->nb[1], x->nb[1]));
      taps[static_cast<size_t>(t)] = b.map_of(tok, G, G);  // [G, G, D]
    }
  }

  // Spatial adapter on the image.
  auto adapter = [&](const char* name, int64_t in) {
    return w.matrix(std::string("backbone.sta.") + name + ".weight", {3, 3, in, vx_common::kAnyDim});
  };
  // Each kernel's input width is the previous kernel's output width, ne[3], so the chain is looked
  // up one by one with a check after each.
  ggml_tensor* stem = adapter("stem", 3);
  if (!w.ok()) return {};
  ggml_tensor* conv2 = adapter("conv2", stem->ne[3]);
  if (!w.ok()) return {};
  ggml_tensor* conv3 = adapter("conv3", conv2->ne[3]);
  if (!w.ok()) return {};
  ggml_tensor* conv4 = adapter("conv4", conv3->ne[3]);
  if (!w.ok()) return {};
  auto adapter_bias = [&](const char* name, const ggml_tensor* k) {
    return w.dense(std::string("backbone.sta.") + name + ".bias", {k->ne[3]}, true);
  };
  ggml_tensor* stem_b = adapter_bias("stem", stem);
  ggml_tensor* conv2_b = adapter_bias("conv2", conv2);
  ggml_tensor* conv3_b = adapter_bias("conv3", conv3);
  ggml_tensor* conv4_b = adapter_bias("conv4", conv4);
  const int64_t a2 = conv2->ne[3], a3 = conv3->ne[3], a4 = conv4->ne[3];
  // The input widths are sums because each projection reads a D-wide backbone tap concatenated
  // with one adapter map along the channels.
  ggml_tensor* proj_w[3] = {w.matrix("backbone.proj.0.weight", {1, 1, D + a2, C}),
                            w.matrix("backbone.proj.1.weight", {1, 1, D + a3, C}),
                            w.matrix("backbone.proj.2.weight", {1, 1, D + a4, C})};
  ggml_tensor* proj_b[3] = {w.dense("backbone.proj.0.bias", {C}, true), w.dense("backbone.proj.1.bias", {C}, true),
                            w.dense("backbone.proj.2.bias", {C}, true)};
  if (!w.ok()) return {};

  ggml_tensor* s = ggml_gelu_erf(ctx, b.conv(stem, image, 2, 1, stem_b));
  s = ggml_pool_2d(ctx, s, GGML_OP_POOL_MAX, 3, 3, 2, 2, 1, 1);  // stride 4
  // c2, c3 and c4 stay unactivated for the concatenations below; GELU is applied only on the way
  // into the next convolution.
  ggml_tensor* c2 = b.conv(conv2, s, 2, 1, conv2_b);                      // stride 8
  ggml_tensor* c3 = b.conv(conv3, ggml_gelu_erf(ctx, c2), 2, 1, conv3_b);  // stride 16
  ggml_tensor* c4 = b.conv(conv4, ggml_gelu_erf(ctx, c3), 2, 1, conv4_b);  // stride 32

  Levels out;
  // Concatenation needs equal grids. With a 640-pixel image and patch size 16, G is 40: the first
  // tap grows to 80 to match c2, the second stays at 40 like c3, and the third shrinks to 20 like
  // c4. Another patch size would break this match.
  ggml_tensor* up = ggml_interpolate(ctx, taps[0], 2 * G, 2 * G, D, 1, GGML_SCALE_MODE_BILINEAR);
  out.l0 = b.conv(proj_w[0], ggml_concat(ctx, up, c2, 2), 1, 0, proj_b[0]);
  out.l1 = b.conv(proj_w[1], ggml_concat(ctx, taps[1], c3, 2), 1, 0, proj_b[1]);
  ggml_tensor* down = ggml_interpolate(ctx, taps[2], G / 2, G / 2, D, 1, GGML_SCALE_MODE_BILINEAR);
  out.l2 = b.conv(proj_w[2], ggml_concat(ctx, down, c4, 2), 1, 0, proj_b[2]);
  return out;
}

// A 1x1 (or k x k) convolution B.name with its optional bias, checked
// against the input width; the output width comes from the weight, or must
// equal `out` when given.
struct Conv {
  ggml_tensor* w = nullptr;
  ggml_tensor* b = nullptr;
  int64_t out() const { return w->ne[3]; }
};
Conv conv_weights(Weights& w, const std::string& name, int64_t k, int64_t in, int64_t out = vx_common::kAnyDim,
                  bool optional = false) {
  Conv c;
  // An absent optional weight is detected before any lookup, so it returns an empty Conv and does
  // not count as a failure in the caller's w.ok() check.
  if (optional && !w.has(name + ".weight")) return c;
  c.w = w.matrix(name + ".weight", {k, k, in, out});
  if (!c.w) return c;
  c.b = w.dense(name + ".bias", {c.w->ne[3]}, true);
  return c;
}

// CSP stage Q on z; nullptr after a lookup failure.
ggml_tensor* csp_stage(Builder& b, const std::string& q, ggml_tensor* z) {
  Weights& w = b.w;
  ggml_context* ctx = b.ctx;
  const Conv c1 = conv_weights(w, q + ".conv1", 1, z->ne[2]);
  if (!c1.w) return nullptr;
  // The width is split in two equal parts; with 129 channels, half would be 64 and the last
  // channel would be dropped silently.
  if (c1.out() % 2 != 0) {
    logger()->error("weight '{}' unusable: odd output width", q + ".conv1.weight");
    return nullptr;
  }
  const int64_t half = c1.out() / 2;
  z = ggml_silu(ctx, b.conv(c1.w, z, 1, 0, c1.b));
  ggml_tensor* z0 = b.channels(z, 0, half);
  ggml_tensor* z1 = b.channels(z, half, 2 * half);
  for (int j = 0; j < 2; ++j) {
    const std::string bp = q + ".bottlenecks." + std::to_string(j);
    const Conv k3 = conv_weights(w, bp + ".conv1", 3, half, half);
    const Conv k1 = conv_weights(w, bp + ".conv2", 1, half, half);
    if (!w.ok()) return nullptr;
    // A 3x3 branch with padding 1 and a 1x1 branch without padding keep the same size, so they can
    // be summed before the shared activation.
    z1 = ggml_silu(ctx, ggml_add(ctx, b.conv(k3.w, z1, 1, 1, k3.b), b.conv(k1.w, z1, 1, 0, k1.b)));
  }
  ggml_tensor* s = ggml_add(ctx, z0, z1);
  const Conv c3 = conv_weights(w, q + ".conv3", 1, half, vx_common::kAnyDim, true);
  if (!w.ok()) return nullptr;
  return c3.w ? ggml_silu(ctx, b.conv(c3.w, s, 1, 0, c3.b)) : s;
}

// Fusion block B on a C-wide map; the output is C wide again.
ggml_tensor* fusion_block(Builder& b, const std::string& p, ggml_tensor* x, int64_t C) {
  Weights& w = b.w;
  ggml_context* ctx = b.ctx;
  const Conv c1 = conv_weights(w, p + ".cv1", 1, x->ne[2]);
  if (!c1.w) return nullptr;
  if (c1.out() % 2 != 0) {
    logger()->error("weight '{}' unusable: odd output width", p + ".cv1.weight");
    return nullptr;
  }
  ggml_tensor* y = ggml_silu(ctx, b.conv(c1.w, x, 1, 0, c1.b));
  const int64_t cy = y->ne[2];
  ggml_tensor* y0 = b.channels(y, 0, cy / 2);
  ggml_tensor* y1 = b.channels(y, cy / 2, cy);
  ggml_tensor* a = csp_stage(b, p + ".cv2.0", y1);
  if (!a) return nullptr;
  ggml_tensor* s = csp_stage(b, p + ".cv3.0", a);
  if (!s) return nullptr;
  ggml_tensor* cat = ggml_concat(ctx, ggml_concat(ctx, y0, y1, 2), ggml_concat(ctx, a, s, 2), 2);
  // The expected input width is computed from the concatenation: with cy = 256 and stage outputs
  // of 128 each, it is 512. Fixing the output to C lets callers add the result to other C-wide
  // maps.
  const Conv c4 = conv_weights(w, p + ".cv4", 1, cat->ne[2], C);
  if (!c4.w) return nullptr;
  return ggml_silu(ctx, b.conv(c4.w, cat, 1, 0, c4.b));
}

// Mixes channels with a 1x1 convolution, then halves the grid with a depthwise 3x3 of stride 2 and
// padding 1, for example 80 to 40. That lets the result be added to the next coarser map.
ggml_tensor* downsample(Builder& b, const std::string& p, ggml_tensor* x, int64_t C) {
  const Conv c1 = conv_weights(b.w, p + ".cv1", 1, C, C);
  // Depthwise kernel: one input channel per filter and C filters, so each channel is filtered on
  // its own.
  ggml_tensor* dw = b.w.dense(p + ".cv2.weight", {3, 3, 1, C});
  ggml_tensor* dw_b = b.w.dense(p + ".cv2.bias", {C}, true);
  if (!b.w.ok()) return nullptr;
  ggml_tensor* d = b.conv(c1.w, x, 1, 0, c1.b);
  d = ggml_conv_2d_dw_direct(b.ctx, dw, ggml_reshape_4d(b.ctx, d, d->ne[0], d->ne[1], d->ne[2], 1), 2, 2, 1, 1, 1, 1);
  d = ggml_reshape_3d(b.ctx, d, d->ne[0], d->ne[1], d->ne[2]);
  return dw_b ? ggml_add(b.ctx, d, ggml_reshape_4d(b.ctx, dw_b, 1, 1, C, 1)) : d;
}

struct Outputs {
  ggml_tensor *o0 = nullptr, *o1 = nullptr, *o2 = nullptr;
};

// Refines the coarsest level with attention, then passes information down to the fine levels and
// back up. Every failure returns an empty Outputs rather than a partly filled one, so testing o0
// is enough for the caller.
Outputs build_encoder(Builder& b, const DeimModel& m, const Levels& lv, ggml_tensor* enc_pos) {
  Weights& w = b.w;
  ggml_context* ctx = b.ctx;
  const int64_t C = m.hp.hidden_dim, He = m.hp.encoder_heads, he = C / He;
  const std::string e = "encoder.enc.";
  ggml_tensor* qkv_w = w.matrix(e + "sa_qkv.weight", {C, 3 * C});
  ggml_tensor* qkv_b = w.dense(e + "sa_qkv.bias", {3 * C}, true);
  ggml_tensor* proj_w = w.matrix(e + "sa_proj.weight", {C, C});
  ggml_tensor* proj_b = w.dense(e + "sa_proj.bias", {C}, true);
  ggml_tensor* ln1_w = w.dense(e + "ln1.weight", {C});
  ggml_tensor* ln1_b = w.dense(e + "ln1.bias", {C}, true);
  ggml_tensor* ffn1_w = w.matrix(e + "ffn1.weight", {C, vx_common::kAnyDim});
  ggml_tensor* ln2_w = w.dense(e + "ln2.weight", {C});
  ggml_tensor* ln2_b = w.dense(e + "ln2.bias", {C}, true);
  if (!w.ok()) return {};
  const int64_t Mf = ffn1_w->ne[1];
  ggml_tensor* ffn1_b = w.dense(e + "ffn1.bias", {Mf}, true);
  ggml_tensor* ffn2_w = w.matrix(e + "ffn2.weight", {Mf, C});
  ggml_tensor* ffn2_b = w.dense(e + "ffn2.bias", {C}, true);
  const Conv lat0 = conv_weights(w, "enc.lateral_convs.0", 1, C, C);
  const Conv lat1 = conv_weights(w, "enc.lateral_convs.1", 1, C, C);
  if (!w.ok()) return {};

  // The transformer layer on the stride-32 tokens.
  const int64_t fw = lv.l2->ne[0], fh = lv.l2->ne[1], ls = fw * fh;
  ggml_tensor* tokens = b.tokens_of(lv.l2);  // [C, Ls]
  // Positions are added only to the input of queries and keys. The values come from the plain
  // tokens, which is why the same qkv weights are applied twice.
  ggml_tensor* qk_in = ggml_add(ctx, tokens, enc_pos);
  ggml_tensor* qkv1 = b.linear(qk_in, qkv_w, qkv_b);
  ggml_tensor* qkv2 = b.linear(tokens, qkv_w, qkv_b);
  ggml_tensor* q = b.heads(qkv1, 0, he, He);  // [he, Ls, He]
  ggml_tensor* k = b.heads(qkv1, C, he, He);
  ggml_tensor* v = b.heads(qkv2, 2 * C, he, He);
  ggml_tensor* att = ggml_scale(ctx, ggml_mul_mat(ctx, k, q), 1.0f / std::sqrt(static_cast<float>(he)));
  // The softmax runs over dimension 0, the keys, so the weights of each query sum to 1.
  att = ggml_soft_max_ext(ctx, att, nullptr, 1.0f, 0.0f);  // [Ls keys, Ls queries, He]
  // Transposing v to [Ls, he, He] puts the tokens in dimension 0, where ggml_mul_mat contracts
  // them with the keys. The copy is needed because ggml_mul_mat rejects a transposed first
  // operand.
  ggml_tensor* o = ggml_mul_mat(ctx, ggml_cont(ctx, ggml_transpose(ctx, v)), att);  // [he, Ls, He]
  // Brings the heads next to their features, [he, He, Ls], so that the reshape joins the heads of
  // one token and not the tokens of one head.
  o = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3)), C, ls);
  ggml_tensor* x = b.layer_norm(ggml_add(ctx, tokens, b.linear(o, proj_w, proj_b)), ln1_w, ln1_b);
  x = b.layer_norm(ggml_add(ctx, x, b.linear(ggml_gelu_erf(ctx, b.linear(x, ffn1_w, ffn1_b)), ffn2_w, ffn2_b)), ln2_w,
                   ln2_b);
  ggml_tensor* f5 = b.map_of(x, fw, fh);

  // Top-down, then bottom-up.
  ggml_tensor* l0 = b.conv(lat0.w, f5, 1, 0, lat0.b);
  ggml_tensor* in1 = fusion_block(b, "enc.fpn_blocks.0", ggml_add(ctx, ggml_upscale(ctx, l0, 2, GGML_SCALE_MODE_NEAREST), lv.l1), C);
  if (!in1) return {};
  ggml_tensor* l1 = b.conv(lat1.w, in1, 1, 0, lat1.b);
  Outputs out;
  out.o0 = fusion_block(b, "enc.fpn_blocks.1", ggml_add(ctx, ggml_upscale(ctx, l1, 2, GGML_SCALE_MODE_NEAREST), lv.l0), C);
  if (!out.o0) return {};
  ggml_tensor* d0 = downsample(b, "enc.downsample_convs.0.0", out.o0, C);
  if (!d0) return {};
  out.o1 = fusion_block(b, "enc.pan_blocks.0", ggml_add(ctx, d0, l1), C);
  if (!out.o1) return {};
  ggml_tensor* d1 = downsample(b, "enc.downsample_convs.1.0", out.o1, C);
  if (!d1) return {};
  out.o2 = fusion_block(b, "enc.pan_blocks.1", ggml_add(ctx, d1, l0), C);
  if (!out.o2) return {};
  return out;
}

// The rotary tables of the backbone and the position table of the encoder.
bool fill_tables(DeimModel& m) {
  const Hparams& hp = m.hp;
  const int64_t G = hp.image_size / hp.patch_size, N = G * G, hb = hp.embed_dim / hp.backbone_heads, np = hb / 4;
  Weights w(m);
  ggml_tensor* periods = w.dense("backbone.rope_periods", {vx_common::kAnyDim});
  if (!periods) return false;
  // Extra periods are accepted, and only the first np are read.
  if (periods->ne[0] < np) {
    logger()->error("weight 'backbone.rope_periods' holds {} periods, {} needed", periods->ne[0], np);
    return false;
  }
  std::vector<float> t(static_cast<size_t>(np));
  ggml_backend_tensor_get(periods, t.data(), 0, t.size() * sizeof(float));
  m.rope_sin.assign(static_cast<size_t>(N * hb), 0.0f);
  m.rope_cos.assign(static_cast<size_t>(N * hb), 0.0f);
  const float two_pi = 6.2831855f;
  for (int64_t r = 0; r < G; ++r) {
    for (int64_t c = 0; c < G; ++c) {
      // Patch centres are mapped into (-1, 1) and scaled by two pi. With G = 40, row 0 gives 0.025
      // - 1 = -0.975 and row 39 gives 0.975, so the grid is symmetric around zero.
      const float y = ((static_cast<float>(r) + 0.5f) * 2.0f / static_cast<float>(G) - 1.0f) * two_pi;
      const float x = ((static_cast<float>(c) + 0.5f) * 2.0f / static_cast<float>(G) - 1.0f) * two_pi;
      float* s = m.rope_sin.data() + (r * G + c) * hb;
      float* co = m.rope_cos.data() + (r * G + c) * hb;
      for (int64_t i = 0; i < np; ++i) {
        const float vy = y / t[static_cast<size_t>(i)], vx = x / t[static_cast<size_t>(i)];
        // A row consists of four blocks of np in the order y, x, y, x. The repeat gives features i
        // and i + hb / 2 the same angle, as rotate requires; hb must be a multiple of 4 for the
        // blocks to fill the row.
        s[i] = std::sin(vy), s[np + i] = std::sin(vx), s[2 * np + i] = std::sin(vy), s[3 * np + i] = std::sin(vx);
        co[i] = std::cos(vy), co[np + i] = std::cos(vx), co[2 * np + i] = std::cos(vy), co[3 * np + i] = std::cos(vx);
      }
    }
  }
  const int64_t C = hp.hidden_dim, F = hp.image_size / 32, tq = C / 4;
  m.enc_pos.assign(static_cast<size_t>(F * F * C), 0.0f);
  for (int64_t r = 0; r < F; ++r) {
    for (int64_t c = 0; c < F; ++c) {
      float* row = m.enc_pos.data() + (r * F + c) * C;
      for (int64_t i = 0; i < tq; ++i) {
        // Frequencies fall from 1 at i = 0 towards 1/10000: with C = 256, tq is 64 and the last
        // one is about 1/8660. Unlike the rotary table, this one uses the plain cell indices r and
        // c.
        const float om = 1.0f / std::pow(10000.0f, static_cast<float>(i) / static_cast<float>(tq));
        row[i] = std::sin(static_cast<float>(r) * om);
        row[tq + i] = std::cos(static_cast<float>(r) * om);
        row[2 * tq + i] = std::sin(static_cast<float>(c) * om);
        row[3 * tq + i] = std::cos(static_cast<float>(c) * om);
      }
    }
  }
  return true;
}

// Fills the tables, records all operations, then allocates one compute buffer. A failure can leave
// m partly built, and run_encoder cleans up through reset_graph.
bool build_graph(DeimModel& m) {
  logger()->info("building backbone+encoder graph (first call, will be cached)...");
  if (!fill_tables(m)) return false;
  const Hparams& hp = m.hp;
  const int64_t S = hp.image_size, G = S / hp.patch_size, hb = hp.embed_dim / hp.backbone_heads, C = hp.hidden_dim,
                F = S / 32;
  // The last field sets no_alloc, so this context stores only tensor and graph descriptions. The
  // data memory comes from the graph allocator below.
  ggml_init_params p{kGraphSize * ggml_tensor_overhead() + ggml_graph_overhead_custom(kGraphSize, false), nullptr,
                     true};
  m.compute_ctx = vx_common::new_context(p);
  if (!m.compute_ctx) {
    logger()->error("failed to create the graph context");
    return false;
  }
  ggml_context* ctx = m.compute_ctx;
  auto input = [&](const char* name, int64_t n0, int64_t n1, int64_t n2) {
    ggml_tensor* t = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, n0, n1, n2);
    ggml_set_name(t, name);
    // Input tensors are placed at the start of allocation without overlapping each other, which
    // lets all four be uploaded before the run.
    ggml_set_input(t);
    return t;
  };
  ggml_tensor* image = input("input_image", S, S, 3);
  ggml_tensor* rope_sin = input("rope_sin", hb, G * G, 1);
  ggml_tensor* rope_cos = input("rope_cos", hb, G * G, 1);
  ggml_tensor* enc_pos = input("enc_pos", C, F * F, 1);
  Weights w(m);
  Builder b{ctx, w};
  const Levels lv = build_backbone(b, m, image, ggml_reshape_2d(ctx, rope_sin, hb, G * G),
                                   ggml_reshape_2d(ctx, rope_cos, hb, G * G));
  if (!lv.l0) return false;
  const Outputs out = build_encoder(b, m, lv, ggml_reshape_2d(ctx, enc_pos, C, F * F));
  if (!out.o0) return false;
  m.graph = ggml_new_graph_custom(ctx, kGraphSize, false);
  ggml_tensor* outs[3] = {out.o0, out.o1, out.o2};
  for (int l = 0; l < 3; ++l) {
    ggml_build_forward_expand(m.graph, outs[l]);
    ggml_set_name(outs[l], ("enc_out_" + std::to_string(l)).c_str());
    // The flag must be set before allocation. The first two outputs also feed later nodes, and
    // without it the allocator could reuse their memory before they are read back.
    ggml_set_output(outs[l]);
  }
  logger()->info("graph: {} nodes", ggml_graph_n_nodes(m.graph));
  m.allocator = ggml_gallocr_new(ggml_backend_get_default_buffer_type(m.backend));
  if (!m.allocator || !ggml_gallocr_alloc_graph(m.allocator, m.graph)) {
    logger()->error("ggml_gallocr_alloc_graph failed");
    return false;
  }
  logger()->info("compute buffer: {:.1f} MB", ggml_gallocr_get_buffer_size(m.allocator, 0) / 1024.0 / 1024.0);
  return true;
}

// Finds the tensor by the name given in build_graph, so the two must agree. The vector has to hold
// exactly as many floats as the tensor; for the image that is S * S * 3, one channel plane after
// another.
void upload(const DeimModel& m, const char* name, const std::vector<float>& v) {
  ggml_tensor* t = ggml_graph_get_tensor(m.graph, name);
  ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

}  // namespace

bool run_encoder(DeimModel& m, const DeimInput& input, int n_threads, EncoderOutputs* out) {
  if (!m.graph) {
    if (!build_graph(m)) {
      // m.graph is set before allocation, so a failed build could leave it non-null, and the next
      // call would then skip building and run an unallocated graph.
      m.reset_graph();
      return false;
    }
  }
  m.pool.attach(m.backend, n_threads, vx_common::PoolWait::Sleep);
  // Zeroes the buffer of the first node that is not backed by the weights, then stops. Reshapes
  // and views of weights are nodes too and share the weights' buffer, so without the second test
  // the model itself could be erased. This has to come before the uploads, which write into the
  // compute buffer.
  for (int i = 0; i < ggml_graph_n_nodes(m.graph); ++i) {
    ggml_tensor* node = ggml_graph_node(m.graph, i);
    if (node->buffer && node->buffer != m.weights_buffer) {
      if (ggml_backend_buffer_get_size(node->buffer) > 0) ggml_backend_buffer_clear(node->buffer, 0);
      break;
    }
  }
  upload(m, "input_image", input.pixels);
  // The tables never change between runs but are uploaded each time, because the clear above wipes
  // them and the allocator may reuse an input's memory after its last reader.
  upload(m, "rope_sin", m.rope_sin);
  upload(m, "rope_cos", m.rope_cos);
  upload(m, "enc_pos", m.enc_pos);
  // The timing covers only the computation, not graph building, uploads or the copies out.
  const auto t0 = Clock::now();
  const bool ok = vx_common::compute_graph(m.backend, m.graph);
  const auto t1 = Clock::now();
  if (!ok) {
    logger()->error("backbone+encoder graph computation failed");
    return false;
  }
  out->compute_ms = ms_between(t0, t1);
  for (int l = 0; l < 3; ++l) {
    const ggml_tensor* t = ggml_graph_get_tensor(m.graph, ("enc_out_" + std::to_string(l)).c_str());
    auto& v = out->level[static_cast<size_t>(l)];
    // Each level is copied as [w, h, C] with x running fastest and channels as separate planes; a
    // 640-pixel image gives grids of 80, 40 and 20. The vectors own their data, so they stay valid
    // after the next run.
    v.assign(static_cast<size_t>(ggml_nelements(t)), 0.0f);
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    out->w[static_cast<size_t>(l)] = t->ne[0];
    out->h[static_cast<size_t>(l)] = t->ne[1];
  }
  return true;
}

}  // namespace deim
