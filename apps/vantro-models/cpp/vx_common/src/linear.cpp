#include "vx_common/linear.hpp"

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
// Blocks of 16 rows by 4 outputs held in registers across the inputs.
// PReLU of 8 lanes: v where v >= 0, slope * v elsewhere.
__attribute__((target("avx2,fma"))) inline __m256 prelu8(__m256 v, __m256 slope) {
  const __m256 neg = _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_LT_OQ);
  return _mm256_blendv_ps(v, _mm256_mul_ps(v, slope), neg);
}

__attribute__((target("avx2,fma"))) inline void store8(float* dst, __m256 v, bool act, __m256 slope) {
  _mm256_storeu_ps(dst, act ? prelu8(v, slope) : v);
}

// Rows [f0, n16) with n16 = n rounded down to 16; returns n16.
__attribute__((target("avx2,fma"))) int linear_avx2(int n, int in, int o0, int o1, const float* const* cols,
                                                     const float* w, const float* b, float* y, int64_t ys, bool act,
                                                     float slope_value, int f0) {
  const int n16 = n / 16 * 16;
  const __m256 slope = _mm256_set1_ps(slope_value);

  int o = o0;
  for (; o + 4 <= o1; o += 4) {
    const float* w0 = w + static_cast<int64_t>(in) * o;
    const float* w1 = w0 + in;
    const float* w2 = w1 + in;
    const float* w3 = w2 + in;
    for (int f = f0; f < n16; f += 16) {
      // Eight accumulators in registers (named: an array would live in memory).
      __m256 a0 = _mm256_set1_ps(b ? b[o] : 0.0f), b0 = a0;
      __m256 a1 = _mm256_set1_ps(b ? b[o + 1] : 0.0f), b1 = a1;
      __m256 a2 = _mm256_set1_ps(b ? b[o + 2] : 0.0f), b2 = a2;
      __m256 a3 = _mm256_set1_ps(b ? b[o + 3] : 0.0f), b3 = a3;
      for (int i = 0; i < in; ++i) {
        const float* xf = cols[i] + f;
        const __m256 xa = _mm256_loadu_ps(xf);
        const __m256 xb = _mm256_loadu_ps(xf + 8);
        __m256 wv = _mm256_broadcast_ss(w0 + i);
        a0 = _mm256_fmadd_ps(wv, xa, a0);
        b0 = _mm256_fmadd_ps(wv, xb, b0);
        wv = _mm256_broadcast_ss(w1 + i);
        a1 = _mm256_fmadd_ps(wv, xa, a1);
        b1 = _mm256_fmadd_ps(wv, xb, b1);
        wv = _mm256_broadcast_ss(w2 + i);
        a2 = _mm256_fmadd_ps(wv, xa, a2);
        b2 = _mm256_fmadd_ps(wv, xb, b2);
        wv = _mm256_broadcast_ss(w3 + i);
        a3 = _mm256_fmadd_ps(wv, xa, a3);
        b3 = _mm256_fmadd_ps(wv, xb, b3);
      }
      float* y0 = y + o * ys + f;
      store8(y0, a0, act, slope);
      store8(y0 + 8, b0, act, slope);
      store8(y0 + ys, a1, act, slope);
      store8(y0 + ys + 8, b1, act, slope);
      store8(y0 + 2 * ys, a2, act, slope);
      store8(y0 + 2 * ys + 8, b2, act, slope);
      store8(y0 + 3 * ys, a3, act, slope);
      store8(y0 + 3 * ys + 8, b3, act, slope);
    }
  }
  for (; o < o1; ++o) {  // leftover outputs, one at a time
    const float* wo = w + static_cast<int64_t>(in) * o;
    for (int f = f0; f < n16; f += 16) {
      __m256 a0 = _mm256_set1_ps(b ? b[o] : 0.0f), a1 = a0;
      for (int i = 0; i < in; ++i) {
        const __m256 wv = _mm256_set1_ps(wo[i]);
        a0 = _mm256_fmadd_ps(wv, _mm256_loadu_ps(cols[i] + f), a0);
        a1 = _mm256_fmadd_ps(wv, _mm256_loadu_ps(cols[i] + f + 8), a1);
      }
      store8(y + o * ys + f, a0, act, slope);
      store8(y + o * ys + f + 8, a1, act, slope);
    }
  }
  return n16;
}

// The same sums with 16-lane vectors, blocks of 32 rows by 4 outputs: rows
// [0, n32), n32 = n rounded down to 32; returns n32. Every row's sum takes
// its multiply-adds in the same order as in linear_avx2.
__attribute__((target("avx512f"))) inline __m512 prelu16(__m512 v, __m512 slope) {
  const __mmask16 neg = _mm512_cmp_ps_mask(v, _mm512_setzero_ps(), _CMP_LT_OQ);
  return _mm512_mask_mul_ps(v, neg, v, slope);
}

__attribute__((target("avx512f"))) inline void store16(float* dst, __m512 v, bool act, __m512 slope) {
  _mm512_storeu_ps(dst, act ? prelu16(v, slope) : v);
}

__attribute__((target("avx512f"))) int linear_avx512(int n, int in, int o0, int o1, const float* const* cols,
                                                     const float* w, const float* b, float* y, int64_t ys, bool act,
                                                     float slope_value) {
  const int n32 = n / 32 * 32;
  const __m512 slope = _mm512_set1_ps(slope_value);
  int o = o0;
  for (; o + 4 <= o1; o += 4) {
    const float* w0 = w + static_cast<int64_t>(in) * o;
    const float* w1 = w0 + in;
    const float* w2 = w1 + in;
    const float* w3 = w2 + in;
    for (int f = 0; f < n32; f += 32) {
      __m512 a0 = _mm512_set1_ps(b ? b[o] : 0.0f), b0 = a0;
      __m512 a1 = _mm512_set1_ps(b ? b[o + 1] : 0.0f), b1 = a1;
      __m512 a2 = _mm512_set1_ps(b ? b[o + 2] : 0.0f), b2 = a2;
      __m512 a3 = _mm512_set1_ps(b ? b[o + 3] : 0.0f), b3 = a3;
      for (int i = 0; i < in; ++i) {
        const float* xf = cols[i] + f;
        const __m512 xa = _mm512_loadu_ps(xf);
        const __m512 xb = _mm512_loadu_ps(xf + 16);
        __m512 wv = _mm512_set1_ps(w0[i]);
        a0 = _mm512_fmadd_ps(wv, xa, a0);
        b0 = _mm512_fmadd_ps(wv, xb, b0);
        wv = _mm512_set1_ps(w1[i]);
        a1 = _mm512_fmadd_ps(wv, xa, a1);
        b1 = _mm512_fmadd_ps(wv, xb, b1);
        wv = _mm512_set1_ps(w2[i]);
        a2 = _mm512_fmadd_ps(wv, xa, a2);
        b2 = _mm512_fmadd_ps(wv, xb, b2);
        wv = _mm512_set1_ps(w3[i]);
        a3 = _mm512_fmadd_ps(wv, xa, a3);
        b3 = _mm512_fmadd_ps(wv, xb, b3);
      }
      float* y0 = y + o * ys + f;
      store16(y0, a0, act, slope);
      store16(y0 + 16, b0, act, slope);
      store16(y0 + ys, a1, act, slope);
      store16(y0 + ys + 16, b1, act, slope);
      store16(y0 + 2 * ys, a2, act, slope);
      store16(y0 + 2 * ys + 16, b2, act, slope);
      store16(y0 + 3 * ys, a3, act, slope);
      store16(y0 + 3 * ys + 16, b3, act, slope);
    }
  }
  for (; o < o1; ++o) {  // leftover outputs, one at a time
    const float* wo = w + static_cast<int64_t>(in) * o;
    for (int f = 0; f < n32; f += 32) {
      __m512 a0 = _mm512_set1_ps(b ? b[o] : 0.0f), a1 = a0;
      for (int i = 0; i < in; ++i) {
        const __m512 wv = _mm512_set1_ps(wo[i]);
        a0 = _mm512_fmadd_ps(wv, _mm512_loadu_ps(cols[i] + f), a0);
        a1 = _mm512_fmadd_ps(wv, _mm512_loadu_ps(cols[i] + f + 16), a1);
      }
      store16(y + o * ys + f, a0, act, slope);
      store16(y + o * ys + f + 16, a1, act, slope);
    }
  }
  return n32;
}

#endif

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
  const float* wp = static_cast<const float*>(w->data);
  const float* bp = b ? static_cast<const float*>(b->data) : nullptr;
  float* yp = static_cast<float*>(dst->data);
  const int64_t ys = dst->nb[1] / sizeof(float);
  int done = 0;
#if defined(__x86_64__)
  if (cpu_has_avx512()) done = linear_avx512(n, in, o0, o1, t_cols.data(), wp, bp, yp, ys, act, slope);
  if (cpu_has_avx2_fma()) done = linear_avx2(n, in, o0, o1, t_cols.data(), wp, bp, yp, ys, act, slope, done);
#endif
  if (done < n) linear_scalar(n, in, o0, o1, t_cols.data(), wp, bp, yp, ys, done, act, slope);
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
