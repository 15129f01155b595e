#include "vx_common/gru_cell.hpp"
#include "vx_common/linear.hpp"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vx_common {

namespace {

// exp(x) for x clamped to [-87, 88]: 2^k * p(r), r = x - k ln 2 (Cody-Waite),
// p a degree-6 polynomial (Cephes). Relative error about 1e-7. The vector
// form below computes exactly the same steps.
inline float fast_exp(float x) {
  x = x < -87.0f ? -87.0f : (x > 88.0f ? 88.0f : x);
  const float k = __builtin_floorf(x * 1.44269504088896341f + 0.5f);
  const float r = x - k * 0.693359375f + k * 2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * r * r + r + 1.0f;
  // A NaN input (a model with NaN weights) stays NaN through p; k must not
  // be converted from NaN.
  const int32_t bits = ((k == k ? static_cast<int32_t>(k) : 0) + 127) << 23;
  float scale;
  std::memcpy(&scale, &bits, sizeof(scale));
  return p * scale;
}

inline float fast_sigmoid(float x) { return 1.0f / (1.0f + fast_exp(-x)); }
inline float fast_tanh(float x) { return 2.0f / (1.0f + fast_exp(-2.0f * x)) - 1.0f; }

void gru_cell_row_scalar(int from, int n, const float* gi_r, const float* gi_z, const float* gi_n, const float* gh_r,
                         const float* gh_z, const float* gh_n, float b_r, float b_z, float b_in, float b_hn,
                         const float* h, float* out) {
  for (int i = from; i < n; ++i) {
    const float r = fast_sigmoid(gi_r[i] + gh_r[i] + b_r);
    const float z = fast_sigmoid(gi_z[i] + gh_z[i] + b_z);
    const float c = fast_tanh(gi_n[i] + b_in + r * (gh_n[i] + b_hn));
    out[i] = c + z * (h[i] - c);
  }
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) inline __m256 exp8(__m256 x) {
  x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-87.0f)), _mm256_set1_ps(88.0f));
  const __m256 k = _mm256_floor_ps(_mm256_add_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                                 _mm256_set1_ps(0.5f)));
  const __m256 r = _mm256_add_ps(_mm256_sub_ps(x, _mm256_mul_ps(k, _mm256_set1_ps(0.693359375f))),
                                 _mm256_mul_ps(k, _mm256_set1_ps(2.12194440e-4f)));
  __m256 p = _mm256_set1_ps(1.9875691500e-4f);
  p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(1.3981999507e-3f));
  p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(8.3334519073e-3f));
  p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(4.1665795894e-2f));
  p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(1.6666665459e-1f));
  p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(5.0000001201e-1f));
  p = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(p, r), r), r), _mm256_set1_ps(1.0f));
  const __m256i bits = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvttps_epi32(k), _mm256_set1_epi32(127)), 23);
  return _mm256_mul_ps(p, _mm256_castsi256_ps(bits));
}

__attribute__((target("avx2,fma"))) inline __m256 sigmoid8(__m256 x) {
  const __m256 one = _mm256_set1_ps(1.0f);
  return _mm256_div_ps(one, _mm256_add_ps(one, exp8(_mm256_sub_ps(_mm256_setzero_ps(), x))));
}

__attribute__((target("avx2,fma"))) inline __m256 tanh8(__m256 x) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 e = exp8(_mm256_mul_ps(x, _mm256_set1_ps(-2.0f)));
  return _mm256_sub_ps(_mm256_div_ps(_mm256_set1_ps(2.0f), _mm256_add_ps(one, e)), one);
}

__attribute__((target("avx2,fma"))) int gru_cell_row_avx2(int n, const float* gi_r, const float* gi_z,
                                                           const float* gi_n, const float* gh_r, const float* gh_z,
                                                           const float* gh_n, float b_r, float b_z, float b_in,
                                                           float b_hn, const float* h, float* out) {
  const __m256 vbr = _mm256_set1_ps(b_r), vbz = _mm256_set1_ps(b_z);
  const __m256 vbin = _mm256_set1_ps(b_in), vbhn = _mm256_set1_ps(b_hn);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 r = sigmoid8(_mm256_add_ps(_mm256_add_ps(_mm256_loadu_ps(gi_r + i), _mm256_loadu_ps(gh_r + i)), vbr));
    const __m256 z = sigmoid8(_mm256_add_ps(_mm256_add_ps(_mm256_loadu_ps(gi_z + i), _mm256_loadu_ps(gh_z + i)), vbz));
    const __m256 c = tanh8(_mm256_add_ps(_mm256_add_ps(_mm256_loadu_ps(gi_n + i), vbin),
                                         _mm256_mul_ps(r, _mm256_add_ps(_mm256_loadu_ps(gh_n + i), vbhn))));
    _mm256_storeu_ps(out + i, _mm256_add_ps(c, _mm256_mul_ps(z, _mm256_sub_ps(_mm256_loadu_ps(h + i), c))));
  }
  return i;
}

// The same steps with 16 lanes.
__attribute__((target("avx512f"))) inline __m512 exp16(__m512 x) {
  x = _mm512_min_ps(_mm512_max_ps(x, _mm512_set1_ps(-87.0f)), _mm512_set1_ps(88.0f));
  const __m512 k = _mm512_roundscale_ps(
      _mm512_add_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)), _mm512_set1_ps(0.5f)),
      _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  const __m512 r = _mm512_add_ps(_mm512_sub_ps(x, _mm512_mul_ps(k, _mm512_set1_ps(0.693359375f))),
                                 _mm512_mul_ps(k, _mm512_set1_ps(2.12194440e-4f)));
  __m512 p = _mm512_set1_ps(1.9875691500e-4f);
  p = _mm512_add_ps(_mm512_mul_ps(p, r), _mm512_set1_ps(1.3981999507e-3f));
  p = _mm512_add_ps(_mm512_mul_ps(p, r), _mm512_set1_ps(8.3334519073e-3f));
  p = _mm512_add_ps(_mm512_mul_ps(p, r), _mm512_set1_ps(4.1665795894e-2f));
  p = _mm512_add_ps(_mm512_mul_ps(p, r), _mm512_set1_ps(1.6666665459e-1f));
  p = _mm512_add_ps(_mm512_mul_ps(p, r), _mm512_set1_ps(5.0000001201e-1f));
  p = _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(_mm512_mul_ps(p, r), r), r), _mm512_set1_ps(1.0f));
  const __m512i bits = _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvttps_epi32(k), _mm512_set1_epi32(127)), 23);
  return _mm512_mul_ps(p, _mm512_castsi512_ps(bits));
}

__attribute__((target("avx512f"))) inline __m512 sigmoid16(__m512 x) {
  const __m512 one = _mm512_set1_ps(1.0f);
  return _mm512_div_ps(one, _mm512_add_ps(one, exp16(_mm512_sub_ps(_mm512_setzero_ps(), x))));
}

__attribute__((target("avx512f"))) inline __m512 tanh16(__m512 x) {
  const __m512 one = _mm512_set1_ps(1.0f);
  const __m512 e = exp16(_mm512_mul_ps(x, _mm512_set1_ps(-2.0f)));
  return _mm512_sub_ps(_mm512_div_ps(_mm512_set1_ps(2.0f), _mm512_add_ps(one, e)), one);
}

__attribute__((target("avx512f"))) int gru_cell_row_avx512(int n, const float* gi_r, const float* gi_z,
                                                           const float* gi_n, const float* gh_r, const float* gh_z,
                                                           const float* gh_n, float b_r, float b_z, float b_in,
                                                           float b_hn, const float* h, float* out) {
  const __m512 vbr = _mm512_set1_ps(b_r), vbz = _mm512_set1_ps(b_z);
  const __m512 vbin = _mm512_set1_ps(b_in), vbhn = _mm512_set1_ps(b_hn);
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 r = sigmoid16(_mm512_add_ps(_mm512_add_ps(_mm512_loadu_ps(gi_r + i), _mm512_loadu_ps(gh_r + i)), vbr));
    const __m512 z = sigmoid16(_mm512_add_ps(_mm512_add_ps(_mm512_loadu_ps(gi_z + i), _mm512_loadu_ps(gh_z + i)), vbz));
    const __m512 c = tanh16(_mm512_add_ps(_mm512_add_ps(_mm512_loadu_ps(gi_n + i), vbin),
                                          _mm512_mul_ps(r, _mm512_add_ps(_mm512_loadu_ps(gh_n + i), vbhn))));
    _mm512_storeu_ps(out + i, _mm512_add_ps(c, _mm512_mul_ps(z, _mm512_sub_ps(_mm512_loadu_ps(h + i), c))));
  }
  return i;
}

__attribute__((target("avx2,fma"))) int sigmoid_avx2(int n, const float* x, float* y) {
  int i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, sigmoid8(_mm256_loadu_ps(x + i)));
  return i;
}

__attribute__((target("avx2,fma"))) int tanh_avx2(int n, const float* x, float* y) {
  int i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, tanh8(_mm256_loadu_ps(x + i)));
  return i;
}

bool has_avx2() { return cpu_has_avx2_fma(); }
#endif

void gru_cell_op(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* gi = dst->src[0];
  const ggml_tensor* gh = dst->src[1];
  const ggml_tensor* h = dst->src[2];
  const float* b_ih = static_cast<const float*>(dst->src[3]->data);
  const float* b_hh = static_cast<const float*>(dst->src[4]->data);
  const int n = static_cast<int>(dst->ne[0]);
  const int64_t H = dst->ne[1];
  const auto col = [](const ggml_tensor* t, int64_t c) {
    return reinterpret_cast<const float*>(static_cast<const char*>(t->data) + c * t->nb[1]);
  };
  for (int64_t u = ith; u < H; u += nth) {
    float* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + u * dst->nb[1]);
    gru_cell_row(n, col(gi, u), col(gi, H + u), col(gi, 2 * H + u), col(gh, u), col(gh, H + u), col(gh, 2 * H + u),
                 b_ih[u] + b_hh[u], b_ih[H + u] + b_hh[H + u], b_ih[2 * H + u], b_hh[2 * H + u], col(h, u), out);
  }
}

}  // namespace

void gru_cell_row(int n, const float* gi_r, const float* gi_z, const float* gi_n, const float* gh_r, const float* gh_z,
                  const float* gh_n, float b_r, float b_z, float b_in, float b_hn, const float* h, float* out) {
  int done = 0;
#if defined(__x86_64__)
  if (cpu_has_avx512()) done = gru_cell_row_avx512(n, gi_r, gi_z, gi_n, gh_r, gh_z, gh_n, b_r, b_z, b_in, b_hn, h, out);
  if (has_avx2())
    done += gru_cell_row_avx2(n - done, gi_r + done, gi_z + done, gi_n + done, gh_r + done, gh_z + done, gh_n + done,
                              b_r, b_z, b_in, b_hn, h + done, out + done);
#endif
  gru_cell_row_scalar(done, n, gi_r, gi_z, gi_n, gh_r, gh_z, gh_n, b_r, b_z, b_in, b_hn, h, out);
}

void sigmoid_n(int n, const float* x, float* y) {
  int i = 0;
#if defined(__x86_64__)
  if (has_avx2()) i = sigmoid_avx2(n, x, y);
#endif
  for (; i < n; ++i) y[i] = fast_sigmoid(x[i]);
}

void tanh_n(int n, const float* x, float* y) {
  int i = 0;
#if defined(__x86_64__)
  if (has_avx2()) i = tanh_avx2(n, x, y);
#endif
  for (; i < n; ++i) y[i] = fast_tanh(x[i]);
}

ggml_tensor* gru_cell(ggml_context* ctx, ggml_tensor* gi, ggml_tensor* gh, ggml_tensor* h, ggml_tensor* b_ih,
                      ggml_tensor* b_hh) {
  GGML_ASSERT(gi->ne[0] == h->ne[0] && gh->ne[0] == h->ne[0]);
  GGML_ASSERT(gi->ne[1] == 3 * h->ne[1] && gh->ne[1] == 3 * h->ne[1]);
  GGML_ASSERT(b_ih->ne[0] == gi->ne[1] && b_hh->ne[0] == gi->ne[1]);
  GGML_ASSERT(gi->nb[0] == sizeof(float) && gh->nb[0] == sizeof(float) && h->nb[0] == sizeof(float));
  ggml_tensor* args[] = {gi, gh, h, b_ih, b_hh};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, h->ne[0], h->ne[1], 1, 1, args, 5, &gru_cell_op, GGML_N_TASKS_MAX, nullptr);
}

}  // namespace vx_common
