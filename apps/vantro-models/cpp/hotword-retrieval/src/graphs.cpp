// Compute graphs of both towers: the SANM audio encoder, the projection
// heads and the two text encoders.
#include <cfloat>
#include <cmath>
#include <string>

#include "hr_internal.h"

namespace hr {

namespace {

// Returns its argument, so a tensor can be named in the middle of an expression.
ggml_tensor* named(ggml_tensor* t, const std::string& name) {
  ggml_set_name(t, name.c_str());
  return t;
}

// ggml_norm normalises each column along the feature dimension without learned parameters; w and b
// are then broadcast over the columns.
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, 1e-5f), w), b);
}

// With w as [in, out] and x as [in, T] the result is [out, T]. A null b means a layer without
// bias.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  ggml_tensor* y = ggml_mul_mat(ctx, w, x);
  return b ? ggml_add(ctx, y, b) : y;
}

// Multi-head attention without projections. q [hd, nq, f], k and v
// [hd, nkv, f] (views with contiguous rows will do); nq a multiple of nkv;
// mask F16 [f, f] or null. Returns [hd * nq, f].
//
// One fused attention node per block: the scores never exist as an f x f
// matrix per head, and key tiles the mask rules out entirely (the other
// texts of a pack) are skipped rather than computed and zeroed.
ggml_tensor* attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                       float scale) {
  const int64_t hd = q->ne[0], nq = q->ne[1], f = q->ne[2];
  // The fused node wants [hd, f, heads], so each permute swaps the head and position dimensions.
  // Its result comes back as [hd, nq, f], which is why the reshape below needs no copy.
  ggml_tensor* out = ggml_flash_attn_ext(ctx, ggml_permute(ctx, q, 0, 2, 1, 3), ggml_permute(ctx, k, 0, 2, 1, 3),
                                         ggml_permute(ctx, v, 0, 2, 1, 3), mask, scale, 0.0f, 0.0f);
  ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
  return ggml_reshape_2d(ctx, out, hd * nq, f);  // [hd, nq, f] contiguous
}

// One block, [in, T] to [d, T]: self-attention plus a convolutional memory over the same values,
// then a feed-forward layer, each behind its own layer norm.
ggml_tensor* sanm_block(ggml_context* ctx, ggml_cgraph* gf, const SanmBlock& b, const AudioDims& dims,
                        ggml_tensor* x, const std::string& p) {
  const int64_t d = dims.d, T = x->ne[1], h = dims.heads, dk = d / h;
  ggml_tensor* n1 = named(layer_norm(ctx, x, b.n1_w, b.n1_b), p + "norm1_out");
  ggml_tensor* qkv = linear(ctx, n1, b.qkv_w, b.qkv_b);  // [3d, T]
  const size_t es = ggml_element_size(qkv);
  // v is the last third of qkv. It is copied because the reshape into heads needs contiguous data;
  // the memory branch reads the same copy.
  ggml_tensor* v = ggml_cont(ctx, ggml_view_2d(ctx, qkv, d, T, qkv->nb[1], 2 * d * es));
  // FSMN memory: depthwise convolution of v along time, "same" padding.
  ggml_tensor* vt = ggml_cont(ctx, ggml_transpose(ctx, v));  // [T, d]
  // The convolution runs along the first dimension, so time is moved there and back. Padding keeps
  // the length only for an odd taps: 11 taps pad 5 on each side and return T values, as the
  // reshape to [T, d] requires.
  ggml_tensor* conv = ggml_conv_1d_dw(ctx, b.fsmn, vt, 1, (dims.taps - 1) / 2, 1);  // [T, d]
  conv = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, conv, T, d)));
  ggml_tensor* fsmn = named(ggml_add(ctx, v, conv), p + "fsmn_memory");
  // Queries and keys are read in place from the first two thirds of qkv; the stride qkv->nb[1]
  // steps over the other parts from frame to frame.
  ggml_tensor* qh = ggml_view_3d(ctx, qkv, dk, h, T, dk * es, qkv->nb[1], 0);
  ggml_tensor* kh = ggml_view_3d(ctx, qkv, dk, h, T, dk * es, qkv->nb[1], d * es);
  ggml_tensor* vh = ggml_reshape_3d(ctx, v, dk, h, T);
  // No mask is given, so every frame attends to the whole input.
  ggml_tensor* context = attention(ctx, qh, kh, vh, nullptr, 1.0f / std::sqrt(static_cast<float>(dk)));
  ggml_tensor* attn = named(linear(ctx, context, b.out_w, b.out_b), p + "attn_only");
  ggml_tensor* sa = named(ggml_add(ctx, attn, fsmn), p + "self_attn_out");
  // Adds this block's attention part to the graph now, so later walks back from the output stop
  // here instead of recursing through all the blocks.
  ggml_build_forward_expand(gf, sa);
  // The residual needs equal widths. A block going from 560 to 512 has no matching x to add and
  // passes sa on alone.
  ggml_tensor* r = b.in == d ? ggml_add(ctx, x, sa) : sa;
  ggml_tensor* n2 = named(layer_norm(ctx, r, b.n2_w, b.n2_b), p + "norm2_out");
  ggml_tensor* ff = named(linear(ctx, ggml_relu(ctx, linear(ctx, n2, b.w1, b.b1)), b.w2, b.b2), p + "ffn_out");
  return named(ggml_add(ctx, r, ff), p + "block_out");
}

// Divides by the root mean square without removing the mean, and has no bias. It works along the
// first dimension, so it also serves per-head tensors.
ggml_tensor* rms(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
  return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w);
}

}  // namespace

// Builds nodes only; x_in and pos must be filled before the graph is computed. Both have the input
// width, which the first block turns into dims.d.
ggml_tensor* sanm_graph(ggml_context* ctx, ggml_cgraph* gf, const SanmEncoder& enc, ggml_tensor* x_in,
                        ggml_tensor* pos) {
  ggml_set_input(x_in);
  ggml_set_input(pos);
  // The factor uses the block width, not the input width: 512 gives about 22.6. Scaling comes
  // first so that the positions are added unscaled.
  ggml_tensor* x = named(ggml_scale(ctx, x_in, std::sqrt(static_cast<float>(enc.dims.d))), "x_scaled");
  x = named(ggml_add(ctx, x, pos), "x_posenc");
  x = sanm_block(ctx, gf, enc.first, enc.dims, x, "encoders0.0.");
  for (size_t i = 0; i < enc.blocks.size(); ++i)
    x = sanm_block(ctx, gf, enc.blocks[i], enc.dims, x, "encoders." + std::to_string(i) + ".");
  x = named(layer_norm(ctx, x, enc.after_w, enc.after_b), "after_norm");
  for (size_t i = 0; i < enc.tp_blocks.size(); ++i)
    x = sanm_block(ctx, gf, enc.tp_blocks[i], enc.dims, x, "tp_encoders." + std::to_string(i) + ".");
  x = named(layer_norm(ctx, x, enc.tp_w, enc.tp_b), "audio_encoder_out");
  ggml_build_forward_expand(gf, x);
  return x;
}

// Each output column has unit length, so a dot product of two of them is their cosine similarity.
ggml_tensor* proj_head_graph(ggml_context* ctx, const ProjHead& head, ggml_tensor* x) {
  ggml_tensor* h = ggml_gelu(ctx, linear(ctx, x, head.w0, head.b0));
  ggml_tensor* y = linear(ctx, h, head.w3, head.b3);
  ggml_tensor* z = layer_norm(ctx, y, head.ln_w, head.ln_b);
  ggml_tensor* norm = ggml_sqrt(ctx, ggml_sum_rows(ctx, ggml_sqr(ctx, z)));  // [1, cols]
  // Keeps an all-zero column at zero instead of dividing by zero.
  norm = ggml_clamp(ctx, norm, 1e-12f, FLT_MAX);
  return named(ggml_div(ctx, z, norm), "proj_head_out");
}

// tokens may hold several texts packed into one sequence: mask keeps them apart, and pool_w
// (Gemma) or pool_idx (the other architecture) picks one output column per text. Without these the
// whole sequence counts as one text. The result is not normalised to unit length.
ggml_tensor* text_encoder_graph(ggml_context* ctx, ggml_cgraph* gf, const TextEncoder& enc, ggml_tensor* tokens,
                                ggml_tensor* pos, ggml_tensor* mask, ggml_tensor* pool_idx, ggml_tensor* pool_w) {
  const bool gemma = enc.arch == TextArch::Gemma3Embed;
  const int64_t f = tokens->ne[0], hd = enc.head_dim, nq = enc.n_q_heads;
  const int64_t nkv = gemma ? enc.n_kv_heads : enc.n_q_heads;
  ggml_tensor* x = ggml_get_rows(ctx, enc.embed, tokens);
  if (enc.embed_scale != 1.0f) x = ggml_scale(ctx, x, enc.embed_scale);
  x = named(x, "x_embed");
  const float eps = enc.rms_eps;
  // The fused attention takes its mask in F16 (0 and minus infinity are exact).
  ggml_tensor* mask16 = mask ? ggml_cast(ctx, mask, GGML_TYPE_F16) : nullptr;
  for (size_t i = 0; i < enc.layers.size(); ++i) {
    const TextLayer& l = enc.layers[i];
    // A local layer differs from the others only in its rotary base; the same mask goes to every
    // layer.
    const float theta = gemma && l.local ? enc.rope_theta_local : enc.rope_theta_full;
    ggml_tensor* h = rms(ctx, x, l.ln_in, eps);
    if (i == 0) named(h, "L0_input_ln");
    ggml_tensor* q = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, l.q, h), hd, nq, f);
    ggml_tensor* k = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, l.k, h), hd, nkv, f);
    ggml_tensor* v = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, l.v, h), hd, nkv, f);
    if (i == 0) {
      named(q, "L0_q_proj");
      named(k, "L0_k_proj");
      named(v, "L0_v_proj");
    }
    // Done after the reshape, so each head is normalised separately over hd values.
    if (gemma) {
      q = rms(ctx, q, l.q_norm, eps);
      k = rms(ctx, k, l.k_norm, eps);
    }
    // Rotation expects the positions in the third dimension, so it has to come before attention
    // swaps the dimensions.
    q = ggml_rope_ext(ctx, q, pos, nullptr, static_cast<int>(hd), GGML_ROPE_TYPE_NEOX, 0, theta, 1.0f, 0.0f, 1.0f,
                      0.0f, 0.0f);
    k = ggml_rope_ext(ctx, k, pos, nullptr, static_cast<int>(hd), GGML_ROPE_TYPE_NEOX, 0, theta, 1.0f, 0.0f, 1.0f,
                      0.0f, 0.0f);
    ggml_tensor* context = attention(ctx, q, k, v, mask16, enc.attn_scale);
    ggml_tensor* o = ggml_mul_mat(ctx, l.o, context);
    // ln_pa has two roles. Here it normalises the attention output before the residual addition;
    // in the other branch it normalises the input of the feed-forward layer, and the outputs are
    // added as they are.
    if (gemma) {
      x = ggml_add(ctx, x, rms(ctx, o, l.ln_pa, eps));
      ggml_tensor* m = rms(ctx, x, l.ln_prf, eps);
      ggml_tensor* ff = ggml_mul_mat(
          ctx, l.down, ggml_mul(ctx, ggml_gelu(ctx, ggml_mul_mat(ctx, l.gate, m)), ggml_mul_mat(ctx, l.up, m)));
      x = ggml_add(ctx, x, rms(ctx, ff, l.ln_pof, eps));
    } else {
      x = ggml_add(ctx, x, o);
      ggml_tensor* m = rms(ctx, x, l.ln_pa, eps);
      ggml_tensor* ff = ggml_mul_mat(
          ctx, l.down, ggml_mul(ctx, ggml_silu(ctx, ggml_mul_mat(ctx, l.gate, m)), ggml_mul_mat(ctx, l.up, m)));
      x = ggml_add(ctx, x, ff);
    }
    // Names layer 0 and every sixth one: 0, 5, 11, 17 and 23 out of 24.
    if (i == 0 || (i + 1) % 6 == 0) named(x, "layer_" + std::to_string(i));
  }
  x = named(rms(ctx, x, enc.final_norm, eps), "final_hidden");
  ggml_tensor* out;
  if (gemma) {
    // Puts tokens first, because both the weighted product and the row sum below reduce the first
    // dimension.
    ggml_tensor* xt = ggml_cont(ctx, ggml_transpose(ctx, x));  // [f, d]
    ggml_tensor* pooled;
    if (pool_w) {
      // Each column of pool_w holds one text's token weights: 1/3 on its three tokens and 0
      // elsewhere gives their mean.
      pooled = ggml_mul_mat(ctx, xt, pool_w);  // [d, c]
    } else {
      // Plain mean over all f tokens, turned from [1, d] into a single column.
      pooled = ggml_reshape_2d(ctx, ggml_scale(ctx, ggml_sum_rows(ctx, xt), 1.0f / static_cast<float>(f)),
                               enc.d_model, 1);
    }
    pooled = named(pooled, "pooled");
    // Two linear maps in a row, with no bias or activation between them.
    out = ggml_mul_mat(ctx, enc.dense1, ggml_mul_mat(ctx, enc.dense0, pooled));
  } else if (pool_idx) {
    // Takes the hidden state at one token index per text rather than a mean.
    out = ggml_get_rows(ctx, x, pool_idx);
  } else {
    // A single text is represented by its last token, at row f - 1.
    out = ggml_view_2d(ctx, x, enc.d_model, 1, x->nb[1], static_cast<size_t>(f - 1) * x->nb[1]);
  }
  out = named(out, "text_encoder_out");
  ggml_build_forward_expand(gf, out);
  return out;
}

}  // namespace hr
