// The text decoder: pre-norm layers with grouped-query attention, NeoX
// rotary positions and a gated MLP over the float16 KV cache. A prompt runs
// as one pass over many positions; each further token runs through the
// one-token graph built once at load, whose cache row is an input.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "surya_internal.h"
#include "vx_common/compute.hpp"
#include "vx_common/context.hpp"

namespace surya {

namespace {

#ifdef KAVLO_TEST_HOOKS
// Zero keeps the hook idle. Both counters are per thread, so the hook has to be armed on the
// thread that runs the decode steps.
thread_local int t_fail_step = 0;
thread_local int t_step = 0;
#endif

// Adds every node of the decoder to gf and returns "h_last" [D]. With a
// slot the new keys and values go to the cache row it names (n_tokens 1);
// without one to positions n_past.. . Attention reads positions 0..n_kv-1.
ggml_tensor* build_decoder_graph(SuryaModel& m, ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* inp,
                                 ggml_tensor* pos, ggml_tensor* mask, int n_tokens, int n_kv, int n_past,
                                 ggml_tensor* slot) {
  const SuryaHParams& hp = m.hparams;
  const int64_t D = hp.hidden_size, heads = hp.dec_num_heads, kvh = hp.dec_num_kv_heads, hd = hp.dec_head_dim();
  const int64_t kv_dim = hp.kv_dim(), n = n_tokens;
  const float eps = hp.dec_rms_norm_eps, theta = hp.dec_rope_theta;
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  const size_t esz = ggml_element_size(m.cache_k);
  // The host fills the mask as F32. Its two values, zero and minus infinity, both survive the cast
  // to half precision unchanged.
  ggml_tensor* mask16 = ggml_cast(ctx, mask, GGML_TYPE_F16);
  ggml_tensor* x = inp;
  for (int l = 0; l < hp.dec_num_layers; ++l) {
    const DecoderLayer& L = m.dec[l];
    // Each cache is one flat block: layer after layer, max_ctx rows per layer, kv_dim elements per
    // row. Position 5 of layer 1 therefore starts at element (max_ctx + 5) * kv_dim.
    const size_t layer_off = static_cast<size_t>(l) * m.max_ctx * kv_dim * esz;
    ggml_tensor* a = ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), as_f32(ctx, L.ln1_w));
    ggml_tensor* q = ggml_reshape_3d(ctx, linear(ctx, L.attn_q_w, L.attn_q_b, a), hd, heads, n);
    ggml_tensor* k = ggml_reshape_3d(ctx, linear(ctx, L.attn_k_w, L.attn_k_b, a), hd, kvh, n);
    ggml_tensor* v = ggml_reshape_3d(ctx, linear(ctx, L.attn_v_w, L.attn_v_b, a), hd, kvh, n);
    // Rotation happens before the cache write, so stored keys already carry their absolute
    // position and are not rotated again when later tokens read them. Values are stored without
    // rotation.
    q = ggml_rope_ext(ctx, q, pos, nullptr, static_cast<int>(hd), GGML_ROPE_TYPE_NEOX, 0, theta, 1.0f, 0.0f, 1.0f,
                      0.0f, 0.0f);
    k = ggml_rope_ext(ctx, k, pos, nullptr, static_cast<int>(hd), GGML_ROPE_TYPE_NEOX, 0, theta, 1.0f, 0.0f, 1.0f,
                      0.0f, 0.0f);
    ggml_tensor* k2 = ggml_reshape_2d(ctx, ggml_cont(ctx, k), kv_dim, n);
    ggml_tensor* v2 = ggml_reshape_2d(ctx, ggml_cont(ctx, v), kv_dim, n);
    for (auto [cache, src] : {std::pair{m.cache_k, k2}, std::pair{m.cache_v, v2}}) {
      if (slot) {
        ggml_tensor* rows = ggml_view_2d(ctx, cache, kv_dim, m.max_ctx, kv_dim * esz, layer_off);
        // The write is added to the graph here, ahead of the attention node. The reads below view
        // the cache itself and not the result of this write, so nothing but the node order makes
        // attention see the new row.
        ggml_build_forward_expand(gf, ggml_set_rows(ctx, rows, src, slot));
      } else {
        // Consecutive positions are contiguous within a layer, so n rows go in with one flat copy
        // starting at row n_past.
        ggml_tensor* dst =
            ggml_view_1d(ctx, cache, kv_dim * n, layer_off + static_cast<size_t>(n_past) * kv_dim * esz);
        ggml_build_forward_expand(gf, ggml_cpy(ctx, src, dst));
      }
    }
    auto read = [&](ggml_tensor* cache) {
      ggml_tensor* t = ggml_view_1d(ctx, cache, kv_dim * n_kv, layer_off);
      t = ggml_reshape_3d(ctx, t, hd, kvh, n_kv);
      // Read in place: flash attention takes the strided view, so the
      // cache is not copied at every step.
      return ggml_permute(ctx, t, 0, 2, 1, 3);  // [hd, n_kv, kvh]
    };
    // There may be fewer key/value heads than query heads. Flash attention repeats each of them
    // over a group of queries, which needs heads to be a multiple of kvh.
    ggml_tensor* att = ggml_flash_attn_ext(ctx, ggml_permute(ctx, q, 0, 2, 1, 3), read(m.cache_k), read(m.cache_v),
                                           mask16, scale, 0.0f, 0.0f);
    ggml_flash_attn_ext_set_prec(att, GGML_PREC_F32);
    x = ggml_add(ctx, x, ggml_mul_mat(ctx, L.attn_o_w, ggml_reshape_2d(ctx, att, D, n)));
    ggml_tensor* b = ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), as_f32(ctx, L.ln2_w));
    // The SiLU of one projection scales the other element by element, then the down projection
    // brings the product back to width D for the residual sum.
    ggml_tensor* h = ggml_mul(ctx, ggml_silu(ctx, ggml_mul_mat(ctx, L.mlp_gate_w, b)), ggml_mul_mat(ctx, L.mlp_up_w, b));
    x = ggml_add(ctx, x, ggml_mul_mat(ctx, L.mlp_down_w, h));
  }
  ggml_tensor* y = ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), as_f32(ctx, m.dec_ln_f));
  // Keeps the last position alone, at row n - 1, so the vocabulary projection runs once however
  // long the prompt is. For a single token the offset is 0.
  ggml_tensor* last = ggml_cont(ctx, ggml_view_1d(ctx, y, D, static_cast<size_t>(n - 1) * y->nb[1]));
  ggml_set_name(last, "h_last");
  ggml_set_output(last);
  return last;
}

ggml_tensor* logits_head(SuryaModel& m, ggml_context* ctx, ggml_tensor* h_last) {
  // The token embedding table doubles as the output matrix: its product with h_last gives one
  // score per vocabulary entry, and only the bias is a separate weight.
  ggml_tensor* out = ggml_add(ctx, ggml_mul_mat(ctx, m.tok_embed, h_last), as_f32(ctx, m.lm_head_b));
  ggml_set_name(out, "logits");
  ggml_set_output(out);
  return out;
}

size_t graph_ctx_size(size_t nodes) {
  // Covers tensor and graph records only. The contexts are created with no_alloc set, and tensor
  // data comes from a graph allocator.
  return ggml_tensor_overhead() * nodes + ggml_graph_overhead_custom(nodes, false);
}

std::vector<float> failed(const SuryaModel& m, bool* ok) {
  // The zero row has the normal length, so a caller that passes no ok pointer can index it but
  // cannot tell it from a real result.
  if (ok) *ok = false;
  return std::vector<float>(static_cast<size_t>(m.hparams.vocab_size), 0.0f);
}

}  // namespace

// Needs the weights, the cache tensors, max_ctx and the back end to be in place, since their
// shapes and handles are baked into the graph. If the context cannot be created, dec_graph is not
// assigned, and run_decode_step tests it for null.
void build_static_decode_graph(SuryaModel& m) {
  const SuryaHParams& hp = m.hparams;
  const size_t nodes = 8192;
  ggml_init_params ip{graph_ctx_size(nodes), nullptr, true};
  m.dec_ctx = vx_common::new_context(ip);
  if (!m.dec_ctx) {
    logger()->error("static decode graph: context creation failed");
    return;
  }
  ggml_context* ctx = m.dec_ctx;
  m.dec_inp = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.hidden_size, 1);
  m.dec_pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
  m.dec_mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, m.max_ctx, 1);
  m.dec_slot = ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1);
  ggml_set_name(m.dec_inp, "dec_inp");
  ggml_set_name(m.dec_pos, "dec_pos");
  ggml_set_name(m.dec_mask, "dec_mask");
  ggml_set_name(m.dec_slot, "dec_slot");
  for (ggml_tensor* t : {m.dec_inp, m.dec_pos, m.dec_mask, m.dec_slot}) ggml_set_input(t);
  ggml_cgraph* gf = ggml_new_graph_custom(ctx, nodes, false);
  // Attention spans all max_ctx rows so that the shapes stay the same at every step; the mask
  // input hides the unused rows. The n_past argument of 0 has no effect because a slot is given.
  ggml_tensor* h = build_decoder_graph(m, ctx, gf, m.dec_inp, m.dec_pos, m.dec_mask, 1, m.max_ctx, 0, m.dec_slot);
  m.logits = logits_head(m, ctx, h);
  ggml_build_forward_expand(gf, m.logits);
  m.dec_graph = gf;
  m.dec_galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(m.backend));
  if (!m.dec_galloc || !ggml_gallocr_reserve(m.dec_galloc, gf))
    logger()->warn("dec_galloc reserve failed; falling back to per-step alloc");
  logger()->info("static decode graph built ({} layers)", hp.dec_num_layers);
}

// Evaluates one embedding of hidden_size floats at position n_past and returns the scores for the
// token after it. It does not advance n_past: the caller adds 1 after each step, or the next call
// overwrites the same cache row.
std::vector<float> run_decode_step(SuryaModel& m, const float* embedding, bool* ok) {
  if (ok) *ok = true;
  const int p = m.n_past;
  if (p < 0 || p >= m.max_ctx) {
    logger()->error("decode_step: n_past={} out of range [0,{})", p, m.max_ctx);
    return failed(m, ok);
  }
  // Allocation comes before the inputs are written, because they have no memory until then.
  if (!m.dec_graph || !m.dec_galloc || !ggml_gallocr_alloc_graph(m.dec_galloc, m.dec_graph)) {
    logger()->error("decode_step: gallocr_alloc_graph failed");
    return failed(m, ok);
  }
  ggml_backend_tensor_set(m.dec_inp, embedding, 0, sizeof(float) * m.hparams.hidden_size);
  const int32_t pos = p;
  const int64_t slot = p;
  ggml_backend_tensor_set(m.dec_pos, &pos, 0, sizeof(pos));
  ggml_backend_tensor_set(m.dec_slot, &slot, 0, sizeof(slot));
  // Every filled position and this one; the rest of the cache is masked.
  thread_local std::vector<float> mask;
  if (mask.size() != static_cast<size_t>(m.max_ctx))
    mask.assign(static_cast<size_t>(m.max_ctx), -std::numeric_limits<float>::infinity());
  // With p = 5, entries 0 to 5 become zero and the rest minus infinity. Entry p is open because
  // the graph stores this token's key and value before attending. Refilling the tail also hides
  // rows left by an earlier, longer sequence.
  std::fill(mask.begin(), mask.begin() + p + 1, 0.0f);
  std::fill(mask.begin() + p + 1, mask.end(), -std::numeric_limits<float>::infinity());
  ggml_backend_tensor_set(m.dec_mask, mask.data(), 0, mask.size() * sizeof(float));
#ifdef KAVLO_TEST_HOOKS
  // Steps rejected by the checks above are not counted.
  if (t_fail_step > 0 && ++t_step == t_fail_step) vx_common::fail_next_computes_for_testing(1);
#endif
  if (!vx_common::compute_graph(m.backend, m.dec_graph)) {
    logger()->error("decode_step: graph computation failed");
    return failed(m, ok);
  }
  ggml_backend_synchronize(m.backend);
  std::vector<float> out(static_cast<size_t>(m.hparams.vocab_size));
  ggml_backend_tensor_get(m.logits, out.data(), 0, out.size() * sizeof(float));
  return out;
}

// Stores keys and values for positions n_past to n_past + n_tokens - 1 and returns the scores
// after the last one. The graph is rebuilt per call because its shapes follow the prompt length.
// m.n_past is left alone, so the caller sets it before the first decode step.
std::vector<float> run_prefill(SuryaModel& m, const float* embeddings, int n_tokens, int n_past, bool* ok) {
  if (ok) *ok = true;
  const int n = n_tokens, p = n_past;
  if (n <= 0) {
    logger()->error("prefill: n_tokens must be > 0");
    return failed(m, ok);
  }
  // Summed in 64 bits so that two large ints cannot wrap and slip past the limit.
  const int64_t total = int64_t(p) + n;
  if (p < 0 || total > m.max_ctx) {
    logger()->error("prefill: sequence too long ({} > {} max_ctx)", total, m.max_ctx);
    return failed(m, ok);
  }
  const SuryaHParams& hp = m.hparams;
  const size_t nodes = 8192;
  ggml_init_params ip{graph_ctx_size(nodes), nullptr, true};
  ggml_context* ctx = vx_common::new_context(ip);
  if (!ctx) {
    logger()->error("prefill: context creation failed");
    return failed(m, ok);
  }
  ggml_cgraph* gf = ggml_new_graph_custom(ctx, nodes, false);
  ggml_tensor* inp = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.hidden_size, n);
  ggml_tensor* pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
  ggml_tensor* msk = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, total, n);
  ggml_set_name(inp, "inp");
  ggml_set_name(pos, "pos");
  ggml_set_name(msk, "msk");
  for (ggml_tensor* t : {inp, pos, msk}) ggml_set_input(t);
  ggml_tensor* h = build_decoder_graph(m, ctx, gf, inp, pos, msk, n, static_cast<int>(total), p, nullptr);
  ggml_tensor* logits = logits_head(m, ctx, h);
  ggml_build_forward_expand(gf, logits);
  ggml_gallocr_t ga = work_allocator(m);
  if (!ga || !ggml_gallocr_alloc_graph(ga, gf)) {
    vx_common::free_context(ctx);
    logger()->error("prefill: graph allocation failed");
    return failed(m, ok);
  }
  ggml_backend_tensor_set(inp, embeddings, 0, sizeof(float) * hp.hidden_size * static_cast<size_t>(n));
  std::vector<int32_t> positions(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) positions[static_cast<size_t>(i)] = p + i;
  ggml_backend_tensor_set(pos, positions.data(), 0, positions.size() * sizeof(int32_t));
  std::vector<float> mask(static_cast<size_t>(total) * n);
  // Causal mask, one row per new token. With p = 2 and n = 3 there are 5 columns: row 0 sees
  // columns 0 to 2, the cached two and itself, and row 2 sees all 5.
  for (int i = 0; i < n; ++i)
    for (int64_t j = 0; j < total; ++j)
      mask[static_cast<size_t>(i * total + j)] = j <= p + i ? 0.0f : -std::numeric_limits<float>::infinity();
  ggml_backend_tensor_set(msk, mask.data(), 0, mask.size() * sizeof(float));
  std::vector<float> out;
  if (vx_common::compute_graph(m.backend, gf)) {
    ggml_backend_synchronize(m.backend);
    out.resize(static_cast<size_t>(hp.vocab_size));
    ggml_backend_tensor_get(logits, out.data(), 0, out.size() * sizeof(float));
  }
  // The scores are already copied to the host, so the context can go on both outcomes; an empty
  // out then marks the failure.
  vx_common::free_context(ctx);
  if (out.empty()) {
    logger()->error("prefill: graph computation failed");
    return failed(m, ok);
  }
  return out;
}

#ifdef KAVLO_TEST_HOOKS
// Counts from 1: a value of 3 makes the third computed step after this call fail, once, and 0
// disarms it.
void fail_decode_step_for_testing(int step) {
  t_fail_step = step;
  t_step = 0;
}
#endif

}  // namespace surya
