// Built with -ffp-contract=off: every multiply and add below rounds where it
// is written, as in the backend's kernels, and only the explicit fused
// multiply-adds fuse.
#include "dot_rows.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "vx_common/linear.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace silero_vad {

namespace {

constexpr int kLanes = 8;

int chains_of(SumOrder order) { return order == SumOrder::kFourChains ? 4 : 1; }

// The values past the last whole step of the dot product, added to s as
// the backend's compiled loop adds them: whole fours as rounded products,
// the last one to three fused.
#define SILERO_DOT_TAIL_BODY                                 \
  const int plain_end = from + ((len - from) & ~3);          \
  int i = from;                                              \
  for (; i < plain_end; ++i) s = s + w[i] * x[i];            \
  for (; i < len; ++i) s = std::fma(w[i], x[i], s);          \
  return s;

float dot_tail(int from, int len, const float* w, const float* x, float s) { SILERO_DOT_TAIL_BODY }

// One output lane by lane, for processors without AVX2 and FMA.
float dot_scalar(SumOrder order, int len, const float* w, const float* x) {
  const int chains = chains_of(order);
  const int stride = kLanes * chains;
  const int steps = len / stride;
  float p[4][kLanes] = {};
  for (int j = 0; j < chains; ++j)
    for (int t = 0; t < steps; ++t)
      for (int l = 0; l < kLanes; ++l) {
        const int i = t * stride + j * kLanes + l;
        p[j][l] = std::fma(w[i], x[i], p[j][l]);
      }
  if (order == SumOrder::kOneChain) {
    float h[4];
    for (int l = 0; l < 4; ++l) h[l] = p[0][l + 4] + p[0][l];
    return (h[0] + h[2]) + (h[1] + h[3]);
  }
  float v[kLanes], h[4];
  for (int l = 0; l < kLanes; ++l) v[l] = (p[0][l] + p[2][l]) + (p[1][l] + p[3][l]);
  for (int l = 0; l < 4; ++l) h[l] = v[l] + v[l + 4];
  return dot_tail(steps * stride, len, w, x, (h[0] + h[1]) + (h[2] + h[3]));
}

#if defined(__x86_64__)
#define SILERO_AVX2 __attribute__((target("avx2,fma")))

// The same with the fused steps in one instruction each.
SILERO_AVX2 inline float dot_tail_avx2(int from, int len, const float* w, const float* x, float s) {
  SILERO_DOT_TAIL_BODY
}

// acc[r][c] = the 8-lane chain of row r and column c over `steps` steps of
// `stride` values from `start`.
template <int R, int C>
SILERO_AVX2 inline void chain_tile(const float* w, size_t ldw, const float* x, size_t ldx, int start, int stride,
                                   int steps, __m256 (&acc)[R][C]) {
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
    for (int c = 0; c < C; ++c) acc[r][c] = _mm256_setzero_ps();
  const float* wp = w + start;
  const float* xp = x + start;
  for (int t = 0; t < steps; ++t, wp += stride, xp += stride) {
    __m256 wv[R];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) wv[r] = _mm256_loadu_ps(wp + r * ldw);
#pragma GCC unroll 16
    for (int c = 0; c < C; ++c) {
      const __m256 xv = _mm256_loadu_ps(xp + c * ldx);
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) acc[r][c] = _mm256_fmadd_ps(wv[r], xv, acc[r][c]);
    }
  }
}

// The sums of up to eight outputs' folded vectors v[0 .. n) at once, lane
// pairs added as the backend adds them (see SumOrder); out has room for
// eight.
SILERO_AVX2 inline __attribute__((always_inline)) void fold_lanes(SumOrder order, const __m256* v, int n, float* out) {
  __m256 q[8];
  for (int i = 0; i < 8; ++i) q[i] = i < n ? v[i] : _mm256_setzero_ps();
  // t of outputs 2i and 2i + 1 side by side: t_l = lo_l + hi_l.
  __m256 t[4];
  for (int i = 0; i < 4; ++i)
    t[i] = _mm256_add_ps(_mm256_permute2f128_ps(q[2 * i], q[2 * i + 1], 0x20),
                         _mm256_permute2f128_ps(q[2 * i], q[2 * i + 1], 0x31));
  if (order == SumOrder::kOneChain)  // pair lane 0 with 2 and 1 with 3
    for (int i = 0; i < 4; ++i) t[i] = _mm256_permute_ps(t[i], _MM_SHUFFLE(3, 1, 2, 0));
  // [0 2 4 6 | 1 3 5 7] after two rounds of adjacent pairs, then in order.
  const __m256 u = _mm256_hadd_ps(_mm256_hadd_ps(t[0], t[1]), _mm256_hadd_ps(t[2], t[3]));
  const __m256 w = _mm256_permutevar8x32_ps(u, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  _mm256_storeu_ps(out, w);
}

// R rows by C columns of the product.
template <int R, int C>
SILERO_AVX2 void block_avx2(SumOrder order, int len, const float* w, size_t ldw, const float* x, size_t ldx,
                            float* y, size_t ldy) {
  __m256 v[R * C];
  int from = len;
  if (order == SumOrder::kOneChain) {
    __m256 acc[R][C];
    chain_tile<R, C>(w, ldw, x, ldx, 0, kLanes, len / kLanes, acc);
    for (int r = 0; r < R; ++r)
      for (int c = 0; c < C; ++c) v[r * C + c] = acc[r][c];
  } else {
    const int stride = 4 * kLanes;
    const int steps = len / stride;
    from = steps * stride;
    if constexpr (C > 1) {
      // Chains 0 and 2 first, so that their sum is all that waits for 1 and 3.
      __m256 a[R][C], b[R][C];
      chain_tile<R, C>(w, ldw, x, ldx, 0, stride, steps, a);
      chain_tile<R, C>(w, ldw, x, ldx, 2 * kLanes, stride, steps, b);
      for (int r = 0; r < R; ++r)
        for (int c = 0; c < C; ++c) v[r * C + c] = _mm256_add_ps(a[r][c], b[r][c]);
      chain_tile<R, C>(w, ldw, x, ldx, kLanes, stride, steps, a);
      chain_tile<R, C>(w, ldw, x, ldx, 3 * kLanes, stride, steps, b);
      for (int r = 0; r < R; ++r)
        for (int c = 0; c < C; ++c) v[r * C + c] = _mm256_add_ps(v[r * C + c], _mm256_add_ps(a[r][c], b[r][c]));
    } else {
      __m256 p[4][R][C];
      for (int j = 0; j < 4; ++j) chain_tile<R, C>(w, ldw, x, ldx, j * kLanes, stride, steps, p[j]);
      for (int r = 0; r < R; ++r)
        for (int c = 0; c < C; ++c)
          v[r * C + c] =
              _mm256_add_ps(_mm256_add_ps(p[0][r][c], p[2][r][c]), _mm256_add_ps(p[1][r][c], p[3][r][c]));
    }
  }
  float sums[(R * C + 7) / 8 * 8];
  for (int i = 0; i < R * C; i += 8) fold_lanes(order, v + i, std::min(8, R * C - i), sums + i);
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) {
      float s = sums[r * C + c];
      if (from < len) s = dot_tail_avx2(from, len, w + r * ldw, x + c * ldx, s);
      y[c * ldy + r] = s;
    }
}

using BlockFn = void (*)(SumOrder, int, const float*, size_t, const float*, size_t, float*, size_t);

// Rows in threes and columns in fours: twelve chains in flight, each step
// loading three weight vectors and four input vectors.
constexpr int kRows = 3, kCols = 4;
template <int... I>
constexpr auto block_table(std::integer_sequence<int, I...>) {
  return std::array<BlockFn, sizeof...(I)>{block_avx2<I / kCols + 1, I % kCols + 1>...};
}
constexpr auto kBlocks = block_table(std::make_integer_sequence<int, kRows * kCols>{});
// Two columns: rows in sixes.
constexpr int kPairRows = 6;
constexpr BlockFn kPairBlocks[kPairRows] = {block_avx2<1, 2>, block_avx2<2, 2>, block_avx2<3, 2>,
                                            block_avx2<4, 2>, block_avx2<5, 2>, block_avx2<6, 2>};
// One column: rows in eights.
constexpr int kVectorRows = 8;
constexpr BlockFn kVectorBlocks[kVectorRows] = {block_avx2<1, 1>, block_avx2<2, 1>, block_avx2<3, 1>,
                                                block_avx2<4, 1>, block_avx2<5, 1>, block_avx2<6, 1>,
                                                block_avx2<7, 1>, block_avx2<8, 1>};
#endif

}  // namespace

SumOrder backend_order(int rows, int n, int len) {
  return n >= 2 && rows % 4 == 0 && len % kLanes == 0 ? SumOrder::kOneChain : SumOrder::kFourChains;
}

void dot_rows(SumOrder order, int len, const float* w, size_t ldw, int rows, const float* x, size_t ldx, int cols,
              float* y, size_t ldy) {
  if (order == SumOrder::kOneChain && len % kLanes != 0) order = SumOrder::kFourChains;
#if defined(__x86_64__)
  if (vx_common::cpu_has_avx2_fma() && cols == 1) {
    for (int r0 = 0; r0 < rows; r0 += kVectorRows) {
      const int R = std::min(kVectorRows, rows - r0);
      kVectorBlocks[R - 1](order, len, w + r0 * ldw, ldw, x, ldx, y + r0, ldy);
    }
    return;
  }
  if (vx_common::cpu_has_avx2_fma() && cols == 2) {
    for (int r0 = 0; r0 < rows; r0 += kPairRows) {
      const int R = std::min(kPairRows, rows - r0);
      kPairBlocks[R - 1](order, len, w + r0 * ldw, ldw, x, ldx, y + r0, ldy);
    }
    return;
  }
  if (vx_common::cpu_has_avx2_fma()) {
    for (int r0 = 0; r0 < rows; r0 += kRows) {
      const int R = std::min(kRows, rows - r0);
      for (int c0 = 0; c0 < cols; c0 += kCols) {
        const int C = std::min(kCols, cols - c0);
        kBlocks[(R - 1) * kCols + (C - 1)](order, len, w + r0 * ldw, ldw, x + c0 * ldx, ldx, y + c0 * ldy + r0, ldy);
      }
    }
    return;
  }
#endif
  for (int c = 0; c < cols; ++c)
    for (int r = 0; r < rows; ++r) y[c * ldy + r] = dot_scalar(order, len, w + r * ldw, x + c * ldx);
}

}  // namespace silero_vad
