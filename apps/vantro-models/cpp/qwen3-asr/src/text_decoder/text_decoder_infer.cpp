// Inference of the text decoder: KV caches, the prompt and step graphs
// (single sequence and lock-step batch), masks and the audio splice.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <ggml-alloc.h>

#include "logging.hpp"
#include "text_decoder/text_decoder.hpp"
#include "vx_common/context.hpp"
#include "vx_common/compute.hpp"

namespace qwen3_asr {
namespace {
// Runs the decoder: a forward call checks its arguments, builds a ggml graph or reuses the kept
// one, fills the inputs, computes, and copies out the logits of the last position. A prompt writes
// its keys and values into a cache; one-token calls then add a row and attend over the rows up to
// it. Inputs can be filled only after alloc_graph, which gives them buffers. The graphs share
// meta_pool_ and one scheduler, so building one drops the step graph kept between tokens. Batch
// calls need init_batch_kv_cache first, while forward_with_audio creates a default cache itself.
constexpr int kGraphNodes = 8192;
// Half-precision negative infinity: sign and exponent bits set, mantissa zero. Added to an
// attention score it makes the softmax weight zero, while a mask entry of 0 leaves the score as it
// is.
constexpr uint16_t kNegInfF16 = 0xFC00;
// Positions a step graph serves before the next one is built: the cost of
// building and allocating a graph is then paid once per this many tokens,
// and the rows the mask hides cost the attention next to nothing.
constexpr int kStepWindow = 64;

// An input the graph does not read (the token rows of a prompt that is all
// audio) has no buffer.
void set_input(ggml_tensor* t, const void* data, size_t bytes) {
  if (t && t->buffer) ggml_backend_tensor_set(t, data, 0, bytes);
}
}  // namespace

// Without a batch cache batch_size_ is 0, so a batch of one or more already fails the size test.
// Callers pass the last position they are going to write.
bool TextDecoder::check_batch(int batch, int position, int limit) {
  if (!loaded_) {
    error_ = "Model not loaded";
    return false;
  }
  if (batch != batch_size_) {
    error_ = "Batch size mismatch with KV cache";
    return false;
  }
  if (position < 0 || position >= limit) {
    error_ = "Context length exceeded";
    return false;
  }
  return true;
}

// The ids become row numbers in ggml_get_rows, so the forward calls test them before building a
// graph. The first bad id ends the scan and is named in error_.
bool TextDecoder::check_tokens(const int32_t* tokens, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    if (tokens[i] < 0 || tokens[i] >= n_vocab) {
      error_ = "Token id out of range: " + std::to_string(tokens[i]);
      return false;
    }
  }
  return true;
}

// The cache must be empty on entry: tensors are appended to c.k and c.v, and their index there is
// the layer number.
bool TextDecoder::alloc_cache(Cache& c, int capacity, int batch, const char* kname, const char* vname,
                              const char* ctx_error, const char* buf_error) {
  ggml_init_params p{};
  p.mem_size = 2 * ggml_tensor_overhead() * static_cast<size_t>(n_layer);
  p.no_alloc = true;
  c.ctx = vx_common::new_context(p);
  if (!c.ctx) {
    error_ = ctx_error;
    return false;
  }
  for (int l = 0; l < n_layer; ++l) {
    // Dimension 2 is the position and dimension 3 the sequence. With the default sizes one
    // position takes 128 * 8 * 2 = 2048 bytes per tensor, so k and v of 28 layers at capacity 1024
    // need 112 MiB for each sequence.
    ggml_tensor* k = ggml_new_tensor_4d(c.ctx, GGML_TYPE_F16, head_dim, n_head_kv, capacity, batch);
    ggml_tensor* v = ggml_new_tensor_4d(c.ctx, GGML_TYPE_F16, head_dim, n_head_kv, capacity, batch);
    ggml_format_name(k, kname, l);
    ggml_format_name(v, vname, l);
    c.k.push_back(k);
    c.v.push_back(v);
  }
  ggml_backend_t first = gpu_backend_ ? gpu_backend_ : cpu_backend_;
  c.buf = ggml_backend_alloc_ctx_tensors_from_buft(c.ctx, ggml_backend_get_default_buffer_type(first));
  if (!c.buf) {
    c.release();
    error_ = buf_error;
    return false;
  }
  return true;
}

bool TextDecoder::init_kv_cache(int capacity) {
  if (!loaded_) {
    error_ = "Model not loaded";
    return false;
  }
  // A cache that is large enough is kept and only the position goes back to 0. Old rows stay in
  // memory but out of reach: a prompt views no row past its own end, and a step masks the rows
  // past its position.
  if (kv_.buf && kv_capacity_ >= capacity) {
    n_past_ = 0;
    return true;
  }
  // The kept step graph holds views of the old cache tensors, so it has to go before they are
  // freed.
  drop_step_graph();
  kv_.release();
  kv_capacity_ = 0;
  n_past_ = 0;
  if (capacity < 1) {
    error_ = "Failed to allocate KV cache buffer";
    return false;
  }
  if (!alloc_cache(kv_, capacity, 1, "k_cache_%d", "v_cache_%d", "Failed to create KV cache context",
                   "Failed to allocate KV cache buffer"))
    return false;
  // A step attends over a whole window of rows, the ones past its position
  // hidden by the mask; they hold zeros rather than whatever the memory held.
  ggml_backend_buffer_clear(kv_.buf, 0);
  kv_capacity_ = capacity;
  return true;
}

// Unlike init_kv_cache, this allocates anew on each call, even for an unchanged size. Capacity and
// batch size stay 0 until the allocation succeeds, so after a failure check_batch turns batch
// calls away.
bool TextDecoder::init_batch_kv_cache(int capacity, int batch) {
  if (!loaded_) {
    error_ = "Model not loaded";
    return false;
  }
  batch_kv_.release();
  batch_kv_capacity_ = batch_size_ = 0;
  if (capacity < 1 || batch < 1) {
    error_ = "Failed to allocate batch KV cache buffer";
    return false;
  }
  if (!alloc_cache(batch_kv_, capacity, batch, "bk_%d", "bv_%d", "Failed to create batch KV cache context",
                   "Failed to allocate batch KV cache buffer"))
    return false;
  ggml_backend_buffer_clear(batch_kv_.buf, 0);
  batch_kv_capacity_ = capacity;
  batch_size_ = batch;
  return true;
}

void TextDecoder::release_batch_kv_cache() {
  batch_kv_.release();
  batch_kv_capacity_ = 0;
  batch_size_ = 0;
  // Forgetting the reservation makes the next reserve_single_token_graph reserve again instead of
  // returning early.
  reserved_step_pos_ = -1;
}

TextDecoder::Graph TextDecoder::new_graph() {
  // The new context is laid over meta_pool_, where the kept step graph has its tensor headers;
  // without this call they would be overwritten while still in use.
  drop_step_graph();
  Graph g;
  // The last field is no_alloc: the pool holds headers only, and the scheduler supplies the memory
  // for data. If the context cannot be created, g.ctx stays null and the builders return the empty
  // graph for their callers to test.
  ggml_init_params p{meta_pool_.size(), meta_pool_.data(), true};
  g.ctx = vx_common::new_context(p);
  if (g.ctx) g.graph = ggml_new_graph_custom(g.ctx, kGraphNodes, false);
  return g;
}

// Frees the headers only. The scheduler's allocation for the graph has to be reset separately.
void TextDecoder::free_graph(Graph& g) {
  if (g.ctx) vx_common::free_context(g.ctx);
  g = Graph{};
}

void TextDecoder::drop_step_graph() {
  if (step_.ctx) {
    // The scheduler still refers to the graph's tensors, so it is reset before their context is
    // freed.
    if (sched_) ggml_backend_sched_reset(sched_);
    free_graph(step_);
  }
  step_window_ = 0;
}

// Also accepts the empty graph of a failed build, so callers need a single test.
bool TextDecoder::alloc_graph(Graph& g, const char* build_error, const char* alloc_error) {
  if (!g.ctx) {
    error_ = build_error;
    return false;
  }
  if (!ggml_backend_sched_alloc_graph(sched_, g.graph)) {
    free_graph(g);
    error_ = alloc_error;
    return false;
  }
  return true;
}

// One pre-norm block: normalise, attend and add x, then normalise, feed forward and add again. The
// cache write is part of the graph, so computing the graph also extends the cache. The result
// keeps the shape of x, [n_embd, T, B].
ggml_tensor* TextDecoder::layer(ggml_context* ctx, ggml_cgraph* gf, const DecoderLayer& L, ggml_tensor* x,
                                ggml_tensor* pos, ggml_tensor* mask, ggml_tensor* kc, ggml_tensor* vc, int n_past,
                                int T, int B, ggml_tensor* row, int window) {
  const int64_t qw = int64_t{n_head} * head_dim, kw = int64_t{n_head_kv} * head_dim;
  ggml_tensor* h = ggml_mul(ctx, ggml_rms_norm(ctx, x, rms_eps), L.attn_norm);
  ggml_tensor *q, *k, *v;
  if (L.attn_qkv) {
    ggml_tensor* qkv = ggml_mul_mat(ctx, L.attn_qkv, h);  // [qw + 2 kw, T, B]
    const size_t es = ggml_element_size(qkv);
    // Each row of the product holds q, k and v side by side. With the default sizes q starts at
    // element 0, k at 2048 and v at 2048 + 1024 = 3072, in the order load_model placed the parts.
    q = ggml_view_4d(ctx, qkv, head_dim, n_head, T, B, head_dim * es, qkv->nb[1], qkv->nb[2], 0);
    k = ggml_view_4d(ctx, qkv, head_dim, n_head_kv, T, B, head_dim * es, qkv->nb[1], qkv->nb[2], qw * es);
    v = ggml_view_4d(ctx, qkv, head_dim, n_head_kv, T, B, head_dim * es, qkv->nb[1], qkv->nb[2], (qw + kw) * es);
  } else {
    q = ggml_reshape_4d(ctx, ggml_mul_mat(ctx, L.attn_q, h), head_dim, n_head, T, B);
    k = ggml_reshape_4d(ctx, ggml_mul_mat(ctx, L.attn_k, h), head_dim, n_head_kv, T, B);
    v = ggml_reshape_4d(ctx, ggml_mul_mat(ctx, L.attn_v, h), head_dim, n_head_kv, T, B);
  }
  if (L.attn_q_norm) q = ggml_mul(ctx, ggml_rms_norm(ctx, q, rms_eps), L.attn_q_norm);
  if (L.attn_k_norm) k = ggml_mul(ctx, ggml_rms_norm(ctx, k, rms_eps), L.attn_k_norm);
  // Only q and k are rotated. Keys enter the cache already rotated by their absolute position, so
  // later calls use them as stored.
  q = ggml_rope_ext(ctx, q, pos, nullptr, head_dim, GGML_ROPE_TYPE_NEOX, 0, rope_theta, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
  k = ggml_rope_ext(ctx, k, pos, nullptr, head_dim, GGML_ROPE_TYPE_NEOX, 0, rope_theta, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);

  int n_kv = n_past + T;
  if (row) {
    // One token: k and v are [head_dim, n_head_kv, 1, 1], each one cache row.
    const size_t es = ggml_element_size(k);
    // The heads are flattened so that one row of kw values is one position, which is the unit
    // ggml_set_rows writes. This view covers a single sequence.
    ggml_tensor* k_rows = ggml_view_2d(ctx, kc, kw, kc->ne[2], kc->nb[2], 0);
    ggml_tensor* v_rows = ggml_view_2d(ctx, vc, kw, vc->ne[2], vc->nb[2], 0);
    // The attention below reads the cache through its own views and has no link to this write.
    // Expanding the write first is what brings it into the graph and places it ahead of the read.
    ggml_build_forward_expand(gf, ggml_set_rows(ctx, k_rows, ggml_view_2d(ctx, k, kw, 1, kw * es, 0), row));
    ggml_build_forward_expand(gf, ggml_set_rows(ctx, v_rows, ggml_view_2d(ctx, v, kw, 1, kw * es, 0), row));
    n_kv = window;
  } else {
    // The byte offset skips n_past positions in each sequence. It is fixed when the graph is
    // built, so a graph made this way serves only that n_past.
    ggml_tensor* kdst =
        ggml_view_4d(ctx, kc, head_dim, n_head_kv, T, B, kc->nb[1], kc->nb[2], kc->nb[3], kc->nb[2] * n_past);
    ggml_tensor* vdst =
        ggml_view_4d(ctx, vc, head_dim, n_head_kv, T, B, vc->nb[1], vc->nb[2], vc->nb[3], vc->nb[2] * n_past);
    // The copy converts to the cache's F16, and it is expanded before the attention for the same
    // reason as the row write.
    ggml_build_forward_expand(gf, ggml_cpy(ctx, k, kdst));
    ggml_build_forward_expand(gf, ggml_cpy(ctx, v, vdst));
  }
  ggml_tensor* ks = ggml_view_4d(ctx, kc, head_dim, n_head_kv, n_kv, B, kc->nb[1], kc->nb[2], kc->nb[3], 0);
  ggml_tensor* vs = ggml_view_4d(ctx, vc, head_dim, n_head_kv, n_kv, B, vc->nb[1], vc->nb[2], vc->nb[3], 0);
  // The permutes give [head_dim, positions, heads, B], the layout flash attention takes. With 16
  // query heads and 8 key/value heads, two query heads share each key/value head. The scale for
  // head_dim 128 is 1 / sqrt(128), about 0.088.
  ggml_tensor* a = ggml_flash_attn_ext(ctx, ggml_permute(ctx, q, 0, 2, 1, 3), ggml_permute(ctx, ks, 0, 2, 1, 3),
                                       ggml_permute(ctx, vs, 0, 2, 1, 3), mask,
                                       1.0f / std::sqrt(static_cast<float>(head_dim)), 0.0f, 0.0f);
  ggml_flash_attn_ext_set_prec(a, GGML_PREC_F32);
  a = ggml_reshape_3d(ctx, a, qw, T, B);
  ggml_tensor* x1 = ggml_add(ctx, ggml_mul_mat(ctx, L.attn_output, a), x);
  ggml_tensor* h2 = ggml_mul(ctx, ggml_rms_norm(ctx, x1, rms_eps), L.ffn_norm);
  ggml_tensor* m;
  // ggml_swiglu halves its input along the first dimension and multiplies the SiLU of the first
  // half by the second, so the gate has to be the first part of the fused matrix. The other branch
  // does the same with two products.
  if (L.ffn_gate_up)
    m = ggml_swiglu(ctx, ggml_mul_mat(ctx, L.ffn_gate_up, h2));
  else
    m = ggml_mul(ctx, ggml_silu(ctx, ggml_mul_mat(ctx, L.ffn_gate, h2)), ggml_mul_mat(ctx, L.ffn_up, h2));
  return ggml_add(ctx, ggml_mul_mat(ctx, L.ffn_down, m), x1);
}

// Turns hidden rows [n_embd, n] into scores [n_vocab, n]. Callers first cut x down to one row per
// sequence, which keeps the product with the whole vocabulary small.
ggml_tensor* TextDecoder::head(ggml_context* ctx, ggml_tensor* x) {
  ggml_tensor* y = ggml_mul(ctx, ggml_rms_norm(ctx, x, rms_eps), output_norm);
  return ggml_mul_mat(ctx, output, y);
}

// x: [n_embd, T, B]; audio: [n_embd, n_audio, B]. Rows audio_pos .. audio_pos
// + n_audio - 1 of every sequence become the audio rows.
ggml_tensor* TextDecoder::splice(ggml_context* ctx, ggml_tensor* x, ggml_tensor* audio, int audio_pos, int n_audio,
                                 int T) {
  // The result again has T rows. With T = 10, audio_pos = 3 and n_audio = 5 it joins rows 0 to 2,
  // the five audio rows and rows 8 to 9. When the audio fills the prompt both sides are left out,
  // and the token embeddings drop out of the graph.
  ggml_tensor* out = audio;
  if (audio_pos > 0) {
    ggml_tensor* before = ggml_view_3d(ctx, x, n_embd, audio_pos, x->ne[2], x->nb[1], x->nb[2], 0);
    out = ggml_concat(ctx, before, out, 1);
  }
  const int after = T - audio_pos - n_audio;
  if (after > 0) {
    ggml_tensor* rest = ggml_view_3d(ctx, x, n_embd, after, x->ne[2], x->nb[1], x->nb[2],
                                     x->nb[1] * static_cast<size_t>(audio_pos + n_audio));
    out = ggml_concat(ctx, out, rest, 1);
  }
  ggml_set_name(out, "embd_with_audio");
  ggml_set_output(out);
  return out;
}

TextDecoder::Graph TextDecoder::build_prompt_graph(int T, int n_past, int n_audio, int audio_pos) {
  Graph g = new_graph();
  if (!g.ctx) return g;
  ggml_context* ctx = g.ctx;
  g.inp_tokens = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T);
  ggml_set_name(g.inp_tokens, "inp_tokens");
  ggml_set_input(g.inp_tokens);
  g.inp_pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T);
  ggml_set_name(g.inp_pos, "inp_pos");
  ggml_set_input(g.inp_pos);
  if (n_audio > 0) {
    g.inp_audio = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_embd, n_audio);
    ggml_set_name(g.inp_audio, "inp_audio");
    ggml_set_input(g.inp_audio);
  }
  // One mask row per new token, one column per cache row up to the end of this prompt.
  g.fa_mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n_past + T, T);
  ggml_set_name(g.fa_mask, "fa_mask");
  ggml_set_input(g.fa_mask);

  ggml_tensor* x = ggml_get_rows(ctx, token_embd, g.inp_tokens);  // [n_embd, T]
  x = ggml_reshape_3d(ctx, x, n_embd, T, 1);
  if (g.inp_audio) x = splice(ctx, x, ggml_reshape_3d(ctx, g.inp_audio, n_embd, n_audio, 1), audio_pos, n_audio, T);
  for (int l = 0; l < n_layer; ++l)
    x = layer(ctx, g.graph, layers[static_cast<size_t>(l)], x, g.inp_pos, g.fa_mask, kv_.k[static_cast<size_t>(l)],
              kv_.v[static_cast<size_t>(l)], n_past, T, 1);
  x = ggml_reshape_2d(ctx, x, n_embd, T);
  // All positions pass through the layers because their keys and values must reach the cache, but
  // only the last one predicts the next token, so only its row goes on to the vocabulary product.
  if (T >= 2) x = ggml_view_2d(ctx, x, n_embd, 1, x->nb[1], x->nb[1] * static_cast<size_t>(T - 1));
  ggml_tensor* y = ggml_mul(ctx, ggml_rms_norm(ctx, x, rms_eps), output_norm);
  ggml_set_name(y, "result_norm");
  g.logits = ggml_mul_mat(ctx, output, y);
  ggml_set_name(g.logits, "logits");
  ggml_set_output(g.logits);
  ggml_build_forward_expand(g.graph, g.logits);
  return g;
}

// Token, position, cache row and mask are inputs, and only the window is built into the shape, so
// the graph can be computed again for the next position. The 0 passed to layer() as n_past does
// not place the write; kv_row does.
TextDecoder::Graph TextDecoder::build_step_graph(int window) {
  Graph g = new_graph();
  if (!g.ctx) return g;
  ggml_context* ctx = g.ctx;
  g.inp_tokens = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
  ggml_set_name(g.inp_tokens, "inp_tokens");
  ggml_set_input(g.inp_tokens);
  g.inp_pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
  ggml_set_name(g.inp_pos, "inp_pos");
  ggml_set_input(g.inp_pos);
  g.kv_row = ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1);
  ggml_set_name(g.kv_row, "kv_row");
  ggml_set_input(g.kv_row);
  g.fa_mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, window, 1);
  ggml_set_name(g.fa_mask, "fa_mask");
  ggml_set_input(g.fa_mask);
  ggml_tensor* x = ggml_reshape_3d(ctx, ggml_get_rows(ctx, token_embd, g.inp_tokens), n_embd, 1, 1);
  for (int l = 0; l < n_layer; ++l)
    x = layer(ctx, g.graph, layers[static_cast<size_t>(l)], x, g.inp_pos, g.fa_mask, kv_.k[static_cast<size_t>(l)],
              kv_.v[static_cast<size_t>(l)], 0, 1, 1, g.kv_row, window);
  g.logits = head(ctx, ggml_reshape_2d(ctx, x, n_embd, 1));
  ggml_set_name(g.logits, "logits");
  ggml_set_output(g.logits);
  ggml_build_forward_expand(g.graph, g.logits);
  return g;
}

TextDecoder::Graph TextDecoder::build_batch_prefill_graph(int T, int n_audio, int audio_pos, int batch) {
  Graph g = new_graph();
  if (!g.ctx) return g;
  ggml_context* ctx = g.ctx;
  // Sequences lie one after another: token t of sequence b is at b * T + t. Positions and mask
  // exist once for the whole batch, so the prompts must have equal length and carry their audio at
  // the same place.
  g.inp_tokens = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, int64_t{T} * batch);
  ggml_set_name(g.inp_tokens, "inp_tokens");
  ggml_set_input(g.inp_tokens);
  g.inp_pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T);
  ggml_set_name(g.inp_pos, "inp_pos");
  ggml_set_input(g.inp_pos);
  g.fa_mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T);
  ggml_set_name(g.fa_mask, "fa_mask");
  ggml_set_input(g.fa_mask);
  if (n_audio > 0) {
    g.inp_audio = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, n_embd, n_audio, batch);
    ggml_set_name(g.inp_audio, "inp_audio");
    ggml_set_input(g.inp_audio);
  }
  ggml_tensor* x = ggml_reshape_3d(ctx, ggml_get_rows(ctx, token_embd, g.inp_tokens), n_embd, T, batch);
  if (g.inp_audio) x = splice(ctx, x, g.inp_audio, audio_pos, n_audio, T);
  for (int l = 0; l < n_layer; ++l)
    x = layer(ctx, g.graph, layers[static_cast<size_t>(l)], x, g.inp_pos, g.fa_mask,
              batch_kv_.k[static_cast<size_t>(l)], batch_kv_.v[static_cast<size_t>(l)], 0, T, batch);
  // The last rows of neighbouring sequences lie T rows apart; ggml_cont packs them, since a
  // reshape needs contiguous data.
  x = ggml_view_3d(ctx, x, n_embd, 1, batch, x->nb[1], x->nb[2], x->nb[1] * static_cast<size_t>(T - 1));
  x = ggml_reshape_2d(ctx, ggml_cont(ctx, x), n_embd, batch);
  g.logits = head(ctx, x);
  ggml_set_name(g.logits, "logits");
  ggml_set_output(g.logits);
  ggml_build_forward_expand(g.graph, g.logits);
  return g;
}

TextDecoder::Graph TextDecoder::build_batch_step_graph(int batch, int p) {
  Graph g = new_graph();
  if (!g.ctx) return g;
  ggml_context* ctx = g.ctx;
  g.inp_tokens = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, batch);
  ggml_set_name(g.inp_tokens, "inp_tokens");
  ggml_set_input(g.inp_tokens);
  g.inp_pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
  ggml_set_name(g.inp_pos, "inp_pos");
  ggml_set_input(g.inp_pos);
  // The mask width and the cache offset both depend on p, so a batch step needs a new graph for
  // each position.
  g.fa_mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, p + 1, 1);
  ggml_set_name(g.fa_mask, "fa_mask");
  ggml_set_input(g.fa_mask);
  ggml_tensor* x = ggml_reshape_3d(ctx, ggml_get_rows(ctx, token_embd, g.inp_tokens), n_embd, 1, batch);
  for (int l = 0; l < n_layer; ++l)
    x = layer(ctx, g.graph, layers[static_cast<size_t>(l)], x, g.inp_pos, g.fa_mask,
              batch_kv_.k[static_cast<size_t>(l)], batch_kv_.v[static_cast<size_t>(l)], p, 1, batch);
  g.logits = head(ctx, ggml_reshape_2d(ctx, x, n_embd, batch));
  ggml_set_name(g.logits, "logits");
  ggml_set_output(g.logits);
  ggml_build_forward_expand(g.graph, g.logits);
  return g;
}

bool TextDecoder::compute(Graph& g, const char* error) {
  if (!vx_common::compute_sched(sched_, g.graph)) {
    // The reset gives up the failed graph's allocation so that another graph can be allocated
    // afterwards. Callers still have to free the graph itself.
    ggml_backend_sched_reset(sched_);
    error_ = error;
    return false;
  }
  ggml_backend_sched_synchronize(sched_);
  return true;
}

bool TextDecoder::read_logits(const Graph& g, std::vector<float>& logits) {
  const int64_t n = ggml_nelements(g.logits);
  const size_t nbytes = ggml_nbytes(g.logits);
  // Packed F32 is copied straight out; other layouts log a warning and are handled below.
  if (g.logits->type == GGML_TYPE_F32 && nbytes == 4 * static_cast<size_t>(n)) {
    logits.resize(static_cast<size_t>(n));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, nbytes);
    return true;
  }
  logger()->warn("logits type={} nbytes={} expected_bytes={} nelems={}", static_cast<int>(g.logits->type), nbytes,
                 4 * n, n);
  if (g.logits->type == GGML_TYPE_F32) {
    logits.assign(static_cast<size_t>(n), 0.0f);
    ggml_backend_tensor_get(g.logits, logits.data(), 0, std::min(nbytes, 4 * static_cast<size_t>(n)));
    return true;
  }
  // Two bytes per value, widened one at a time. The size test keeps the loop inside raw.
  if (g.logits->type == GGML_TYPE_F16 || g.logits->type == GGML_TYPE_BF16) {
    std::vector<uint16_t> raw(nbytes / 2);
    if (raw.size() < static_cast<size_t>(n)) {
      ggml_backend_sched_reset(sched_);
      error_ = "Logits buffer too small for output";
      return false;
    }
    ggml_backend_tensor_get(g.logits, raw.data(), 0, raw.size() * 2);
    logits.resize(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i)
      logits[i] = g.logits->type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(raw[i]) : ggml_bf16_to_fp32(ggml_bf16_t{raw[i]});
    return true;
  }
  ggml_backend_sched_reset(sched_);
  error_ = "Unsupported logits type";
  return false;
}

bool TextDecoder::compute_logits(Graph& g, const char* error, std::vector<float>& logits) {
  if (!compute(g, error)) {
    free_graph(g);
    return false;
  }
  // Reading goes to a local vector, and the swap happens only on success, so a failed read cannot
  // leave half-written logits with the caller.
  std::vector<float> out;
  const bool ok = read_logits(g, out);
  if (ok) logits.swap(out);
  ggml_backend_sched_reset(sched_);
  free_graph(g);
  return ok;
}

int TextDecoder::step_window(int n_past) const {
  // Rounds up to the next multiple of 64 above n_past: 0 and 63 give 64, 64 gives 128. With a
  // capacity of 100, n_past = 70 gives min(128, 100) = 100. For n_past below the capacity the
  // window always includes the row being written.
  const int64_t rounded = (int64_t{n_past} / kStepWindow + 1) * kStepWindow;
  return static_cast<int>(std::min<int64_t>(rounded, kv_capacity_));
}

bool TextDecoder::step(int32_t token, int n_past, std::vector<float>& logits) {
  const int window = step_window(n_past);
  if (!step_.ctx || step_window_ != window) {
    // The build drops the old step graph through new_graph before step_ is overwritten, so its
    // context is not lost. step_window_ is set only after the allocation succeeds, so a failed
    // attempt is not mistaken for a usable graph.
    step_ = build_step_graph(window);
    if (!alloc_graph(step_, "Failed to build graph", "Failed to allocate graph")) return false;
    step_window_ = window;
  }
  set_input(step_.inp_tokens, &token, sizeof(token));
  set_input(step_.inp_pos, &n_past, sizeof(n_past));
  const int64_t row = n_past;
  set_input(step_.kv_row, &row, sizeof(row));
  // Hides the whole window, then opens rows 0 to n_past. With n_past = 70 and a window of 128, 71
  // entries are 0 and the remaining 57 are negative infinity.
  step_mask_.assign(static_cast<size_t>(window), kNegInfF16);
  std::fill_n(step_mask_.begin(), n_past + 1, uint16_t{0});
  set_input(step_.fa_mask, step_mask_.data(), sizeof(uint16_t) * step_mask_.size());
  std::vector<float> out;
  if (!compute(step_, "Failed to compute graph") || !read_logits(step_, out)) {
    // Both failures have already reset the scheduler, so the kept graph has lost its allocation
    // and cannot serve another token.
    drop_step_graph();
    return false;
  }
  logits.swap(out);
  // Follows the caller's n_past and is not counted up, so a caller may return to an earlier
  // position and overwrite its row.
  n_past_ = n_past + 1;
  return true;
}

bool TextDecoder::forward_with_audio(const int32_t* tokens, int n_tokens, const float* audio, int n_audio,
                                     int audio_pos, int n_past, std::vector<float>& logits) {
  if (!loaded_) {
    error_ = "Model not loaded";
    return false;
  }
  // Without an earlier init_kv_cache the cache gets 1024 positions; a longer prompt and its output
  // need a larger capacity set beforehand.
  if (kv_capacity_ == 0 && !init_kv_cache(1024)) return false;
  if (n_tokens < 1 || n_past < 0 || int64_t{n_past} + n_tokens > kv_capacity_) {
    error_ = "Context length exceeded";
    return false;
  }
  const bool with_audio = audio && n_audio > 0;
  if (with_audio && (audio_pos < 0 || int64_t{audio_pos} + n_audio > n_tokens)) {
    error_ = "Audio rows do not fit in the prompt";
    return false;
  }
  if (!check_tokens(tokens, n_tokens)) return false;
  // A lone token without audio uses the kept step graph. Anything else builds a prompt graph,
  // which drops it, so the next step has to build it again.
  if (n_tokens == 1 && !with_audio) return step(tokens[0], n_past, logits);
  Graph g = build_prompt_graph(n_tokens, n_past, with_audio ? n_audio : 0, audio_pos);
  if (!alloc_graph(g, "Failed to build graph", "Failed to allocate graph")) return false;
  set_input(g.inp_tokens, tokens, sizeof(int32_t) * n_tokens);
  std::vector<int32_t> pos(static_cast<size_t>(n_tokens));
  for (int i = 0; i < n_tokens; ++i) pos[i] = n_past + i;
  set_input(g.inp_pos, pos.data(), sizeof(int32_t) * pos.size());
  const int n_kv = n_past + n_tokens;
  // Row i may see the cached positions and the prompt up to itself. With n_past = 2 and three new
  // tokens, the rows see columns 0 to 2, 0 to 3 and 0 to 4 of five.
  std::vector<uint16_t> mask(static_cast<size_t>(n_kv) * n_tokens);
  for (int i = 0; i < n_tokens; ++i)
    for (int j = 0; j < n_kv; ++j) mask[static_cast<size_t>(i) * n_kv + j] = j <= n_past + i ? 0 : kNegInfF16;
  set_input(g.fa_mask, mask.data(), sizeof(uint16_t) * mask.size());
  if (g.inp_audio) set_input(g.inp_audio, audio, sizeof(float) * n_embd * static_cast<size_t>(n_audio));
  if (!compute_logits(g, "Failed to compute graph", logits)) return false;
  n_past_ = n_kv;
  return true;
}

// Lets the scheduler size its buffers for the largest step ahead of time. The graph serves only as
// a measure and is freed again; step() builds its own.
bool TextDecoder::reserve_single_token_graph(int max_pos) {
  if (!loaded_) {
    error_ = "Model not loaded";
    return false;
  }
  if (reserved_step_pos_ >= max_pos) return true;
  if (max_pos < 0 || max_pos >= kv_capacity_) {
    error_ = "Context length exceeded";
    return false;
  }
  // Uses the same rounding as step(), so max_pos = 200 in a cache of 1024 reserves for a window of
  // 256.
  Graph g = build_step_graph(step_window(max_pos));
  if (!g.ctx) {
    error_ = "Failed to build reserve graph";
    return false;
  }
  const bool ok = ggml_backend_sched_reserve(sched_, g.graph);
  free_graph(g);
  if (!ok) {
    error_ = "Failed to reserve scheduler for single-token graph";
    return false;
  }
  reserved_step_pos_ = max_pos;
  return true;
}

// The graph grows with the position, so callers pass the highest one they expect; smaller steps
// then need no more than was reserved.
bool TextDecoder::reserve_batch_step_graph(int batch, int max_pos) {
  if (!check_batch(batch, max_pos, batch_kv_capacity_)) return false;
  Graph g = build_batch_step_graph(batch, max_pos);
  if (!g.ctx) {
    error_ = "Failed to build reserve graph";
    return false;
  }
  const bool ok = ggml_backend_sched_reserve(sched_, g.graph);
  free_graph(g);
  if (!ok) {
    error_ = "Failed to reserve scheduler for batch step graph";
    return false;
  }
  // Growing the mask here spares forward_batch_step the resizing for positions up to max_pos.
  if (zero_mask_.size() < static_cast<size_t>(max_pos) + 1) zero_mask_.resize(static_cast<size_t>(max_pos) + 1, 0);
  return true;
}

bool TextDecoder::forward_batch_prefill(const int32_t* tokens, int T, const float* audio, int n_audio, int audio_pos,
                                        int batch, std::vector<float>& logits) {
  // The prompt's last position must be inside the cache.
  if (!check_batch(batch, T - 1, batch_kv_capacity_)) return false;
  // Null audio or a count of zero means a text-only prompt: no audio input is created and
  // audio_pos is ignored.
  const bool with_audio = audio && n_audio > 0;
  if (with_audio && (audio_pos < 0 || int64_t{audio_pos} + n_audio > T)) {
    error_ = "Audio rows do not fit in the prompt";
    return false;
  }
  if (!check_tokens(tokens, int64_t{T} * batch)) return false;
  Graph g = build_batch_prefill_graph(T, with_audio ? n_audio : 0, audio_pos, batch);
  if (!alloc_graph(g, "Failed to allocate batch prefill graph", "Failed to allocate batch prefill graph")) return false;
  set_input(g.inp_tokens, tokens, sizeof(int32_t) * T * static_cast<size_t>(batch));
  std::vector<int32_t> pos(static_cast<size_t>(T));
  for (int i = 0; i < T; ++i) pos[i] = i;
  set_input(g.inp_pos, pos.data(), sizeof(int32_t) * pos.size());
  // The prefill writes from row 0, so the mask covers the prompt alone and one lower-triangular T
  // by T block serves the whole batch.
  std::vector<uint16_t> mask(static_cast<size_t>(T) * T);
  for (int i = 0; i < T; ++i)
    for (int j = 0; j < T; ++j) mask[static_cast<size_t>(i) * T + j] = j <= i ? 0 : kNegInfF16;
  set_input(g.fa_mask, mask.data(), sizeof(uint16_t) * mask.size());
  if (g.inp_audio)
    set_input(g.inp_audio, audio, sizeof(float) * n_embd * static_cast<size_t>(n_audio) * batch);
  // n_past_ belongs to the single sequence and is left alone; batch callers keep the position
  // themselves and continue at T.
  return compute_logits(g, "Failed to compute batch prefill graph", logits);
}

bool TextDecoder::forward_batch_step(const int32_t* tokens, int batch, int position, std::vector<float>& logits) {
  if (!check_batch(batch, position, batch_kv_capacity_) || !check_tokens(tokens, batch)) return false;
  Graph g = build_batch_step_graph(batch, position);
  if (!alloc_graph(g, "Failed to build batch graph", "Failed to allocate batch graph")) return false;
  set_input(g.inp_tokens, tokens, sizeof(int32_t) * batch);
  const int32_t p = position;
  set_input(g.inp_pos, &p, sizeof(int32_t));
  // The graph views exactly rows 0 to position, all of them visible, so the mask is plain zeros.
  // The vector only grows, and a prefix of it is uploaded.
  if (zero_mask_.size() < static_cast<size_t>(position) + 1) zero_mask_.resize(static_cast<size_t>(position) + 1, 0);
  set_input(g.fa_mask, zero_mask_.data(), sizeof(uint16_t) * (static_cast<size_t>(position) + 1));
  return compute_logits(g, "Failed to compute batch graph", logits);
}

}  // namespace qwen3_asr
