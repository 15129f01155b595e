/*
 * Computes GELU over float rows by table lookup, giving the values ggml's own operation gives. One
 * table of 65536 floats is built on first use and then shared; an input between the edges is
 * rounded to half precision and its bit pattern picks the entry. gelu_row runs the widest vector
 * loop the CPU allows, then narrower ones over the remainder. It serves both the in-place form and
 * the custom ggml operation behind gelu and gelu_bordered, whose worker threads each take a block
 * of rows.
 */
#include "vx_common/gelu.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <ggml-cpu.h>

#include "vx_common/cpu_lanes.hpp"
#include "gelu_row.hpp"

namespace vx_common {

namespace {

// GELU by half-precision bit pattern, as ggml's own operation gives it:
// every pattern's value through ggml_gelu once, the patterns of +-10 (which
// ggml_gelu itself answers without its table) by their neighbour toward 0,
// which rounds to them.
const float* gelu_table() {
  static std::vector<float> table;
  static std::once_flag once;
  // The first caller builds the table while callers on other threads wait; afterwards it is not
  // changed, so its data pointer stays valid for the operations that keep it.
  std::call_once(once, [] {
    constexpr int64_t n = 1 << 16;
    // Room for two tensors of 65536 floats, 524288 bytes together, plus their headers, the graph
    // and 64 KiB more, from which the compute call can take its work buffer.
    ggml_init_params p{static_cast<size_t>(2 * n) * sizeof(float) + 4 * ggml_tensor_overhead() +
                           ggml_graph_overhead_custom(2, false) + (64 << 10),
                       nullptr, false};
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
    auto* xs = static_cast<float*>(x->data);
    for (int64_t i = 0; i < n; ++i) {
      const float v = ggml_fp16_to_fp32(static_cast<ggml_fp16_t>(i));
      xs[i] = std::fabs(v) == 10.0f ? std::nextafter(v, 0.0f) : v;
    }
    ggml_tensor* y = ggml_gelu(ctx, x);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 2, false);
    ggml_build_forward_expand(gf, y);
    ggml_graph_compute_with_ctx(ctx, gf, 1);
    // The result lies in the context's memory, so it is copied before ggml_free.
    table.assign(static_cast<const float*>(y->data), static_cast<const float*>(y->data) + n);
    ggml_free(ctx);
  });
  return table.data();
}

void gelu_scalar(int64_t n, const float* x, float* y, const float* table) {
  for (int64_t i = 0; i < n; ++i) {
    const float v = x[i];
    // Both edges are inclusive: -10 gives 0 and 10 gives 10. NaN fails both comparisons and reads
    // the table at its own half-precision pattern.
    y[i] = v <= -10.0f ? 0.0f : v >= 10.0f ? v : table[static_cast<uint16_t>(ggml_fp32_to_fp16(v))];
  }
}

#if defined(__x86_64__)
// The register forms, one body for both widths: the half-precision bit
// pattern of each value (rounded to nearest even, as ggml rounds it) indexes
// the table; values at or past the edges take ggml's branches.
#define VX_GELU_LOOP(NAME, TARGET, VEC, LANES, LOAD, STORE, INDEX, GATHER, KEEP_IF_GE, ZERO_IF_LE) \
  TARGET int64_t NAME(int64_t n, const float* x, float* y, const float* table) {                 \
    int64_t i = 0;                                                                                \
    for (; i + (LANES) <= n; i += (LANES)) {                                                      \
      const VEC v = LOAD(x + i);                                                                  \
      VEC r = GATHER(table, INDEX(v));                                                            \
      r = KEEP_IF_GE(r, v, 10.0f);                                                                \
      STORE(y + i, ZERO_IF_LE(r, v, -10.0f));                                                     \
    }                                                                                             \
    return i;                                                                                     \
  }

#define VX_AVX2 __attribute__((target("avx2,fma,f16c")))
VX_AVX2 inline __m256i index8(__m256 v) {
  // Patterns are zero-extended because negative values have the top bit set: -1.0 is 0xBC00, index
  // 48192, which sign extension would turn into a negative offset.
  return _mm256_cvtepu16_epi32(_mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}
VX_AVX2 inline __m256 gather8(const float* t, __m256i h) { return _mm256_i32gather_ps(t, h, 4); }
// The ordered comparison is false for NaN, so a NaN lane keeps its table value, as in gelu_scalar.
VX_AVX2 inline __m256 keep_ge8(__m256 r, __m256 v, float e) {
  return _mm256_blendv_ps(r, v, _mm256_cmp_ps(v, _mm256_set1_ps(e), _CMP_GE_OQ));
}
VX_AVX2 inline __m256 zero_le8(__m256 r, __m256 v, float e) {
  return _mm256_blendv_ps(r, _mm256_setzero_ps(), _mm256_cmp_ps(v, _mm256_set1_ps(e), _CMP_LE_OQ));
}
VX_GELU_LOOP(gelu_avx2, VX_AVX2, __m256, 8, _mm256_loadu_ps, _mm256_storeu_ps, index8, gather8, keep_ge8, zero_le8)
#undef VX_AVX2

#define VX_AVX512 __attribute__((target("avx512f")))
VX_AVX512 inline __m512i index16(__m512 v) {
  return _mm512_cvtepu16_epi32(_mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}
VX_AVX512 inline __m512 gather16(const float* t, __m512i h) { return _mm512_i32gather_ps(h, t, 4); }
VX_AVX512 inline __m512 keep_ge16(__m512 r, __m512 v, float e) {
  return _mm512_mask_mov_ps(r, _mm512_cmp_ps_mask(v, _mm512_set1_ps(e), _CMP_GE_OQ), v);
}
VX_AVX512 inline __m512 zero_le16(__m512 r, __m512 v, float e) {
  return _mm512_mask_mov_ps(r, _mm512_cmp_ps_mask(v, _mm512_set1_ps(e), _CMP_LE_OQ), _mm512_setzero_ps());
}
VX_GELU_LOOP(gelu_avx512, VX_AVX512, __m512, 16, _mm512_loadu_ps, _mm512_storeu_ps, index16, gather16, keep_ge16,
             zero_le16)
#undef VX_AVX512
#undef VX_GELU_LOOP
#endif

void gelu_row(int64_t n, const float* x, float* y, const float* table) {
  int64_t done = 0;
#if defined(__x86_64__)
  const int w = cpu_float_lanes(/*needs_f16c=*/true);
  if (w == 16) done = gelu_avx512(n, x, y, table);
  // Each loop returns how many values it handled. For n = 29 at 16 lanes the AVX-512 loop takes
  // 16, this one 8 and gelu_scalar the last 5.
  if (w >= 8) done += gelu_avx2(n - done, x + done, y + done, table);
#endif
  gelu_scalar(n - done, x + done, y + done, table);
}

}  // namespace

// x can be both input and output because each step loads its values before storing to the same
// positions.
void gelu_in_place(int64_t n, float* x) { gelu_row(n, x, x, gelu_table()); }

namespace {

// The table and the border (0 or 1) of an operation.
struct GeluArgs {
  const float* table;
  int64_t border;
};

void gelu_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const ggml_tensor* x = dst->src[0];
  const auto* a = static_cast<const GeluArgs*>(userdata);
  const int64_t e = a->border;
  const int64_t n0 = dst->ne[0], rows = dst->ne[1] * dst->ne[2] * dst->ne[3];
  // Blocks are rounded up: 5 rows over 4 threads give 2, 2, 1 and 0, the min calls emptying the
  // last block.
  const int64_t per = (rows + nth - 1) / nth, r0 = std::min(rows, ith * per), r1 = std::min(rows, r0 + per);
  for (int64_t r = r0; r < r1; ++r) {
    // Output row (o1, o2, i3) reads input row (o1 - e, o2 - e, i3), or is border.
    const int64_t o1 = r % dst->ne[1], o2 = (r / dst->ne[1]) % dst->ne[2], i3 = r / (dst->ne[1] * dst->ne[2]);
    const int64_t i1 = o1 - e, i2 = o2 - e;
    // dst is newly made by ggml_custom_4d and so contiguous, while x may be a view with gaps
    // between rows and is addressed through its strides.
    float* out = static_cast<float*>(dst->data) + r * n0;
    if (i1 < 0 || i1 >= x->ne[1] || i2 < 0 || i2 >= x->ne[2]) {
      std::fill(out, out + n0, 0.0f);
      continue;
    }
    const auto* in = reinterpret_cast<const float*>(static_cast<const char*>(x->data) + i1 * x->nb[1] +
                                                    i2 * x->nb[2] + i3 * x->nb[3]);
    gelu_row(n0, in, out, a->table);
  }
}

ggml_tensor* make_gelu(ggml_context* ctx, ggml_tensor* x, int64_t border) {
  GGML_ASSERT(x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float));
  // ggml keeps only the pointer to these arguments until the graph runs, so they are static.
  // Building them here also has the table ready before a worker calls gelu_op.
  static const GeluArgs plain{gelu_table(), 0}, bordered{gelu_table(), 1};
  ggml_tensor* args[] = {x};
  // With border 1 an [n0, 80, 100, b] input becomes [n0, 82, 102, b]; the first and last axes keep
  // their size.
  return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1] + 2 * border, x->ne[2] + 2 * border, x->ne[3], args,
                        1, &gelu_op, GGML_N_TASKS_MAX, const_cast<GeluArgs*>(border ? &bordered : &plain));
}

}  // namespace

ggml_tensor* gelu(ggml_context* ctx, ggml_tensor* x) { return make_gelu(ctx, x, 0); }

ggml_tensor* gelu_bordered(ggml_context* ctx, ggml_tensor* x) { return make_gelu(ctx, x, 1); }

}  // namespace vx_common
