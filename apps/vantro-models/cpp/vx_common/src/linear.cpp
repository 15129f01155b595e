#include "vx_common/linear.hpp"

#include "vx_common/cpu_lanes.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vx_common {

namespace {

// Outputs [o0, o1) over all n rows. Input column i is cols[i][0 .. n); y
// column o starts at y + o * ys; w(i, o) = w[i + in * o].
void linear_scalar(int n, int in, int o0, int o1, const float* const* cols, const float* w, const float* b,
                   float* y, int64_t ys, int from_row, bool act, float slope) {
  for (int o = o0; o < o1; ++o) {
    float* yo = y + o * ys;
    const float bias = b ? b[o] : 0.0f;
    const float* wo = w + static_cast<int64_t>(in) * o;
    for (int f = from_row; f < n; ++f) {
      // The sum in a register, its inputs in order.
      float acc = bias;
      for (int i = 0; i < in; ++i) acc += wo[i] * cols[i][f];
      yo[f] = act && acc < 0.0f ? acc * slope : acc;
    }
  }
}

#if defined(__x86_64__)
// PReLU of a register: v where v >= 0, slope * v elsewhere; and its store.
__attribute__((target("avx2,fma"))) inline __m256 prelu8(__m256 v, __m256 slope) {
  const __m256 neg = _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_LT_OQ);
  return _mm256_blendv_ps(v, _mm256_mul_ps(v, slope), neg);
}

__attribute__((target("avx2,fma"))) inline void store8(float* dst, __m256 v, bool act, __m256 slope) {
  _mm256_storeu_ps(dst, act ? prelu8(v, slope) : v);
}

// A mask of the first `count` (1 to 8) lanes, and the masked store.
__attribute__((target("avx2,fma"))) inline __m256i lanes8(int count) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(count), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

__attribute__((target("avx2,fma"))) inline void store8_masked(float* dst, __m256i mask, __m256 v, bool act,
                                                              __m256 slope) {
  _mm256_maskstore_ps(dst, mask, act ? prelu8(v, slope) : v);
}

__attribute__((target("avx512f"))) inline __m512 prelu16(__m512 v, __m512 slope) {
  const __mmask16 neg = _mm512_cmp_ps_mask(v, _mm512_setzero_ps(), _CMP_LT_OQ);
  return _mm512_mask_mul_ps(v, neg, v, slope);
}

__attribute__((target("avx512f"))) inline void store16(float* dst, __m512 v, bool act, __m512 slope) {
  _mm512_storeu_ps(dst, act ? prelu16(v, slope) : v);
}

// The vector forms of the kernel, one body for both widths (every row's
// multiply-adds in the same order in either).
#define VX_KERNEL linear_avx2
#define VX_TARGET __attribute__((target("avx2,fma")))
#define VX_VEC __m256
#define VX_LANES 8
#define VX_LOAD _mm256_loadu_ps
#define VX_SET1 _mm256_set1_ps
#define VX_FMA _mm256_fmadd_ps
#define VX_STORE store8
#define VX_TAIL_MASK lanes8
#define VX_TAIL_LOAD _mm256_maskload_ps
#define VX_TAIL_STORE store8_masked
#include "linear_rows.inc"

#define VX_KERNEL linear_avx512
#define VX_TARGET __attribute__((target("avx512f")))
#define VX_VEC __m512
#define VX_LANES 16
#define VX_LOAD _mm512_loadu_ps
#define VX_SET1 _mm512_set1_ps
#define VX_FMA _mm512_fmadd_ps
#define VX_STORE store16
#include "linear_rows.inc"

#endif

// Outputs [o0, o1) over rows [0, n): the widest kernel this CPU runs, then
// the narrower ones for the rows it leaves.
void dense_range(int n, int in, int o0, int o1, const float* const* cols, const float* w, const float* b, float* y,
                 int64_t ys, bool act, float slope) {
  int done = 0;
#if defined(__x86_64__)
  const int lanes = cpu_float_lanes();
  if (lanes >= 16) done = linear_avx512(n, in, o0, o1, cols, w, b, y, ys, act, slope, 0);
  if (lanes >= 8) done = linear_avx2(n, in, o0, o1, cols, w, b, y, ys, act, slope, done);
#endif
  if (done < n) linear_scalar(n, in, o0, o1, cols, w, b, y, ys, done, act, slope);
}

// Column pointers (and, for a convolution, zero-padded copies of the input
// channels) of the calling thread, kept from call to call so that a frame
// allocates nothing once warm.
thread_local std::vector<const float*> t_cols;
thread_local std::vector<float> t_padded;

// The operation's parameters, packed into its userdata pointer: kernel size
// K (1: a plain dense layer), whether a PReLU follows, and its slope.
void* pack(int k, bool act, float slope) {
  uint32_t bits;
  std::memcpy(&bits, &slope, sizeof(bits));
  return reinterpret_cast<void*>(static_cast<uintptr_t>(bits) << 32 | static_cast<uintptr_t>(act) << 16 |
                                 static_cast<uintptr_t>(k));
}

void linear_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const ggml_tensor* x = dst->src[0];
  const ggml_tensor* w = dst->src[1];
  const ggml_tensor* b = dst->src[2];
  const auto packed = reinterpret_cast<uintptr_t>(userdata);
  const int K = static_cast<int>(packed & 0xffff);
  const bool act = (packed >> 16 & 1) != 0;
  const uint32_t slope_bits = static_cast<uint32_t>(packed >> 32);
  float slope;
  std::memcpy(&slope, &slope_bits, sizeof(slope));
  const int n = static_cast<int>(dst->ne[0]);
  const int out = static_cast<int>(dst->ne[1]);
  const int cin = static_cast<int>(x->ne[1]);
  const int in = cin * K;
  // Split the outputs in blocks of 4 between the threads.
  const int blocks = (out + 3) / 4;
  const int per = (blocks + nth - 1) / nth;
  const int o0 = std::min(out, ith * per * 4), o1 = std::min(out, (ith + 1) * per * 4);
  if (o0 >= o1) return;
  const auto column = [&](int c) {
    return reinterpret_cast<const float*>(static_cast<const char*>(x->data) + c * x->nb[1]);
  };
  t_cols.resize(static_cast<size_t>(in));
  if (K == 1) {
    for (int c = 0; c < cin; ++c) t_cols[c] = column(c);
  } else {
    // Input (k, c) at row f is x[f + k - P, c]: channel c padded with P zeros
    // on each side, read from offset k.
    const int P = (K - 1) / 2;
    const int len = n + 2 * P;
    t_padded.assign(static_cast<size_t>(len) * cin, 0.0f);
    for (int c = 0; c < cin; ++c) {
      float* pc = t_padded.data() + static_cast<size_t>(c) * len;
      std::copy_n(column(c), n, pc + P);
      for (int k = 0; k < K; ++k) t_cols[k + K * c] = pc + k;
    }
  }
  dense_range(n, in, o0, o1, t_cols.data(), static_cast<const float*>(w->data),
              b ? static_cast<const float*>(b->data) : nullptr, static_cast<float*>(dst->data),
              dst->nb[1] / sizeof(float), act, slope);
}

ggml_tensor* make_op(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int k, bool act, float slope) {
  GGML_ASSERT(k >= 1 && k % 2 == 1);
  GGML_ASSERT(x->type == GGML_TYPE_F32 && w->type == GGML_TYPE_F32);
  GGML_ASSERT(x->nb[0] == sizeof(float) && ggml_is_contiguous(w));
  GGML_ASSERT(w->ne[0] == k * x->ne[1] && ggml_n_dims(x) <= 2 && ggml_n_dims(w) <= 2);
  GGML_ASSERT(b == nullptr || (b->ne[0] == w->ne[1] && ggml_is_contiguous(b)));
  ggml_tensor* args[] = {x, w, b};
  // A convolution runs on one thread: its padded copies are per thread.
  return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], w->ne[1], 1, 1, args, b ? 3 : 2, &linear_op,
                        k == 1 ? GGML_N_TASKS_MAX : 1, pack(k, act, slope));
}

}  // namespace

#if defined(__x86_64__)
bool cpu_has_avx2_fma() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
}

bool cpu_has_avx512() {
  static const bool yes = cpu_has_avx2_fma() && __builtin_cpu_supports("avx512f");
  return yes;
}
#endif

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  return make_op(ctx, x, w, b, 1, false, 0.0f);
}

ggml_tensor* linear_prelu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float slope) {
  return make_op(ctx, x, w, b, 1, true, slope);
}

ggml_tensor* conv_same(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int k) {
  return make_op(ctx, x, w, b, k, false, 0.0f);
}

ggml_tensor* conv_same_prelu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int k, float slope) {
  return make_op(ctx, x, w, b, k, true, slope);
}

}  // namespace vx_common
