// Attention as one CPU operation, the conformer's with its relative-position
// term: every score one chain of multiply-adds, run along the keys with
// vector registers (AVX-512 or AVX2, else plain floats); each block of rows
// turned into its softmax while it is still in the caches, by ggml's own
// softmax arithmetic, and then into the block's outputs, the weighted sums
// of the values along the channels. The weights are never written out: a
// separate softmax and product would write and read every one of them
// twice more, and the product would want the values transposed.
// ggml's products would take each score as a dot product over the head's
// few channels, where the horizontal sums cost about as much as the
// multiply-adds (and the positional term over more rows than the scores
// read); its fused attention runs heads of 24 channels row by row.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "sortformer_internal.h"
#include "vx_common/cpu_lanes.hpp"
#include "vx_common/linear.hpp"

namespace sortformer {

namespace {

// One head of one sequence, and the queries [i_first, ...) biased by u and v.
struct Head {
  int64_t hd = 0;
  const float* k = nullptr;  // channel c's keys at k + c * k_stride, time-major
  int64_t k_stride = 0;
  const float* p = nullptr;  // channel c's positional rows at p + c * p_stride
  int64_t p_stride = 0;
  int64_t p_base = 0;  // row of distance 0
  const float* qu = nullptr;
  const float* qv = nullptr;
  int64_t i_first = 0;
  float* out = nullptr;  // query i's scores at out + (i - i_first) * out_stride
  int64_t out_stride = 0;
};

// Weighted sums of one head's values: rows of weights w (row m at
// w + m * w_stride, n keys) and the values v (key j's channel c at
// v[j * v_stride + c]) into out (row m's channel c at
// out[m * out_stride + c]), channels [0, hd).
struct Sums {
  const float* w = nullptr;
  int64_t w_stride = 0, rows = 0, n = 0;
  const float* v = nullptr;
  int64_t v_stride = 0, hd = 0;
  float* out = nullptr;
  int64_t out_stride = 0;
};

// Channels [c0, hd) of every row in plain floats, each sum the chain of
// fused multiply-adds in key order that the vector forms run.
void weighted_sums_plain(const Sums& s, int64_t c0) {
  for (int64_t m = 0; m < s.rows; ++m)
    for (int64_t c = c0; c < s.hd; ++c) {
      float acc = 0.0f;
      for (int64_t j = 0; j < s.n; ++j) acc = std::fma(s.w[m * s.w_stride + j], s.v[j * s.v_stride + c], acc);
      s.out[m * s.out_stride + c] = acc;
    }
}

// Rows [i0, i1) over the keys [j0, n) in plain floats.
void rows_scalar(const Head& g, int64_t i0, int64_t i1, int64_t j0, int64_t n) {
  for (int64_t i = i0; i < i1; ++i) {
    const float* qu = g.qu + (i - g.i_first) * g.hd;
    const float* qv = g.qv + (i - g.i_first) * g.hd;
    for (int64_t j = j0; j < n; ++j) {
      float acc = 0.0f;
      for (int64_t c = 0; c < g.hd; ++c) {
        acc = std::fma(qu[c], g.k[c * g.k_stride + j], acc);
        if (g.p) acc = std::fma(qv[c], g.p[c * g.p_stride + g.p_base - i + j], acc);
      }
      g.out[(i - g.i_first) * g.out_stride + j] = acc;
    }
  }
}

// Scores [j, T) of a row scaled and masked in place (x * scale + mask, as
// ggml's softmax forms them before its exponentials); returns the largest of
// them and `max`.
float scale_mask_max_plain(float* row, const float* mask, int64_t j, int64_t T, float scale, float max) {
  for (; j < T; ++j) {
    row[j] = row[j] * scale + mask[j];
    max = std::max(max, row[j]);
  }
  return max;
}

#if defined(__x86_64__)
#define RS_SUFFIX _avx2
#define RS_TARGET __attribute__((target("avx2,fma")))
#define RS_VEC __m256
#define RS_LANES 8
#define RS_WIDE 2
#define RS_ZERO _mm256_setzero_ps
#define RS_LOAD _mm256_loadu_ps
#define RS_SET1 _mm256_set1_ps
#define RS_FMA _mm256_fmadd_ps
#define RS_STORE _mm256_storeu_ps
#define RS_MUL _mm256_mul_ps
#define RS_ADD _mm256_add_ps
#define RS_MAX _mm256_max_ps
#include "rel_scores_tile.inc"

#define RS_SUFFIX _avx512
#define RS_TARGET __attribute__((target("avx512f")))
#define RS_VEC __m512
#define RS_LANES 16
#define RS_WIDE 4
#define RS_ZERO _mm512_setzero_ps
#define RS_LOAD _mm512_loadu_ps
#define RS_SET1 _mm512_set1_ps
#define RS_FMA _mm512_fmadd_ps
#define RS_STORE _mm512_storeu_ps
#define RS_MUL _mm512_mul_ps
#define RS_ADD _mm512_add_ps
#define RS_MAX _mm512_max_ps
#include "rel_scores_tile.inc"
#endif

// Rows [i0, i1) of one head over all n keys, in the widest form there is.
void rows(const Head& g, int64_t i0, int64_t i1, int64_t n) {
  int64_t done = 0;
#if defined(__x86_64__)
  const int w = vx_common::cpu_float_lanes();
  if (w == 16) done = row_avx512(g, i0, i1, n / 16);
  if (w >= 8) done += row_avx2(Head{g.hd, g.k + done, g.k_stride, g.p ? g.p + done : nullptr, g.p_stride, g.p_base, g.qu, g.qv,
                                    g.i_first, g.out + done, g.out_stride},
                               i0, i1, (n - done) / 8);
#endif
  if (done < n) rows_scalar(g, i0, i1, done, n);
}

// The attention's output for rows of weights, in the widest form there is.
void weighted_sums(const Sums& s) {
  int64_t c = 0;
#if defined(__x86_64__)
  const int w = vx_common::cpu_float_lanes();
  if (w == 16) c = weighted_sums_avx512(s, c);
  if (w >= 8) c = weighted_sums_avx2(s, c);
#endif
  if (c < s.hd) weighted_sums_plain(s, c);
}

// ggml's softmax of a row (ggml-cpu's vector code, which its soft_max
// operation runs): y = exp(x - max), returning the sum. Called so that the
// weights here are those ggml's soft_max_ext gives, to the bit.
extern "C" double ggml_vec_soft_max_f32(int n, float* y, const float* x, float max);

// Queries per task, and the userdata: the row of distance 0 in p.
constexpr int64_t kQueryBlock = 16;

// Row `row` of T scores to its softmax, as ggml_soft_max_ext(scores, mask,
// scale) does it: scaled, the mask's row added, exp(x - max) by ggml's own
// code, times the inverse of the sum taken in double. The maximum is the
// same in any order, so the weights are ggml's to the bit.
void softmax_row(float* row, const float* mask, int64_t T, float scale) {
  float max;
#if defined(__x86_64__)
  const int w = vx_common::cpu_float_lanes();
  if (w == 16)
    max = scale_mask_max_avx512(row, mask, T, scale);
  else if (w == 8)
    max = scale_mask_max_avx2(row, mask, T, scale);
  else
#endif
    max = scale_mask_max_plain(row, mask, 0, T, scale, -INFINITY);
  const double sum = ggml_vec_soft_max_f32(static_cast<int>(T), row, row, max);
  const float inv = static_cast<float>(1.0 / sum);
  for (int64_t j = 0; j < T; ++j) row[j] *= inv;
}

thread_local std::vector<float> t_biased, t_weights;

void attention_op_rows(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const ggml_tensor* q = dst->src[0];     // [hd, H, T, B]
  const ggml_tensor* k = dst->src[1];     // [T B, d]
  const ggml_tensor* mask = dst->src[2];  // [T, T], F32
  const ggml_tensor* bq = dst->src[3];    // [hd H], or none
  const ggml_tensor* p = dst->src[4];     // [rows, hd, H], or none
  const ggml_tensor* u = dst->src[5];     // [hd, H], with p
  const ggml_tensor* v = dst->src[6];     // [hd, H], with p
  const ggml_tensor* vals = dst->src[7];  // [hd H, T B], a row of values per key
  const int64_t hd = q->ne[0], H = q->ne[1], T = q->ne[2], B = q->ne[3];
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  const int64_t blocks = (T + kQueryBlock - 1) / kQueryBlock, tasks = H * B * blocks;
  const int64_t per = (tasks + nth - 1) / nth, t0 = std::min(tasks, ith * per), t1 = std::min(tasks, t0 + per);
  const auto* fu = p ? static_cast<const float*>(u->data) : nullptr;
  const auto* fv = p ? static_cast<const float*>(v->data) : nullptr;
  const auto* fb = bq ? static_cast<const float*>(bq->data) : nullptr;
  t_biased.resize(static_cast<size_t>(2 * kQueryBlock * hd));
  t_weights.resize(static_cast<size_t>(kQueryBlock * T));
  for (int64_t t = t0; t < t1; ++t) {
    const int64_t blk = t % blocks, h = (t / blocks) % H, b = t / (blocks * H);
    const int64_t i0 = blk * kQueryBlock, i1 = std::min(T, i0 + kQueryBlock);
    Head g;
    g.hd = hd;
    g.k = reinterpret_cast<const float*>(static_cast<const char*>(k->data) + h * hd * k->nb[1]) + b * T;
    g.k_stride = static_cast<int64_t>(k->nb[1] / sizeof(float));
    if (p) {
      g.p = reinterpret_cast<const float*>(static_cast<const char*>(p->data) + h * p->nb[2]);
      g.p_stride = static_cast<int64_t>(p->nb[1] / sizeof(float));
      g.p_base = reinterpret_cast<intptr_t>(userdata);
    }
    float* qu = t_biased.data();
    float* qv = qu + kQueryBlock * hd;
    for (int64_t i = i0; i < i1; ++i) {
      const auto* qi = reinterpret_cast<const float*>(static_cast<const char*>(q->data) + h * q->nb[1] +
                                                      i * q->nb[2] + b * q->nb[3]);
      for (int64_t c = 0; c < hd; ++c) {
        const float qc = fb ? qi[c] + fb[h * hd + c] : qi[c];
        qu[(i - i0) * hd + c] = p ? qc + fu[h * hd + c] : qc;
        qv[(i - i0) * hd + c] = p ? qc + fv[h * hd + c] : 0.0f;
      }
    }
    g.qu = qu;
    g.qv = qv;
    g.i_first = i0;
    g.out = t_weights.data();
    g.out_stride = T;
    rows(g, i0, i1, T);
    for (int64_t i = i0; i < i1; ++i)
      softmax_row(g.out + (i - i0) * g.out_stride,
                  reinterpret_cast<const float*>(static_cast<const char*>(mask->data) + i * mask->nb[1]), T, scale);
    // The block's outputs: head h's channels of rows i0 .. i1 - 1.
    Sums sums;
    sums.w = g.out;
    sums.w_stride = T;
    sums.rows = i1 - i0;
    sums.n = T;
    sums.v = reinterpret_cast<const float*>(static_cast<const char*>(vals->data) + b * T * vals->nb[1]) + h * hd;
    sums.v_stride = static_cast<int64_t>(vals->nb[1] / sizeof(float));
    sums.hd = hd;
    sums.out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + i0 * dst->nb[1] + b * dst->nb[2]) + h * hd;
    sums.out_stride = static_cast<int64_t>(dst->nb[1] / sizeof(float));
    weighted_sums(sums);
  }
}

// The operation on its sources {q, k, mask, bq, p, u, v, vals}, checked:
// the heads' outputs [hd H, T, B].
ggml_tensor* attention_op(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* vals, ggml_tensor* p,
                          ggml_tensor* u, ggml_tensor* v, int64_t p_base, ggml_tensor* mask, ggml_tensor* bq) {
  const int64_t hd = q->ne[0], H = q->ne[1], T = q->ne[2], B = q->ne[3];
  GGML_ASSERT(q->type == GGML_TYPE_F32 && k->type == GGML_TYPE_F32);
  GGML_ASSERT(q->nb[0] == sizeof(float) && k->nb[0] == sizeof(float));
  GGML_ASSERT(k->ne[0] == T * B && k->ne[1] == hd * H);
  GGML_ASSERT(mask && mask->type == GGML_TYPE_F32 && mask->nb[0] == sizeof(float) && mask->ne[0] == T &&
              mask->ne[1] >= T);
  if (p) {
    GGML_ASSERT(p->type == GGML_TYPE_F32 && p->nb[0] == sizeof(float));
    GGML_ASSERT(p->ne[1] == hd && p->ne[2] == H && p_base >= T - 1 && p_base + T <= p->ne[0]);
    GGML_ASSERT(u && v && ggml_is_contiguous(u) && ggml_is_contiguous(v) && ggml_nelements(u) == hd * H &&
                ggml_nelements(v) == hd * H && u->type == GGML_TYPE_F32 && v->type == GGML_TYPE_F32);
  }
  GGML_ASSERT(!bq || (bq->type == GGML_TYPE_F32 && ggml_is_contiguous(bq) && ggml_nelements(bq) == hd * H));
  GGML_ASSERT(vals && vals->type == GGML_TYPE_F32 && vals->nb[0] == sizeof(float) && vals->ne[0] == hd * H &&
              vals->ne[1] == T * B && vals->ne[2] == 1 && vals->ne[3] == 1);
  ggml_tensor* args[] = {q, k, mask, bq, p, u, v, vals};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, hd * H, T, B, 1, args, 8, &attention_op_rows, GGML_N_TASKS_MAX,
                        reinterpret_cast<void*>(static_cast<intptr_t>(p ? p_base : 0)));
}

}  // namespace

ggml_tensor* rel_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* vals, ggml_tensor* p,
                           ggml_tensor* u, ggml_tensor* v, int64_t p_base, ggml_tensor* mask, ggml_tensor* bq) {
  return attention_op(ctx, q, k, vals, p, u, v, p_base, mask, bq);
}

ggml_tensor* dot_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* vals, ggml_tensor* mask,
                           ggml_tensor* bq) {
  return attention_op(ctx, q, k, vals, nullptr, nullptr, nullptr, 0, mask, bq);
}

namespace {
bool g_ggml_attention = false;  // test builds: ggml's operations on the CPU too
}  // namespace

bool ggml_ops_forced() { return g_ggml_attention; }

bool score_ops_on_cpu() {
#if defined(__x86_64__)
  return !g_ggml_attention && vx_common::cpu_has_avx2_fma();
#else
  return false;
#endif
}

#ifdef KAVLO_TEST_HOOKS
void set_ggml_ops_for_testing(bool on) { g_ggml_attention = on; }
#endif

}  // namespace sortformer
