#include "vx_common/conv_front.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "vx_common/cpu_lanes.hpp"
#include "gelu_row.hpp"

namespace vx_common {

namespace {

// One output row (one kh-triple of input rows) of either convolution.
struct Row {
  const float* in[3];  // input rows 2 to - 1 .. 2 to + 1, nullptr outside the image
  int64_t f = 0;       // input positions along F
  int64_t fo = 0;      // output positions along F
  int64_t c = 0;       // channels
  const float* taps = nullptr;
  const float* bias = nullptr;
  float* out = nullptr;  // position fo's channels at out + fo * c
  bool relu = false;
};

// The nine inputs of output position fo of the one-channel convolution
// (zero outside the image), tap kw + 3 kh.
inline void taps_of_single(const Row& r, int64_t fo, float* xv) {
  for (int kh = 0; kh < 3; ++kh)
    for (int kw = 0; kw < 3; ++kw) {
      const int64_t fi = 2 * fo - 1 + kw;
      xv[kw + 3 * kh] = r.in[kh] && fi >= 0 && fi < r.f ? r.in[kh][fi] : 0.0f;
    }
}

// The channel rows the nine taps of position fo read (nullptr: padding).
inline void sources_of_depthwise(const Row& r, int64_t fo, const float** src) {
  for (int kh = 0; kh < 3; ++kh)
    for (int kw = 0; kw < 3; ++kw) {
      const int64_t fi = 2 * fo - 1 + kw;
      src[kw + 3 * kh] = r.in[kh] && fi >= 0 && fi < r.f ? r.in[kh] + fi * r.c : nullptr;
    }
}

void single_row_plain(const Row& r, int64_t c0, int64_t c1) {
  for (int64_t fo = 0; fo < r.fo; ++fo) {
    float xv[9];
    taps_of_single(r, fo, xv);
    for (int64_t c = c0; c < c1; ++c) {
      float acc = r.bias ? r.bias[c] : 0.0f;
      for (int k = 0; k < 9; ++k) acc = std::fma(r.taps[k * r.c + c], xv[k], acc);
      r.out[fo * r.c + c] = r.relu ? std::max(acc, 0.0f) : acc;
    }
  }
}

void depthwise_row_plain(const Row& r, int64_t c0, int64_t c1) {
  for (int64_t fo = 0; fo < r.fo; ++fo) {
    const float* src[9];
    sources_of_depthwise(r, fo, src);
    for (int64_t c = c0; c < c1; ++c) {
      float acc = r.bias ? r.bias[c] : 0.0f;
      for (int k = 0; k < 9; ++k)
        if (src[k]) acc = std::fma(r.taps[k * r.c + c], src[k][c], acc);
      r.out[fo * r.c + c] = r.relu ? std::max(acc, 0.0f) : acc;
    }
  }
}

#if defined(__x86_64__)
#define CF_SUFFIX _avx2
#define CF_TARGET __attribute__((target("avx2,fma")))
#define CF_VEC __m256
#define CF_LANES 8
#define CF_LOAD _mm256_loadu_ps
#define CF_SET1 _mm256_set1_ps
#define CF_FMA _mm256_fmadd_ps
#define CF_MAX _mm256_max_ps
#define CF_ZERO _mm256_setzero_ps
#define CF_STORE _mm256_storeu_ps
#include "conv_front_rows.inc"

#define CF_SUFFIX _avx512
#define CF_TARGET __attribute__((target("avx512f")))
#define CF_VEC __m512
#define CF_LANES 16
#define CF_LOAD _mm512_loadu_ps
#define CF_SET1 _mm512_set1_ps
#define CF_FMA _mm512_fmadd_ps
#define CF_MAX _mm512_max_ps
#define CF_ZERO _mm512_setzero_ps
#define CF_STORE _mm512_storeu_ps
#include "conv_front_rows.inc"
#endif

// Every channel of one row: the widest form over the whole vectors, the
// narrower ones over what is left.
template <bool Single>
void run_row(const Row& r) {
  int64_t c = 0;
#if defined(__x86_64__)
  const int lanes = cpu_float_lanes();
  if (lanes >= 16) {
    const int64_t e = r.c / 16 * 16;
    Single ? single_row_avx512(r, 0, e) : depthwise_row_avx512(r, 0, e);
    c = e;
  }
  if (lanes >= 8) {
    const int64_t e = c + (r.c - c) / 8 * 8;
    Single ? single_row_avx2(r, c, e) : depthwise_row_avx2(r, c, e);
    c = e;
  }
#endif
  Single ? single_row_plain(r, c, r.c) : depthwise_row_plain(r, c, r.c);
}

// What an operation does after its sums, and the border it leaves.
struct OpArgs {
  FrontActivation act;
  int border;
};

// dst [C, Fo + 2 e, To + 2 e, B] (e the border); src[0] the input, src[1]
// the taps, src[2] the bias if any. Rows (to, b) split over the threads.
template <bool Single>
void conv_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const ggml_tensor* x = dst->src[0];
  const auto* a = static_cast<const OpArgs*>(userdata);
  const int64_t e = a->border;
  const int64_t C = dst->ne[0], Fo = dst->ne[1] - 2 * e, To = dst->ne[2] - 2 * e, B = dst->ne[3];
  // The input's spatial axes: [F, T, B] for the one-channel form, [C, F, T, B] else.
  const int64_t F = Single ? x->ne[0] : x->ne[1], T = Single ? x->ne[1] : x->ne[2];
  const size_t row_stride = Single ? x->nb[1] : x->nb[2], batch_stride = Single ? x->nb[2] : x->nb[3];
  const int64_t rows = dst->ne[2] * B, per = (rows + nth - 1) / nth;
  const int64_t r0 = std::min(rows, ith * per), r1 = std::min(rows, r0 + per);
  for (int64_t ri = r0; ri < r1; ++ri) {
    const int64_t oy = ri % dst->ne[2], b = ri / dst->ne[2], to = oy - e;
    auto* row = reinterpret_cast<float*>(static_cast<char*>(dst->data) + oy * dst->nb[2] + b * dst->nb[3]);
    if (to < 0 || to >= To) {
      std::fill(row, row + dst->ne[1] * C, 0.0f);
      continue;
    }
    Row r;
    for (int kh = 0; kh < 3; ++kh) {
      const int64_t ti = 2 * to - 1 + kh;
      r.in[kh] = ti >= 0 && ti < T ? reinterpret_cast<const float*>(static_cast<const char*>(x->data) +
                                                                    ti * row_stride + b * batch_stride)
                                   : nullptr;
    }
    r.f = F;
    r.fo = Fo;
    r.c = C;
    r.taps = static_cast<const float*>(dst->src[1]->data);
    r.bias = dst->src[2] ? static_cast<const float*>(dst->src[2]->data) : nullptr;
    r.out = row + e * C;
    r.relu = a->act == FrontActivation::Relu;
    run_row<Single>(r);
    if (a->act == FrontActivation::Gelu) gelu_in_place(Fo * C, r.out);
    if (e) {
      std::fill(row, row + e * C, 0.0f);
      std::fill(r.out + Fo * C, r.out + (Fo + e) * C, 0.0f);
    }
  }
}

int64_t half_up(int64_t n) { return (n + 1) / 2; }

void check_taps(const ggml_tensor* taps, const ggml_tensor* bias, int64_t C) {
  GGML_ASSERT(taps->type == GGML_TYPE_F32 && ggml_is_contiguous(taps) && taps->ne[0] == C && taps->ne[1] == 9 &&
              ggml_nelements(taps) == 9 * C);
  GGML_ASSERT(!bias || (bias->type == GGML_TYPE_F32 && ggml_is_contiguous(bias) && ggml_nelements(bias) == C));
}

// Every operation's arguments, by activation and border.
OpArgs* op_args(FrontActivation act, int border) {
  static OpArgs all[3][2] = {{{FrontActivation::None, 0}, {FrontActivation::None, 1}},
                             {{FrontActivation::Relu, 0}, {FrontActivation::Relu, 1}},
                             {{FrontActivation::Gelu, 0}, {FrontActivation::Gelu, 1}}};
  GGML_ASSERT(border == 0 || border == 1);
  return &all[static_cast<int>(act)][border];
}

ggml_tensor* make_op(ggml_context* ctx, ggml_tensor* x, ggml_tensor* taps, ggml_tensor* bias, FrontActivation act,
                     int border, bool single, int64_t C, int64_t f, int64_t t, int64_t b) {
  check_taps(taps, bias, C);
  ggml_tensor* args[] = {x, taps, bias};
  const int64_t e = 2 * border;
  return ggml_custom_4d(ctx, GGML_TYPE_F32, C, half_up(f) + e, half_up(t) + e, b, args, bias ? 3 : 2,
                        single ? &conv_op<true> : &conv_op<false>, GGML_N_TASKS_MAX, op_args(act, border));
}

}  // namespace

ggml_tensor* conv3x3_s2_single(ggml_context* ctx, ggml_tensor* x, ggml_tensor* taps, ggml_tensor* bias,
                               FrontActivation act, int border) {
  GGML_ASSERT(x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float) && x->ne[3] == 1);
  return make_op(ctx, x, taps, bias, act, border, true, taps->ne[0], x->ne[0], x->ne[1], x->ne[2]);
}

ggml_tensor* depthwise3x3_s2(ggml_context* ctx, ggml_tensor* x, ggml_tensor* taps, ggml_tensor* bias,
                             FrontActivation act) {
  GGML_ASSERT(x->type == GGML_TYPE_F32 && ggml_is_contiguous(x));
  return make_op(ctx, x, taps, bias, act, 0, false, x->ne[0], x->ne[1], x->ne[2], x->ne[3]);
}

std::vector<float> transpose_taps(const std::vector<float>& weight, int64_t channels) {
  std::vector<float> taps(weight.size());
  for (int64_t c = 0; c < channels; ++c)
    for (int64_t k = 0; k < 9; ++k) taps[static_cast<size_t>(k * channels + c)] = weight[static_cast<size_t>(c * 9 + k)];
  return taps;
}

}  // namespace vx_common
