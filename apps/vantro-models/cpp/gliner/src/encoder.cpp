// The encoder: a DeBERTa-style transformer with disentangled attention over
// log-bucketed relative positions (content-to-content, content-to-position
// and position-to-content), then a projection to the span head's width.
//
// The position terms depend on a pair (i, j) only through i - j. Rather than
// gathering a position vector for every pair, each layer gathers the 2T - 1
// position keys (and queries) of the distances -(T-1)..T-1 once, takes their
// products with every query (key) and reads the pair terms out of that
// product through a skewed view: row i of the product, shifted by i.
#include <cmath>

#include <ggml-alloc.h>

#include "gliner_internal.h"
#include "vx_common/compute.hpp"
#include "vx_common/context.hpp"
#include "vx_common/scheduler.hpp"

namespace gliner {

namespace {

const vx_common::TypeSet& kMatrix = vx_common::kWeightMatrixTypes;
const vx_common::TypeSet kDense{GGML_TYPE_F32};
const vx_common::TypeSet kTable{GGML_TYPE_F32, GGML_TYPE_F16};

// Both the scheduler and each forward graph are sized by this one number, so a graph built in
// forward_batch fits the scheduler made in init.
constexpr size_t kGraphNodes = 65536;

// ggml_norm normalises along the first dimension, the feature width, and the scale w and bias b,
// each one vector of that width, are then broadcast over all positions.
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
  return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), w), b);
}

ggml_tensor* dense(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  return ggml_add(ctx, ggml_mul_mat(ctx, w, x), b);
}

}  // namespace

// Maps a signed distance to a row index in 0..2P-1, with distance 0 at row P. Distances up to P/2
// keep a row each, and longer ones share rows that widen logarithmically. With P 8 and M 17, r 3
// gives 11, r 8 gives 4 + ceil(1.5) = 6 and so row 14, and r -8 gives row 2.
int32_t relative_bucket(int64_t r, uint32_t P, uint32_t M) {
  const int64_t mid = P / 2;
  int64_t bucket = r;
  const int64_t a = r < 0 ? -r : r;
  if (a > mid) {
    const double l = std::ceil(std::log(static_cast<double>(a) / mid) / std::log(static_cast<double>(M - 1) / mid) *
                               static_cast<double>(mid - 1));
    // The cap keeps the cast to an integer defined even when l is infinite, as it is when M - 1
    // equals P / 2. The clamp below then picks the outermost row.
    bucket = (r < 0 ? -1 : 1) * (mid + static_cast<int64_t>(std::min(l, 1e9)));
  }
  int64_t idx = static_cast<int64_t>(P) + bucket;
  // Far distances run past the table and share its edge rows: with P 8 and M 17, r 100 gives 8 +
  // 11 = 19, cut to 15, and r -100 gives -3, raised to 0.
  if (idx < 0) idx = 0;
  if (idx > 2 * static_cast<int64_t>(P) - 1) idx = 2 * static_cast<int64_t>(P) - 1;
  return static_cast<int32_t>(idx);
}

// Row-major T x T table in which entry (i, j) holds the bucket of i - j, the same sign convention
// the skewed views in forward_batch follow.
std::vector<int32_t> build_relative_buckets(int T, uint32_t P, uint32_t M) {
  std::vector<int32_t> out(static_cast<size_t>(T) * T);
  for (int i = 0; i < T; ++i)
    for (int j = 0; j < T; ++j) out[static_cast<size_t>(i) * T + j] = relative_bucket(i - j, P, M);
  return out;
}

// The scheduler goes first, then the memory of the precomputed tensors, then the context that
// describes them. The backends are not owned here and must still be alive at this point.
Encoder::~Encoder() {
  if (sched_) ggml_backend_sched_free(sched_);
  if (rel_buf_) ggml_backend_buffer_free(rel_buf_);
  if (rel_ctx_) vx_common::free_context(rel_ctx_);
}

// Binds the weights, precomputes the position tensors and creates the scheduler last, so a
// non-null sched_ means that every earlier step succeeded. The instance keeps pointers into the
// loader, which must therefore outlive it.
bool Encoder::init(const GgufLoader& loader, ggml_backend_t primary, ggml_backend_t fallback, std::string* error) {
  if (primary == nullptr || fallback == nullptr) return *error = "Encoder::init called with null backend", false;
  // A second run would overwrite the scheduler and the buffer pointers without freeing them.
  if (sched_ || rel_n_) return *error = "Encoder::init called on an already-initialized instance", false;
  hp_ = &loader.hparams();
  primary_ = primary;
  const Hparams& hp = *hp_;
  const int64_t d = hp.d_model, D = hp.d_proj;
  std::string bad;
  // The first failure sticks: once error or bad holds text, later calls return at once, so the
  // long run of lookups needs only one check at its end. A missing tensor goes to error, a wrong
  // type or shape to bad.
  auto get = [&](const std::string& name, const vx_common::TypeSet& types, const std::vector<int64_t>& shape,
                 ggml_tensor** out) {
    if (!error->empty() || !bad.empty()) return;
    *out = loader.tensor(name);
    if (*out == nullptr) *error = "missing tensor: " + name;
    else bad = loader.check(name, types, shape);
  };
  // Text left over from the caller would make every lookup below return early.
  error->clear();
  get("gliner.token_embd.weight", kMatrix, {d, vx_common::kAnyDim}, &tok_embd_);
  get("gliner.embd_norm.weight", kDense, {d}, &embd_norm_w_);
  get("gliner.embd_norm.bias", kDense, {d}, &embd_norm_b_);
  // These three feed only the precompute step, so they stay local; the layers later use its
  // results.
  ggml_tensor *rel = nullptr, *rel_w = nullptr, *rel_b = nullptr;
  get("gliner.rel_pos_embd.weight", kTable, {d, vx_common::kAnyDim}, &rel);
  get("gliner.encoder_out_norm.weight", kDense, {d}, &rel_w);
  get("gliner.encoder_out_norm.bias", kDense, {d}, &rel_b);
  get("gliner.proj.weight", kMatrix, {d, D}, &proj_w_);
  get("gliner.proj.bias", kDense, {D}, &proj_b_);
  layers_.assign(hp.n_layers, Layer{});
  for (uint32_t n = 0; n < hp.n_layers && error->empty() && bad.empty(); ++n) {
    Layer& l = layers_[n];
    const std::string p = "gliner.blk." + std::to_string(n) + ".";
    get(p + "attn_q.weight", kMatrix, {d, d}, &l.q_w);
    get(p + "attn_q.bias", kDense, {d}, &l.q_b);
    get(p + "attn_k.weight", kMatrix, {d, d}, &l.k_w);
    get(p + "attn_k.bias", kDense, {d}, &l.k_b);
    get(p + "attn_v.weight", kMatrix, {d, d}, &l.v_w);
    get(p + "attn_v.bias", kDense, {d}, &l.v_b);
    get(p + "attn_out.weight", kMatrix, {d, d}, &l.o_w);
    get(p + "attn_out.bias", kDense, {d}, &l.o_b);
    get(p + "attn_norm.weight", kDense, {d}, &l.attn_norm_w);
    get(p + "attn_norm.bias", kDense, {d}, &l.attn_norm_b);
    // The feed-forward width is not taken from the hyperparameters but from this tensor, and the
    // other feed-forward tensors must then agree with it. If the tensor is missing, 1 only stands
    // in until get reports it.
    ggml_tensor* up = loader.tensor(p + "ffn_up.weight");
    const int64_t ff = up ? up->ne[1] : 1;
    get(p + "ffn_up.weight", kMatrix, {d, ff}, &l.up_w);
    get(p + "ffn_up.bias", kDense, {ff}, &l.up_b);
    get(p + "ffn_down.weight", kMatrix, {ff, d}, &l.down_w);
    get(p + "ffn_down.bias", kDense, {d}, &l.down_b);
    get(p + "ffn_norm.weight", kDense, {d}, &l.ffn_norm_w);
    get(p + "ffn_norm.bias", kDense, {d}, &l.ffn_norm_b);
  }
  if (!error->empty()) return false;
  if (!bad.empty()) return *error = bad, false;
  const int64_t M = hp.max_rel_pos;
  // The view below takes exactly M rows and would run past a shorter table. Extra rows are
  // accepted and ignored.
  if (rel->ne[1] < M)
    return *error = "gliner.rel_pos_embd.weight has " + std::to_string(rel->ne[1]) + " rows, fewer than " +
                    "gliner.encoder.max_relative_positions",
           false;

  // rel_n = layer norm of the first M relative-position embeddings, and
  // each layer's position keys and queries (its key and query projections
  // of rel_n), once: they depend on the weights alone.
  {
    const size_t n_layers = layers_.size();
    // The context holds tensor descriptions only, no data. The fixed part creates six tensors and
    // each layer four (two products and two sums), so new nodes added here must still fit 16 + 8
    // per layer.
    ggml_init_params p{ggml_tensor_overhead() * (16 + 8 * n_layers) + ggml_graph_overhead(), nullptr, true};
    ggml_context* tmp = vx_common::new_context(p);
    if (tmp == nullptr) return *error = "ggml_init (precompute) failed", false;
    ggml_tensor* rows = ggml_view_2d(tmp, rel, d, M, rel->nb[1], 0);
    // The copy converts the rows to F32, since the table may be stored as F16.
    ggml_tensor* f = ggml_cpy(tmp, rows, ggml_new_tensor_2d(tmp, GGML_TYPE_F32, d, M));
    ggml_tensor* y = layer_norm(tmp, f, rel_w, rel_b, hp.ln_eps);
    ggml_set_name(y, "rel_n_precomp_node");
    // Marking a result as output stops the graph allocator from reusing its memory for a later
    // node before it is read back.
    ggml_set_output(y);
    ggml_cgraph* gf = ggml_new_graph(tmp);
    ggml_build_forward_expand(gf, y);
    std::vector<ggml_tensor*> pos;
    // Keys come before queries for each layer, so layer i has its keys at pos[2i] and its queries
    // at pos[2i + 1]. The upload below relies on this order.
    for (const Layer& l : layers_)
      for (ggml_tensor* t : {dense(tmp, l.k_w, l.k_b, y), dense(tmp, l.q_w, l.q_b, y)}) {
        ggml_set_output(t);
        ggml_build_forward_expand(gf, t);
        pos.push_back(t);
      }
    ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(primary));
    const size_t n = static_cast<size_t>(d * M);
    std::vector<float> values;
    // Failures are carried in ok instead of returning at once, so that the allocator and the
    // temporary context are freed on every path.
    bool ok = alloc != nullptr && ggml_gallocr_alloc_graph(alloc, gf);
    if (!ok) *error = "rel_n precompute alloc_graph failed";
    if (ok && !vx_common::compute_graph(primary, gf)) {
      *error = "rel_n precompute compute failed";
      ok = false;
    }
    if (ok) {
      // One block of d * M floats per tensor, rel_n first. With two layers the blocks are rel_n,
      // keys 0, queries 0, keys 1, queries 1, which is why layer i reads from blocks 1 + 2i and 2
      // + 2i.
      values.resize(n * (1 + pos.size()));
      ggml_backend_tensor_get(y, values.data(), 0, n * sizeof(float));
      for (size_t i = 0; i < pos.size(); ++i)
        ggml_backend_tensor_get(pos[i], values.data() + n * (1 + i), 0, n * sizeof(float));
    }
    if (alloc) ggml_gallocr_free(alloc);
    // The results are in host memory by now, so the temporary graph can go before the lasting
    // tensors are created.
    vx_common::free_context(tmp);
    if (!ok) return false;
    ggml_init_params pp{ggml_tensor_overhead() * (2 + 2 * n_layers), nullptr, true};
    rel_ctx_ = vx_common::new_context(pp);
    if (rel_ctx_ == nullptr) return *error = "ggml_init (persistent rel_n) failed", false;
    rel_n_ = ggml_new_tensor_2d(rel_ctx_, GGML_TYPE_F32, d, M);
    ggml_set_name(rel_n_, "rel_n_precomp");
    for (Layer& l : layers_) {
      l.pos_k = ggml_new_tensor_2d(rel_ctx_, GGML_TYPE_F32, d, M);
      l.pos_q = ggml_new_tensor_2d(rel_ctx_, GGML_TYPE_F32, d, M);
    }
    // Allocates every tensor present in the context, so all of them must be created before this
    // call.
    rel_buf_ = ggml_backend_alloc_ctx_tensors(rel_ctx_, primary);
    if (rel_buf_ == nullptr) {
      // forward_batch takes a null rel_n_ as not initialised, so a tensor without memory is never
      // used.
      rel_n_ = nullptr;
      return *error = "rel_n persistent backend alloc failed", false;
    }
    ggml_backend_tensor_set(rel_n_, values.data(), 0, n * sizeof(float));
    for (size_t i = 0; i < n_layers; ++i) {
      ggml_backend_tensor_set(layers_[i].pos_k, values.data() + n * (1 + 2 * i), 0, n * sizeof(float));
      ggml_backend_tensor_set(layers_[i].pos_q, values.data() + n * (2 + 2 * i), 0, n * sizeof(float));
    }
  }

  ggml_backend_t backends[2] = {primary, fallback};
  // When the primary backend is the CPU itself, it is listed only once. Otherwise the CPU comes
  // second and takes the operations the primary one cannot run.
  sched_ = vx_common::new_scheduler(backends, nullptr, primary == fallback ? 1 : 2, kGraphNodes, false, true);
  if (sched_ == nullptr) return *error = "ggml_backend_sched_new failed (encoder)", false;
  return true;
}

// ids and doc_ids are row-major B x T; empty doc_ids means that all positions of a row see each
// other. The vector for position t of row b starts at (b * T + t) * d_proj in out, which is
// resized only after a successful run.
bool Encoder::forward_batch(int B, int T, const std::vector<int32_t>& ids, const std::vector<int32_t>& doc_ids,
                            std::vector<float>* out, std::string* error) {
  if (sched_ == nullptr || rel_n_ == nullptr) return *error = "Encoder not initialized", false;
  if (B < 1 || T < 1)
    return *error = "forward_batch: B=" + std::to_string(B) + " T=" + std::to_string(T) + " must both be > 0", false;
  const Hparams& hp = *hp_;
  if (static_cast<uint32_t>(T) > hp.max_pos)
    return *error = "T=" + std::to_string(T) + " exceeds max_position_embeddings=" + std::to_string(hp.max_pos),
           false;
  const size_t BT = static_cast<size_t>(B) * T;
  if (ids.size() != BT)
    return *error = "input_ids.size()=" + std::to_string(ids.size()) + " mismatches B*T=" + std::to_string(BT), false;
  if (!doc_ids.empty() && doc_ids.size() != BT)
    return *error = "doc_ids.size()=" + std::to_string(doc_ids.size()) + " mismatches B*T=" + std::to_string(BT),
           false;
  // Ids outside the table would be read past its end.
  for (int32_t id : ids)
    if (id < 0 || id >= vocab_rows()) return *error = "token id " + std::to_string(id) + " out of range", false;

  ggml_init_params p{ggml_tensor_overhead() * kGraphNodes + ggml_graph_overhead_custom(kGraphNodes, false), nullptr,
                     true};
  ggml_context* ctx = vx_common::new_context(p);
  if (ctx == nullptr) return *error = "ggml_init failed", false;
  // Drops the allocation of the previous call, whose graph lived in a context that has since been
  // freed.
  ggml_backend_sched_reset(sched_);

  // R rows of distances: the 2T - 1 of the pairs, padded to a multiple of 16
  // so that the products over them run in whole blocks.
  const int64_t d = hp.d_model, H = hp.n_heads, h = d / H, R = (2 * static_cast<int64_t>(T) - 1 + 15) / 16 * 16;
  // The ids of all rows form one flat list for the table lookup; the reshape to [d, T, B]
  // afterwards restores the batch.
  ggml_tensor* t_ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, static_cast<int64_t>(BT));
  ggml_set_name(t_ids, "input_ids");
  ggml_set_input(t_ids);
  // Bucket rows of the distances: c2p row q is distance T-1-q, p2c row q is q-(T-1).
  ggml_tensor* t_rel_c = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, R);
  ggml_set_name(t_rel_c, "bucket_idx_c2p");
  ggml_set_input(t_rel_c);
  ggml_tensor* t_rel_p = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, R);
  ggml_set_name(t_rel_p, "bucket_idx_p2c");
  ggml_set_input(t_rel_p);
  // The head dimension is 1, so one mask per batch row is broadcast over all heads.
  ggml_tensor* t_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T, T, 1, B);
  ggml_set_name(t_mask, "attn_mask");
  ggml_set_input(t_mask);

  ggml_cgraph* gf = ggml_new_graph_custom(ctx, kGraphNodes, false);
  ggml_tensor* x = ggml_get_rows(ctx, tok_embd_, t_ids);
  x = layer_norm(ctx, x, embd_norm_w_, embd_norm_b_, hp.ln_eps);
  x = ggml_reshape_3d(ctx, x, d, T, B);
  // Three score terms are summed, hence 3h under the root instead of the usual h: a head width of
  // 64 gives 1 / sqrt(192), about 0.072.
  const float scale = 1.0f / std::sqrt(3.0f * static_cast<float>(h));
  const size_t fs = sizeof(float);
  for (const Layer& l : layers_) {
    ggml_tensor* q = dense(ctx, l.q_w, l.q_b, x);
    ggml_tensor* k = dense(ctx, l.k_w, l.k_b, x);
    ggml_tensor* v = dense(ctx, l.v_w, l.v_b, x);
    ggml_tensor* pos_k = ggml_get_rows(ctx, l.pos_k, t_rel_c);  // [d, R]
    ggml_tensor* pos_q = ggml_get_rows(ctx, l.pos_q, t_rel_p);
    // Heads made contiguous: the products then take ggml's blocked kernels.
    ggml_tensor* Q = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, q, h, H, T, B), 0, 2, 1, 3));  // [h, T, H, B]
    ggml_tensor* K = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, k, h, H, T, B), 0, 2, 1, 3));
    ggml_tensor* PK = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, pos_k, h, H, R), 0, 2, 1, 3));  // [h, R, H]
    ggml_tensor* PQ = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, pos_q, h, H, R), 0, 2, 1, 3));
    ggml_tensor* s = ggml_mul_mat(ctx, K, Q);  // [T_j, T_i, H, B]
    // E[q, i] = Q_i . posK(T-1-q); the pair (i, j) has q = j - i + T - 1.
    ggml_tensor* E = ggml_mul_mat(ctx, PK, Q);  // [R, T_i, H, B]
    // A row stride of R - 1 instead of R moves the start back one element per query. With T 4 and
    // R 16, the pair i 2, j 1 is element 3 + 2 * 15 + 1 = 34, which is row 2, q 2, and so distance
    // 1 = i - j. This relies on E being contiguous.
    ggml_tensor* c2p = ggml_view_4d(ctx, E, T, T, H, B, (R - 1) * fs, E->nb[2], E->nb[3], (T - 1) * fs);
    // F[q, j] = K_j . posQ(q-(T-1)); the pair (i, j) has q = i - j + T - 1.
    ggml_tensor* F = ggml_mul_mat(ctx, PQ, K);  // [R, T_j, H, B]
    // Here the rows run over the key j and the elements over the query i, the reverse of c2p.
    ggml_tensor* p2c = ggml_view_4d(ctx, F, T, T, H, B, (R - 1) * fs, F->nb[2], F->nb[3], (T - 1) * fs);
    // The transpose brings the term into the layout of the other two scores, without which the sum
    // would pair (i, j) with (j, i).
    p2c = ggml_cont(ctx, ggml_transpose(ctx, p2c));  // [T_j, T_i, H, B]
    s = ggml_add(ctx, ggml_add(ctx, s, c2p), p2c);
    s = ggml_add(ctx, ggml_scale(ctx, s, scale), t_mask);
    // Normalises over the first dimension, T_j, so the weights of one query over all keys sum to
    // 1.
    s = ggml_soft_max(ctx, s);
    // ggml_mul_mat sums over the first dimension, so the values are turned until the key position
    // T_j comes first.
    ggml_tensor* Vt = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, v, h, H, T, B), 1, 2, 0, 3));  // [T, h, H, B]
    ggml_tensor* c = ggml_mul_mat(ctx, Vt, s);  // [h, T_i, H, B]
    // The heads are moved back next to their features and copied into contiguous memory, which the
    // reshape into vectors of width d = h * H needs.
    c = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_permute(ctx, c, 0, 2, 1, 3)), d, T, B);
    // The residual is added before the norm, and y is in turn the residual of the feed-forward
    // step below.
    ggml_tensor* y = layer_norm(ctx, ggml_add(ctx, dense(ctx, l.o_w, l.o_b, c), x), l.attn_norm_w, l.attn_norm_b,
                                hp.ln_eps);
    ggml_tensor* f = ggml_gelu_erf(ctx, dense(ctx, l.up_w, l.up_b, y));
    x = layer_norm(ctx, ggml_add(ctx, dense(ctx, l.down_w, l.down_b, f), y), l.ffn_norm_w, l.ffn_norm_b, hp.ln_eps);
  }
  ggml_tensor* rep = dense(ctx, proj_w_, proj_b_, x);  // [D, T, B]
  ggml_set_name(rep, "token_rep");
  ggml_set_output(rep);
  ggml_build_forward_expand(gf, rep);

  // The input tensors have no memory until this call, so their values can be set only after it.
  if (!ggml_backend_sched_alloc_graph(sched_, gf)) {
    vx_common::free_context(ctx);
    return *error = "ggml_backend_sched_alloc_graph failed", false;
  }
  std::vector<int32_t> rel_c(static_cast<size_t>(R)), rel_p(static_cast<size_t>(R));
  // The padding rows also get valid bucket indices, since the lookup reads all R of them. The
  // skewed views never reach them: with T 4 and R 16 only rows 0 to 6 are used.
  for (int64_t q = 0; q < R; ++q) {
    rel_c[static_cast<size_t>(q)] = relative_bucket(T - 1 - q, hp.pos_buckets, hp.max_rel_pos);
    rel_p[static_cast<size_t>(q)] = relative_bucket(q - (T - 1), hp.pos_buckets, hp.max_rel_pos);
  }
  // Row i masks the keys j of another document with minus infinity, which softmax turns into
  // weight 0. A position always shares its own document id, so no row is masked entirely and
  // softmax cannot yield NaN from it.
  std::vector<float> mask(BT * T, 0.0f);
  if (!doc_ids.empty())
    for (int b = 0; b < B; ++b)
      for (int i = 0; i < T; ++i)
        for (int j = 0; j < T; ++j)
          if (doc_ids[static_cast<size_t>(b) * T + j] != doc_ids[static_cast<size_t>(b) * T + i])
            mask[(static_cast<size_t>(b) * T + i) * T + j] = -INFINITY;
  ggml_backend_tensor_set(t_ids, ids.data(), 0, BT * sizeof(int32_t));
  ggml_backend_tensor_set(t_rel_c, rel_c.data(), 0, rel_c.size() * sizeof(int32_t));
  ggml_backend_tensor_set(t_rel_p, rel_p.data(), 0, rel_p.size() * sizeof(int32_t));
  ggml_backend_tensor_set(t_mask, mask.data(), 0, mask.size() * sizeof(float));
  if (!vx_common::compute_sched(sched_, gf)) {
    vx_common::free_context(ctx);
    return *error = "ggml_backend_sched_graph_compute failed", false;
  }
  out->resize(BT * static_cast<size_t>(hp.d_proj));
  ggml_backend_tensor_get(rep, out->data(), 0, out->size() * sizeof(float));
  // rep is described in this context, so it is freed only after the result has been copied out.
  vx_common::free_context(ctx);
  return true;
}

}  // namespace gliner
