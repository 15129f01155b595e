// The image encoder: patches in merge-block order, a vision transformer
// with two-dimensional rotary positions, the patch merger, and the learned
// position embedding added on the host.
#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "surya_internal.h"
#include "vx_common/compute.hpp"
#include "vx_common/context.hpp"

namespace surya {

namespace {

using Clock = std::chrono::steady_clock;

// t * cos + rotate_half(t) * sin, with the tables [hd, 1, n] broadcast
// over the heads of t [hd, heads, n].
ggml_tensor* rotary(ggml_context* ctx, ggml_tensor* t, ggml_tensor* rc, ggml_tensor* rs) {
  // For hd = 4, a head [a b c d] gives rot = [-c -d a b], so the first output is a * cos - c *
  // sin. Elements i and i + hd / 2 form one rotated pair, which is why both halves of the tables
  // must hold the same angles.
  const int64_t hd = t->ne[0], h = t->ne[1], n = t->ne[2];
  ggml_tensor* lo = ggml_cont(ctx, ggml_view_3d(ctx, t, hd / 2, h, n, t->nb[1], t->nb[2], 0));
  ggml_tensor* hi = ggml_cont(ctx, ggml_view_3d(ctx, t, hd / 2, h, n, t->nb[1], t->nb[2], (hd / 2) * t->nb[0]));
  ggml_tensor* rot = ggml_concat(ctx, ggml_neg(ctx, hi), lo, 0);
  return ggml_add(ctx, ggml_mul(ctx, t, rc), ggml_mul(ctx, rot, rs));
}

// Owns the context in which the graph and all its tensors live, so every early return in
// encode_image releases them. Pass it by reference: a copy would free the same context twice.
struct EncoderGraph {
  ggml_context* ctx = nullptr;
  ggml_cgraph* gf = nullptr;
  ggml_tensor *inp = nullptr, *rc = nullptr, *rs = nullptr, *out = nullptr;
  ~EncoderGraph() {
    if (ctx) vx_common::free_context(ctx);
  }
};

// Only describes the computation for n patches; the caller allocates the graph and fills the three
// inputs. n must be a multiple of merge_size squared for the merger's reshape.
bool build_encoder(const SuryaModel& m, int n, EncoderGraph& g) {
  const SuryaHParams& hp = m.hparams;
  const int64_t E = hp.hidden_size, heads = hp.enc_num_heads, hd = hp.enc_head_dim();
  const int64_t p = hp.patch_size, s2 = int64_t(hp.merge_size) * hp.merge_size;
  const size_t nodes = 8192;
  ggml_init_params ip{ggml_tensor_overhead() * nodes + ggml_graph_overhead_custom(nodes, false), nullptr, true};
  g.ctx = vx_common::new_context(ip);
  if (!g.ctx) return false;
  ggml_context* ctx = g.ctx;
  g.gf = ggml_new_graph_custom(ctx, nodes, false);
  // A row is one flattened patch with three channels, which fixes the C that encode_image can be
  // given.
  g.inp = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, p * p * 3, n);
  g.rc = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hd, n);
  g.rs = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hd, n);
  ggml_set_name(g.inp, "inp");
  ggml_set_name(g.rc, "rc");
  ggml_set_name(g.rs, "rs");
  for (ggml_tensor* t : {g.inp, g.rc, g.rs}) ggml_set_input(t);
  ggml_tensor* rc = ggml_reshape_3d(ctx, g.rc, hd, 1, n);
  ggml_tensor* rs = ggml_reshape_3d(ctx, g.rs, hd, 1, n);
  const float eps = 1e-6f;
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));

  ggml_tensor* x = ggml_mul_mat(ctx, m.enc_patch_embed, g.inp);
  for (int l = 0; l < hp.enc_depth; ++l) {
    const EncoderLayer& L = m.enc[l];
    ggml_tensor* a = ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), as_f32(ctx, L.ln1_w));
    ggml_tensor* qkv = linear(ctx, L.attn_qkv_w, L.attn_qkv_b, a);  // [3E, n]
    auto slice = [&](int i) {
      // Query, key and value lie side by side in each row of qkv: slice(1) starts at element E and
      // keeps the full row stride. The view is therefore not contiguous and has to be packed
      // before the reshape.
      ggml_tensor* v = ggml_view_2d(ctx, qkv, E, n, qkv->nb[1], static_cast<size_t>(i) * E * qkv->nb[0]);
      return ggml_reshape_3d(ctx, ggml_cont(ctx, v), hd, heads, n);
    };
    ggml_tensor* q = rotary(ctx, slice(0), rc, rs);
    ggml_tensor* k = rotary(ctx, slice(1), rc, rs);
    ggml_tensor* v = slice(2);
    q = ggml_permute(ctx, q, 0, 2, 1, 3);  // [hd, n, heads]
    k = ggml_cast(ctx, ggml_permute(ctx, k, 0, 2, 1, 3), GGML_TYPE_F16);
    v = ggml_cast(ctx, ggml_permute(ctx, v, 0, 2, 1, 3), GGML_TYPE_F16);
    // No mask is passed, so each patch attends to the whole image.
    ggml_tensor* att = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);
    ggml_flash_attn_ext_set_prec(att, GGML_PREC_F32);
    x = ggml_add(ctx, x, linear(ctx, L.attn_o_w, L.attn_o_b, ggml_reshape_2d(ctx, att, E, n)));
    ggml_tensor* b = ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), as_f32(ctx, L.ln2_w));
    ggml_tensor* h = ggml_mul(ctx, ggml_silu(ctx, linear(ctx, L.mlp_gate_w, L.mlp_gate_b, b)),
                              linear(ctx, L.mlp_up_w, L.mlp_up_b, b));
    x = ggml_add(ctx, x, linear(ctx, L.mlp_down_w, L.mlp_down_b, h));
  }
  x = ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), as_f32(ctx, m.merger_ln_w));
  // Joins s2 consecutive rows into one. With a merge size of 2, 40 patches become 10 rows of 4 * E
  // values. This gives square neighbourhoods only because patchify emits the patches of a block
  // one after another.
  x = ggml_reshape_2d(ctx, x, s2 * E, n / s2);
  ggml_tensor* y = linear(ctx, m.merger_mlp2_w, m.merger_mlp2_b,
                          ggml_gelu(ctx, linear(ctx, m.merger_mlp0_w, m.merger_mlp0_b, x)));
  ggml_set_name(y, "out");
  ggml_set_output(y);
  ggml_build_forward_expand(g.gf, y);
  g.out = y;
  return true;
}

// Cosines and sines of every patch, in patch order: the first quarter of
// the angles follows the grid row, the second the grid column, and the
// first half repeats as the second.
void rotary_tables(int hd, int gh, int gw, int mg, std::vector<float>* rc, std::vector<float>* rs) {
  // hd has to be divisible by 4. With hd = 8, quarter is 2 and inv_freq is {1, 0.01}, so a patch
  // at row y and column x gets the angles y, 0.01y, x, 0.01x, and then the same four again.
  const int quarter = hd / 4, half = hd / 2;
  std::vector<float> inv_freq(static_cast<size_t>(quarter));
  for (int i = 0; i < quarter; ++i)
    inv_freq[static_cast<size_t>(i)] =
        1.0f / std::pow(10000.0f, static_cast<float>(2 * i) / static_cast<float>(half));
  const size_t n = static_cast<size_t>(gh) * gw;
  rc->assign(n * hd, 0.0f);
  rs->assign(n * hd, 0.0f);
  std::vector<float> angle(static_cast<size_t>(hd));
  size_t k = 0;
  // This loop nest has to stay the same as the one in patchify, since row k of the tables is
  // applied to patch k. With mg = 2, k = 2 is row 1, column 0 of the first block.
  for (int R = 0; R < gh / mg; ++R)
    for (int Q = 0; Q < gw / mg; ++Q)
      for (int r = 0; r < mg; ++r)
        for (int c = 0; c < mg; ++c, ++k) {
          const float y = static_cast<float>(R * mg + r), x = static_cast<float>(Q * mg + c);
          for (int i = 0; i < quarter; ++i) {
            angle[static_cast<size_t>(i)] = y * inv_freq[static_cast<size_t>(i)];
            angle[static_cast<size_t>(quarter + i)] = x * inv_freq[static_cast<size_t>(i)];
          }
          for (int i = 0; i < half; ++i) angle[static_cast<size_t>(half + i)] = angle[static_cast<size_t>(i)];
          for (int i = 0; i < hd; ++i) {
            (*rc)[k * hd + i] = std::cos(angle[static_cast<size_t>(i)]);
            (*rs)[k * hd + i] = std::sin(angle[static_cast<size_t>(i)]);
          }
        }
}

}  // namespace

// Takes planar pixels, one H x W plane per channel, and writes each patch as C runs of p * p
// values. Blocks of mg x mg patches go out whole: on a grid 4 wide with mg = 2, the first cells
// are 0, 1, 4, 5, then 2, 3, 6, 7. H and W must be multiples of p * mg so that whole blocks cover
// the grid.
std::vector<float> patchify(const float* pixels, int C, int H, int W, int p, int mg) {
  const int gh = H / p, gw = W / p;
  const size_t plane = static_cast<size_t>(H) * W;
  std::vector<float> out(static_cast<size_t>(gh) * gw * C * p * p);
  float* o = out.data();
  for (int R = 0; R < gh / mg; ++R)
    for (int Q = 0; Q < gw / mg; ++Q)
      for (int r = 0; r < mg; ++r)
        for (int c = 0; c < mg; ++c) {
          const int y0 = (R * mg + r) * p, x0 = (Q * mg + c) * p;
          for (int ch = 0; ch < C; ++ch)
            for (int y = 0; y < p; ++y) {
              // Only the p pixels of one patch row are adjacent in the plane, so each row is
              // copied separately.
              std::memcpy(o, pixels + ch * plane + static_cast<size_t>(y0 + y) * W + x0, sizeof(float) * p);
              o += p;
            }
        }
  return out;
}

int position_index(int i, int n, int multiplier, int table_rows) {
  // Stretches index i of n over 0 to multiplier and truncates. With n = 5 and multiplier 256, i =
  // 1 gives 64 and i = 4 gives 256, which a table of 256 rows clamps to 255. A single row or
  // column takes index 0, avoiding a division by zero.
  const int idx = n == 1 ? 0 : static_cast<int>(static_cast<float>(i) / static_cast<float>(n - 1) * multiplier);
  return std::min(idx, table_rows - 1);
}

// Fills features with one row of hidden_size floats per merged block, in row-major order of the
// merged grid. On failure it returns false before touching features. The work runs in a fixed
// order: build the graph, allocate it, write the inputs, compute, read back.
bool encode_image(SuryaModel& m, const float* pixels, int C, int H, int W, std::vector<float>* features) {
  const auto t_start = Clock::now();
  const SuryaHParams& hp = m.hparams;
  const int p = hp.patch_size, mg = hp.merge_size, E = hp.hidden_size;
  const int gh = H / p, gw = W / p, n = gh * gw, Hm = gh / mg, Wm = gw / mg, n_merged = Hm * Wm;
  const std::vector<float> patches = patchify(pixels, C, H, W, p, mg);
  logger()->info("patchify: {:.1f} ms ({}x{} = {} patches)",
                 std::chrono::duration<double, std::milli>(Clock::now() - t_start).count(), gh, gw, n);

  const auto t_enc = Clock::now();
  EncoderGraph g;
  if (!build_encoder(m, n, g)) {
    logger()->error("encoder: graph construction failed");
    return false;
  }
  std::vector<float> rc, rs;
  // Both tables hold n rows of enc_head_dim values, matching the rc and rs inputs in size.
  rotary_tables(hp.enc_head_dim(), gh, gw, mg, &rc, &rs);
  ggml_gallocr_t ga = work_allocator(m);
  if (!ga || !ggml_gallocr_alloc_graph(ga, g.gf)) {
    logger()->error("encoder: graph allocation failed ({} patches)", n);
    return false;
  }
  ggml_backend_tensor_set(g.inp, patches.data(), 0, patches.size() * sizeof(float));
  ggml_backend_tensor_set(g.rc, rc.data(), 0, rc.size() * sizeof(float));
  ggml_backend_tensor_set(g.rs, rs.data(), 0, rs.size() * sizeof(float));
  const bool ok = vx_common::compute_graph(m.backend, g.gf);
  if (ok) {
    ggml_backend_synchronize(m.backend);
    // Resizing drops the size of any earlier result, so the caller may reuse the vector; the count
    // equals the elements of the merger's output.
    features->resize(static_cast<size_t>(n_merged) * E);
    ggml_backend_tensor_get(g.out, features->data(), 0, features->size() * sizeof(float));
  }
  if (!ok) {
    logger()->error("encoder: graph computation failed");
    return false;
  }

  // The embedding is added after merging, so positions are counted on the Hm x Wm grid and not in
  // patches.
  const int rows = hp.image_embed_encoding_size, mult = hp.image_embed_encoding_multiplier;
  for (int i = 0; i < Hm; ++i) {
    const float* eh = m.img_h_embed_f32.data() + static_cast<size_t>(position_index(i, Hm, mult, rows)) * E;
    for (int j = 0; j < Wm; ++j) {
      const float* ew = m.img_w_embed_f32.data() + static_cast<size_t>(position_index(j, Wm, mult, rows)) * E;
      // Merge blocks were emitted row by row, so block (i, j) is output row i * Wm + j. Each
      // receives the sum of its row's and its column's embedding.
      float* f = features->data() + (static_cast<size_t>(i) * Wm + j) * E;
      for (int e = 0; e < E; ++e) f[e] += eh[e] + ew[e];
    }
  }
  logger()->info("encoder: {:.1f} ms", std::chrono::duration<double, std::milli>(Clock::now() - t_enc).count());
  return true;
}

}  // namespace surya
