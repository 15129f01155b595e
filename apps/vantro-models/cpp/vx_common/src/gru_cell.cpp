/*
 * Computes a GRU step as one custom ggml operation, together with the sigmoid and tanh loops built
 * on the same fast exponential. gru_cell checks the shapes and adds the graph node; when the graph
 * runs, gru_cell_op hands each unit's columns to gru_cell_row. That function and the two loops
 * start with the widest vector form the CPU has, go on with the narrower one and leave the
 * remainder to scalar code. Each stage starts at the count finished before it.
 */
#include "vx_common/gru_cell.hpp"
#include "vx_common/linear.hpp"
#include "vx_common/cpu_lanes.hpp"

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
  // Both comparisons are false for NaN, so it passes through. The bounds keep k + 127 between 1
  // and 254, the exponents of normal floats: x = -87 gives k = -126, x = 88 gives k = 127.
  x = x < -87.0f ? -87.0f : (x > 88.0f ? 88.0f : x);
  const float k = __builtin_floorf(x * 1.44269504088896341f + 0.5f);
  // ln 2 is split in two. The first part has so few significant bits that k times it is exact, and
  // the second restores the rest. For x = 1, k is 1 and r about 0.30685; exp(r) is about 1.35914,
  // and doubled gives 2.71828.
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
// Uses tanh(x) = 2 * sigmoid(2x) - 1, so one exponential is enough.
inline float fast_tanh(float x) { return 2.0f / (1.0f + fast_exp(-2.0f * x)) - 1.0f; }

// Handles elements [from, n), so it serves both as the tail after the vector forms and as the
// whole loop without them.
void gru_cell_row_scalar(int from, int n, const float* gi_r, const float* gi_z, const float* gi_n, const float* gh_r,
                         const float* gh_z, const float* gh_n, float b_r, float b_z, float b_in, float b_hn,
                         const float* h, float* out) {
  for (int i = from; i < n; ++i) {
    const float r = fast_sigmoid(gi_r[i] + gh_r[i] + b_r);
    const float z = fast_sigmoid(gi_z[i] + gh_z[i] + b_z);
    // The reset gate scales the recurrent product together with its bias, which is why b_in and
    // b_hn arrive separately.
    const float c = fast_tanh(gi_n[i] + b_in + r * (gh_n[i] + b_hn));
    // Same as (1 - z) * c + z * h with one multiplication: z near 1 keeps the old state. With h =
    // 0.5, c = 0.1 and z = 0.25 the result is 0.2.
    out[i] = c + z * (h[i] - c);
  }
}

#if defined(__x86_64__)
// These macros fit the shared row code to 256-bit registers; VX_NAME gives its functions a suffix
// of their own.
#define VX_NAME(f) f##_avx2
#define VX_TARGET __attribute__((target("avx2,fma")))
#define VX_VEC __m256
#define VX_IVEC __m256i
#define VX_LANES 8
#define VX_SET1 _mm256_set1_ps
#define VX_SET1I _mm256_set1_epi32
#define VX_ZERO _mm256_setzero_ps
#define VX_LOAD _mm256_loadu_ps
#define VX_STORE _mm256_storeu_ps
#define VX_ADD _mm256_add_ps
#define VX_SUB _mm256_sub_ps
#define VX_MUL _mm256_mul_ps
#define VX_DIV _mm256_div_ps
#define VX_MIN _mm256_min_ps
#define VX_MAX _mm256_max_ps
#define VX_FLOOR _mm256_floor_ps
#define VX_CVTT _mm256_cvttps_epi32
#define VX_ADDI _mm256_add_epi32
#define VX_SLLI _mm256_slli_epi32
#define VX_CASTIF _mm256_castsi256_ps
#define VX_GROUP 8
// Lane i is on where count > i, so a count of 3 selects lanes 0, 1 and 2.
#define VX_TAIL_MASK(count) _mm256_cmpgt_epi32(_mm256_set1_epi32(count), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7))
#define VX_TAIL_LOAD _mm256_maskload_ps
#define VX_TAIL_STORE _mm256_maskstore_ps
#include "gru_rows.inc"

#define VX_NAME(f) f##_avx512
#define VX_TARGET __attribute__((target("avx512f")))
#define VX_VEC __m512
#define VX_IVEC __m512i
#define VX_LANES 16
#define VX_SET1 _mm512_set1_ps
#define VX_SET1I _mm512_set1_epi32
#define VX_ZERO _mm512_setzero_ps
#define VX_LOAD _mm512_loadu_ps
#define VX_STORE _mm512_storeu_ps
#define VX_ADD _mm512_add_ps
#define VX_SUB _mm512_sub_ps
#define VX_MUL _mm512_mul_ps
#define VX_DIV _mm512_div_ps
#define VX_MIN _mm512_min_ps
#define VX_MAX _mm512_max_ps
// Rounds toward minus infinity to a whole number, as the floor in fast_exp does.
#define VX_FLOOR(v) _mm512_roundscale_ps(v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC)
#define VX_CVTT _mm512_cvttps_epi32
#define VX_ADDI _mm512_add_epi32
#define VX_SLLI _mm512_slli_epi32
#define VX_CASTIF _mm512_castsi512_ps
#define VX_GROUP 8
#include "gru_rows.inc"

// A CPU with 16 lanes passes both tests, so the AVX2 form also runs there on what the wider one
// leaves.
bool has_avx512() { return cpu_float_lanes() >= 16; }
bool has_avx2() { return cpu_float_lanes() >= 8; }
#endif

// Threads take units in turn: with H = 5 and 2 threads, the first does units 0, 2 and 4, the
// second 1 and 3. Each unit has its own output column, so they need no locking.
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
    // The gates lie one after another along the second dimension. With H = 4, unit 1 reads columns
    // 1, 5 and 9 for r, z and the candidate. The biases of r and z can be summed beforehand
    // because nothing scales them apart.
    gru_cell_row(n, col(gi, u), col(gi, H + u), col(gi, 2 * H + u), col(gh, u), col(gh, H + u), col(gh, 2 * H + u),
                 b_ih[u] + b_hh[u], b_ih[H + u] + b_hh[H + u], b_ih[2 * H + u], b_hh[2 * H + u], col(h, u), out);
  }
}

}  // namespace

void gru_cell_row(int n, const float* gi_r, const float* gi_z, const float* gi_n, const float* gh_r, const float* gh_z,
                  const float* gh_n, float b_r, float b_z, float b_in, float b_hn, const float* h, float* out) {
  int done = 0;
#if defined(__x86_64__)
  if (has_avx512()) done = gru_cell_row_avx512(n, gi_r, gi_z, gi_n, gh_r, gh_z, gh_n, b_r, b_z, b_in, b_hn, h, out);
  // The count returned here is relative to the shifted pointers, so it is added to done, not
  // assigned.
  if (has_avx2())
    done += gru_cell_row_avx2(n - done, gi_r + done, gi_z + done, gi_n + done, gh_r + done, gh_z + done, gh_n + done,
                              b_r, b_z, b_in, b_hn, h + done, out + done);
#endif
  gru_cell_row_scalar(done, n, gi_r, gi_z, gi_n, gh_r, gh_z, gh_n, b_r, b_z, b_in, b_hn, h, out);
}

void sigmoid_n(int n, const float* x, float* y) {
  int i = 0;
#if defined(__x86_64__)
  if (has_avx512()) i = sigmoid_n_avx512(n, x, y);
  if (has_avx2()) i += sigmoid_n_avx2(n - i, x + i, y + i);
#endif
  for (; i < n; ++i) y[i] = fast_sigmoid(x[i]);
}

void tanh_n(int n, const float* x, float* y) {
  int i = 0;
#if defined(__x86_64__)
  if (has_avx512()) i = tanh_n_avx512(n, x, y);
  if (has_avx2()) i += tanh_n_avx2(n - i, x + i, y + i);
#endif
  for (; i < n; ++i) y[i] = fast_tanh(x[i]);
}

// Only builds the node; the arithmetic happens when the graph is computed. gi and gh hold three
// columns per unit, h holds one, and each bias has one value per gate and unit.
ggml_tensor* gru_cell(ggml_context* ctx, ggml_tensor* gi, ggml_tensor* gh, ggml_tensor* h, ggml_tensor* b_ih,
                      ggml_tensor* b_hh) {
  GGML_ASSERT(gi->ne[0] == h->ne[0] && gh->ne[0] == h->ne[0]);
  GGML_ASSERT(gi->ne[1] == 3 * h->ne[1] && gh->ne[1] == 3 * h->ne[1]);
  GGML_ASSERT(b_ih->ne[0] == gi->ne[1] && b_hh->ne[0] == gi->ne[1]);
  // Values within a column must be adjacent floats, as the row code walks them by pointer. The
  // column stride is free, since gru_cell_op steps by nb[1].
  GGML_ASSERT(gi->nb[0] == sizeof(float) && gh->nb[0] == sizeof(float) && h->nb[0] == sizeof(float));
  ggml_tensor* args[] = {gi, gh, h, b_ih, b_hh};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, h->ne[0], h->ne[1], 1, 1, args, 5, &gru_cell_op, GGML_N_TASKS_MAX, nullptr);
}

}  // namespace vx_common
