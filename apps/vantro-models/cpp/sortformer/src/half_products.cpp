// Products of a half-precision matrix with rows of floats as one CPU
// operation, for the short rows of the small models (128 or 96 features).
// ggml's product takes every output as a dot product along the row, and
// for rows this short the horizontal sum and the setting up of each block
// of outputs cost about as much as the multiply-adds. Here the matrix is
// kept transposed (the outputs of one input feature side by side) and each
// block of 6 rows by 4 registers of outputs is summed in registers, one
// input feature after the other: no horizontal sums (AVX-512F, or AVX2
// with FMA and F16C). The rows are rounded to half
// precision first, as ggml's product rounds them, so every product is the
// same; only the order of the sums differs.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "sortformer_internal.h"
#include "vx_common/context.hpp"
#include "vx_common/cpu_lanes.hpp"

namespace sortformer {

namespace {

constexpr int kRows = 6;

#if defined(__x86_64__)

// Half precision to and from floats, 16 and 8 at a time.
__attribute__((target("avx512f"))) inline __m512 load_half16(const ggml_fp16_t* p) {
  return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}
__attribute__((target("avx512f"))) inline __m512 round16(__m512 v) {
  return _mm512_cvtph_ps(_mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
}
__attribute__((target("avx2,fma,f16c"))) inline __m256 load_half8(const ggml_fp16_t* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
__attribute__((target("avx2,fma,f16c"))) inline __m256 round8(__m256 v) {
  return _mm256_cvtph_ps(_mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
}

// The vector forms: 16 lanes (32 registers: sums of 6 rows by 4 registers
// of outputs) and 8 lanes (16 registers: 6 rows by 2).
#define HP_SUFFIX _avx512
#define HP_TARGET __attribute__((target("avx512f")))
#define HP_VEC __m512
#define HP_LANES 16
#define HP_WIDE 4
#define HP_ZERO _mm512_setzero_ps
#define HP_SET1 _mm512_set1_ps
#define HP_FMA _mm512_fmadd_ps
#define HP_ADD _mm512_add_ps
#define HP_LOAD _mm512_loadu_ps
#define HP_STORE _mm512_storeu_ps
#define HP_STORE_ALIGNED _mm512_store_ps
#define HP_LOAD_HALF load_half16
#define HP_ROUND round16
#include "half_products_rows.inc"

#define HP_SUFFIX _avx2
#define HP_TARGET __attribute__((target("avx2,fma,f16c")))
#define HP_VEC __m256
#define HP_LANES 8
#define HP_WIDE 2
#define HP_ZERO _mm256_setzero_ps
#define HP_SET1 _mm256_set1_ps
#define HP_FMA _mm256_fmadd_ps
#define HP_ADD _mm256_add_ps
#define HP_LOAD _mm256_loadu_ps
#define HP_STORE _mm256_storeu_ps
#define HP_STORE_ALIGNED _mm256_store_ps
#define HP_LOAD_HALF load_half8
#define HP_ROUND round8
#include "half_products_rows.inc"

// The operation: src[0] x [in, rows...], src[1] the transposed matrix (a
// view [out, in], row stride ldw), src[2] the bias [out] or none; dst
// [out, rows...], or time-major [rows, out] when `userdata` is not null.
// The rows go to the threads in blocks of 6.
void half_product_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const ggml_tensor* x = dst->src[0];
  const ggml_tensor* wt = dst->src[1];
  const ggml_tensor* b = dst->src[2];
  const bool tm = userdata != nullptr;
  const int64_t in = x->ne[0], out = wt->ne[0], n = ggml_nrows(x);
  const int64_t ldw = wt->nb[1] / sizeof(ggml_fp16_t), xs = x->nb[1] / sizeof(float), ldy = dst->nb[1] / sizeof(float);
  const int64_t blocks = (n + kRows - 1) / kRows, per = (blocks + nth - 1) / nth;
  const int64_t r0 = std::min(n, ith * per * kRows), r1 = std::min(n, (ith + 1) * per * kRows);
  thread_local std::vector<float> rounded;
  rounded.resize(static_cast<size_t>(kRows * in));
  const auto* w = static_cast<const ggml_fp16_t*>(wt->data);
  const float* bias = b ? static_cast<const float*>(b->data) : nullptr;
  const auto* xd = static_cast<const float*>(x->data);
  auto* y = static_cast<float*>(dst->data);
  if (vx_common::cpu_float_lanes(true) >= 16)
    product_rows_avx512(xd, xs, r0, r1, in, w, ldw, out, bias, y, ldy, tm, rounded.data());
  else
    product_rows_avx2(xd, xs, r0, r1, in, w, ldw, out, bias, y, ldy, tm, rounded.data());
}

#endif

}  // namespace

bool half_products_on_cpu() {
#if defined(__x86_64__)
  return vx_common::cpu_float_lanes(true) >= 8 && !ggml_ops_forced();
#else
  return false;
#endif
}

bool half_product_fits(const ggml_tensor* x, const ggml_tensor* wt) {
  return x->type == GGML_TYPE_F32 && ggml_is_contiguous(x) && wt->type == GGML_TYPE_F16 && wt->nb[0] == 2 &&
         x->ne[0] == wt->ne[1] && x->ne[0] % 16 == 0 && wt->ne[0] % 16 == 0;
}

ggml_tensor* half_product(ggml_context* ctx, ggml_tensor* x, ggml_tensor* wt, ggml_tensor* b) {
#if defined(__x86_64__)
  GGML_ASSERT(half_product_fits(x, wt));
  GGML_ASSERT(b == nullptr || (b->type == GGML_TYPE_F32 && b->ne[0] == wt->ne[0] && ggml_is_contiguous(b)));
  ggml_tensor* args[] = {x, wt, b};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, wt->ne[0], x->ne[1], x->ne[2], x->ne[3], args, b ? 3 : 2,
                        &half_product_op, GGML_N_TASKS_MAX, nullptr);
#else
  (void)ctx, (void)x, (void)wt, (void)b;
  GGML_ABORT("half_product needs x86-64");
#endif
}

ggml_tensor* half_product_time_major(ggml_context* ctx, ggml_tensor* x, ggml_tensor* wt) {
#if defined(__x86_64__)
  GGML_ASSERT(half_product_fits(x, wt));
  // The estimate of the team's work reads the first source's rows as the
  // length of each output's sum, as for the product above.
  ggml_tensor* args[] = {x, wt};
  static int time_major_flag = 1;
  return ggml_custom_4d(ctx, GGML_TYPE_F32, ggml_nrows(x), wt->ne[0], 1, 1, args, 2, &half_product_op,
                        GGML_N_TASKS_MAX, &time_major_flag);
#else
  (void)ctx, (void)x, (void)wt;
  GGML_ABORT("half_product_time_major needs x86-64");
#endif
}

bool make_transposed(SortformerModel& m) {
  if (!m.backend || !ggml_backend_is_cpu(m.backend) || !half_products_on_cpu() ||
      m.hp.enc_d_model > kTransposedMaxWidth)
    return true;
  std::vector<ggml_tensor*> from = {m.proj_w, m.head1_w, m.head2_w, m.pre3_half, m.pre6_half};
  for (const ConformerLayer& l : m.enc)
    from.insert(from.end(),
                {l.ff1_l1_w, l.ff1_l2_w, l.ff2_l1_w, l.ff2_l2_w, l.sa_out_w, l.pw1_w, l.pw2_w, l.qk_w, l.v_w});
  for (const TransformerLayer& l : m.tf) from.insert(from.end(), {l.qkv_w, l.out_w, l.fc_in_w, l.fc_out_w});
  // A matrix's inputs and outputs: its two dimensions other than 1 (a
  // convolution's pointwise weight may come with a third of 1).
  auto shape = [](const ggml_tensor* w, int64_t* in, int64_t* out) {
    int n = 0;
    int64_t d[2] = {0, 0};
    for (int i = 0; i < GGML_MAX_DIMS; ++i)
      if (w->ne[i] != 1) {
        if (n == 2) return false;
        d[n++] = w->ne[i];
      }
    *in = d[0], *out = d[1];
    return n == 2;
  };
  from.erase(std::remove_if(from.begin(), from.end(),
                            [&](const ggml_tensor* w) {
                              int64_t in = 0, out = 0;
                              return !w || w->type != GGML_TYPE_F16 || !ggml_is_contiguous(w) ||
                                     !shape(w, &in, &out) || in % 16 != 0 || out % 16 != 0;
                            }),
             from.end());
  if (from.empty()) return true;
  ggml_init_params p{from.size() * ggml_tensor_overhead(), nullptr, true};
  m.transposed_ctx = vx_common::new_context(p);
  if (!m.transposed_ctx) return false;
  std::vector<std::pair<ggml_tensor*, ggml_tensor*>> pairs;
  for (ggml_tensor* w : from) {
    int64_t in = 0, out = 0;
    shape(w, &in, &out);
    pairs.emplace_back(w, ggml_new_tensor_2d(m.transposed_ctx, GGML_TYPE_F16, out, in));
  }
  m.transposed_buf = ggml_backend_alloc_ctx_tensors(m.transposed_ctx, m.backend);
  if (!m.transposed_buf) return false;
  std::vector<ggml_fp16_t> a, t;
  for (auto [w, wt] : pairs) {
    const int64_t in = wt->ne[1], out = wt->ne[0];
    a.resize(static_cast<size_t>(in * out));
    t.resize(a.size());
    ggml_backend_tensor_get(w, a.data(), 0, ggml_nbytes(w));
    for (int64_t o = 0; o < out; ++o)
      for (int64_t i = 0; i < in; ++i) t[static_cast<size_t>(i * out + o)] = a[static_cast<size_t>(o * in + i)];
    ggml_backend_tensor_set(wt, t.data(), 0, ggml_nbytes(wt));
    m.transposed[w] = wt;
  }
  return true;
}

ggml_tensor* transposed_of(ggml_context* ctx, const SortformerModel& m, const ggml_tensor* w) {
  if (m.transposed.empty() || ggml_n_dims(w) > 2 || !ggml_is_contiguous(w)) return nullptr;
  const ggml_tensor* base = w->view_src ? w->view_src : w;
  const auto it = m.transposed.find(base);
  if (it == m.transposed.end()) return nullptr;
  ggml_tensor* wt = it->second;
  // Rows first .. first + ne[1] of the matrix are its outputs from `first` on.
  const size_t row = static_cast<size_t>(wt->ne[1]) * sizeof(ggml_fp16_t);
  if (w->ne[0] != wt->ne[1] || w->view_offs % row != 0 ||
      w->view_offs / row + static_cast<size_t>(w->ne[1]) > static_cast<size_t>(wt->ne[0]))
    return nullptr;
  const size_t first = w->view_offs / row;
  return ggml_view_2d(ctx, wt, w->ne[1], wt->ne[1], wt->nb[1], first * sizeof(ggml_fp16_t));
}

}  // namespace sortformer
