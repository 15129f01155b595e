#include "vx_common/linear.hpp"

#include <algorithm>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vx_common {

namespace {

// Outputs [o0, o1) over all n rows. x column i starts at x + i * xs; y
// column o at y + o * ys; w(i, o) = w[i + in * o].
void linear_scalar(int n, int in, int o0, int o1, const float* x, int64_t xs, const float* w, const float* b,
                   float* y, int64_t ys, int from_row) {
  for (int o = o0; o < o1; ++o) {
    float* yo = y + o * ys;
    const float bias = b ? b[o] : 0.0f;
    for (int f = from_row; f < n; ++f) yo[f] = bias;
    for (int i = 0; i < in; ++i) {
      const float wi = w[i + static_cast<int64_t>(in) * o];
      const float* xi = x + i * xs;
      for (int f = from_row; f < n; ++f) yo[f] += wi * xi[f];
    }
  }
}

#if defined(__x86_64__)
// Blocks of 16 rows by 4 outputs held in registers across the inputs.
__attribute__((target("avx2,fma"))) int linear_avx2(int n, int in, int o0, int o1, const float* x, int64_t xs,
                                                     const float* w, const float* b, float* y, int64_t ys) {
  const int n16 = n / 16 * 16;
  int o = o0;
  for (; o + 4 <= o1; o += 4) {
    const float* w0 = w + static_cast<int64_t>(in) * o;
    const float* w1 = w0 + in;
    const float* w2 = w1 + in;
    const float* w3 = w2 + in;
    for (int f = 0; f < n16; f += 16) {
      // Eight accumulators in registers (named: an array would live in memory).
      __m256 a0 = _mm256_set1_ps(b ? b[o] : 0.0f), b0 = a0;
      __m256 a1 = _mm256_set1_ps(b ? b[o + 1] : 0.0f), b1 = a1;
      __m256 a2 = _mm256_set1_ps(b ? b[o + 2] : 0.0f), b2 = a2;
      __m256 a3 = _mm256_set1_ps(b ? b[o + 3] : 0.0f), b3 = a3;
      const float* xf = x + f;
      for (int i = 0; i < in; ++i, xf += xs) {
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
      _mm256_storeu_ps(y0, a0);
      _mm256_storeu_ps(y0 + 8, b0);
      _mm256_storeu_ps(y0 + ys, a1);
      _mm256_storeu_ps(y0 + ys + 8, b1);
      _mm256_storeu_ps(y0 + 2 * ys, a2);
      _mm256_storeu_ps(y0 + 2 * ys + 8, b2);
      _mm256_storeu_ps(y0 + 3 * ys, a3);
      _mm256_storeu_ps(y0 + 3 * ys + 8, b3);
    }
  }
  for (; o < o1; ++o) {  // leftover outputs, one at a time
    const float* wo = w + static_cast<int64_t>(in) * o;
    for (int f = 0; f < n16; f += 16) {
      __m256 a0 = _mm256_set1_ps(b ? b[o] : 0.0f), a1 = a0;
      for (int i = 0; i < in; ++i) {
        const __m256 wv = _mm256_set1_ps(wo[i]);
        a0 = _mm256_fmadd_ps(wv, _mm256_loadu_ps(x + i * xs + f), a0);
        a1 = _mm256_fmadd_ps(wv, _mm256_loadu_ps(x + i * xs + f + 8), a1);
      }
      _mm256_storeu_ps(y + o * ys + f, a0);
      _mm256_storeu_ps(y + o * ys + f + 8, a1);
    }
  }
  return n16;
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
}
#endif

void linear_op(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* x = dst->src[0];
  const ggml_tensor* w = dst->src[1];
  const ggml_tensor* b = dst->src[2];
  const int n = static_cast<int>(dst->ne[0]);
  const int out = static_cast<int>(dst->ne[1]);
  const int in = static_cast<int>(x->ne[1]);
  // Split the outputs in blocks of 4 between the threads.
  const int blocks = (out + 3) / 4;
  const int per = (blocks + nth - 1) / nth;
  const int o0 = std::min(out, ith * per * 4), o1 = std::min(out, (ith + 1) * per * 4);
  if (o0 >= o1) return;
  const float* xp = static_cast<const float*>(x->data);
  const float* wp = static_cast<const float*>(w->data);
  const float* bp = b ? static_cast<const float*>(b->data) : nullptr;
  float* yp = static_cast<float*>(dst->data);
  const int64_t xs = x->nb[1] / sizeof(float), ys = dst->nb[1] / sizeof(float);
  int done = 0;
#if defined(__x86_64__)
  if (has_avx2()) done = linear_avx2(n, in, o0, o1, xp, xs, wp, bp, yp, ys);
#endif
  if (done < n) linear_scalar(n, in, o0, o1, xp, xs, wp, bp, yp, ys, done);
}

}  // namespace

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  GGML_ASSERT(x->type == GGML_TYPE_F32 && w->type == GGML_TYPE_F32);
  GGML_ASSERT(x->nb[0] == sizeof(float) && ggml_is_contiguous(w));
  GGML_ASSERT(w->ne[0] == x->ne[1] && ggml_n_dims(x) <= 2 && ggml_n_dims(w) <= 2);
  GGML_ASSERT(b == nullptr || (b->ne[0] == w->ne[1] && ggml_is_contiguous(b)));
  ggml_tensor* args[] = {x, w, b};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], w->ne[1], 1, 1, args, b ? 3 : 2, &linear_op, GGML_N_TASKS_MAX,
                        nullptr);
}

}  // namespace vx_common
