/*
 * Replaces short chains of elementwise ggml operations (layer norm with weight and bias, the gated
 * unit, a bias with its activation, scaled or biased sums) with single custom nodes on the CPU.
 * The conformer_* functions run while the graph is built: they test types, strides and shapes,
 * then attach a callback with its inputs in fixed src slots, or fall back to ggml's own nodes;
 * conformer_glu_time_major returns null instead. At compute time ggml calls the callback once per
 * thread, which takes its share of the work and runs the row loops through PKT_CALL. The callbacks
 * repeat none of the layout tests, so a callback and its builder must change together.
 */
#include "vx_common/conformer_ops.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "vx_common/cpu_lanes.hpp"

// ggml's own SiLU of a row (its CPU backend's vector arithmetic), so that a
// fused bias and SiLU gives the floats of ggml's SILU after its ADD.
extern "C" void ggml_vec_silu_f32(int n, float* y, const float* x);

namespace vx_common {

namespace {

// Rows [r0, r1) of n rows for thread ith of nth.
void thread_rows(int64_t n, int ith, int nth, int64_t& r0, int64_t& r1) {
  // The share is rounded up and both ends are clamped to n, so the ranges cover the rows once
  // without overlap and late threads may get fewer or none. For n = 10 and nth = 4, per is 3 and
  // the ranges are [0,3), [3,6), [6,9), [9,10); for n = 2, threads 2 and 3 get the empty range
  // [2,2).
  const int64_t per = (n + nth - 1) / nth;
  r0 = std::min(n, per * ith);
  r1 = std::min(n, r0 + per);
}

float* row_of(const ggml_tensor* t, int64_t r) {
  // Rows of a tensor whose rows are contiguous: r counts ne1, then ne2, then ne3.
  const int64_t i1 = r % t->ne[1], i2 = (r / t->ne[1]) % t->ne[2], i3 = r / (t->ne[1] * t->ne[2]);
  // The address goes through the byte strides nb, so gaps between rows, as in a view, are fine;
  // only the floats inside a row must be adjacent.
  return reinterpret_cast<float*>(static_cast<char*>(t->data) + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
}

int64_t n_rows(const ggml_tensor* t) { return t->ne[1] * t->ne[2] * t->ne[3]; }

// Row (i1, i2, i3) of t.
const float* row_at(const ggml_tensor* t, int64_t i1, int64_t i2, int64_t i3) {
  return reinterpret_cast<const float*>(static_cast<const char*>(t->data) + i1 * t->nb[1] + i2 * t->nb[2] +
                                        i3 * t->nb[3]);
}

// The loops, once for AVX2 and once for the baseline instruction set; no
// fused multiply-adds, so each value rounds as ggml's separate operations
// round it.
#define PKT_LOOPS(SUFFIX, TARGET)                                                             \
  TARGET void glu_row##SUFFIX(int64_t n, float* out, const float* a, const float* g) {        \
    for (int64_t i = 0; i < n; ++i) out[i] = a[i] * (1.f / (1.f + expf(-g[i])));             \
  }                                                                                           \
  TARGET void glu_bias_row##SUFFIX(int64_t n, float* out, const float* a, const float* g,     \
                                   const float* ba, const float* bg) {                        \
    for (int64_t i = 0; i < n; ++i) {                                                         \
      const float av = a[i] + ba[i], gv = g[i] + bg[i];                                       \
      out[i] = av * (1.f / (1.f + expf(-gv)));                                                \
    }                                                                                         \
  }                                                                                           \
  TARGET void add_row##SUFFIX(int64_t n, float* out, const float* x, const float* b) {        \
    for (int64_t i = 0; i < n; ++i) out[i] = x[i] + b[i];                                     \
  }                                                                                           \
  TARGET void mul_row##SUFFIX(int64_t n, float* out, const float* x, const float* m) {        \
    for (int64_t i = 0; i < n; ++i) out[i] = x[i] * m[i];                                     \
  }                                                                                           \
  TARGET void add_bias_row##SUFFIX(int64_t n, float* out, const float* r, const float* y,     \
                                   const float* b) {                                          \
    for (int64_t i = 0; i < n; ++i) {                                                         \
      const float biased = y[i] + b[i];                                                       \
      out[i] = r[i] + biased;                                                                 \
    }                                                                                         \
  }                                                                                           \
  TARGET void bias_relu_row##SUFFIX(int64_t n, float* out, const float* x, const float* b) {  \
    for (int64_t i = 0; i < n; ++i) {                                                         \
      const float v = x[i] + b[i];                                                            \
      out[i] = v > 0.f ? v : 0.f;                                                             \
    }                                                                                         \
  }                                                                                           \
  TARGET void scale_shift_row##SUFFIX(int64_t n, float* out, const float* x, const float* a,  \
                                      const float* b) {                                       \
    for (int64_t i = 0; i < n; ++i) {                                                         \
      const float scaled = x[i] * a[i];                                                       \
      out[i] = scaled + b[i];                                                                 \
    }                                                                                         \
  }                                                                                           \
  TARGET void add_half_row##SUFFIX(int64_t n, float* out, const float* x, const float* h) {  \
    for (int64_t i = 0; i < n; ++i) {                                                         \
      const float half = h[i] * 0.5f;                                                         \
      out[i] = x[i] + half;                                                                   \
    }                                                                                         \
  }

#if defined(__x86_64__)
// The target attribute permits AVX2 in these functions alone, so the rest still runs on a baseline
// x86-64 processor. It does not switch on FMA, which keeps the multiply and the add as two
// roundings.
PKT_LOOPS(_avx2, __attribute__((target("avx2"))))
#endif
PKT_LOOPS(_base, )
#undef PKT_LOOPS

// Layer norm of one row, then * w + b. The mean is a sum in double, the
// variance the sum of squared deviations of blocks of eight (each block
// summed in floats, as ggml's AVX2 build sums them) in double.
float norm_center_base(int64_t n, float* out, const float* x, float mean) {
  // Writes the centred values x - mean to out and returns the variance, dividing by n and not n -
  // 1. Each square is rounded to float before it joins the double sum.
  double var = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    float v = x[i] - mean;
    out[i] = v;
    v *= v;
    var += static_cast<double>(v);
  }
  return static_cast<float>(var / static_cast<double>(n));
}

#if defined(__x86_64__)
// Same contract as norm_center_base, but a block of eight squares is added up in float first, so
// the last bits of the variance can differ between the two.
__attribute__((target("avx2"))) float norm_center_avx2(int64_t n, float* out, const float* x, float mean) {
  double var = 0.0;
  int64_t i = 0;
  // Unaligned loads and stores are used because rows may start at any float. For n = 20 the vector
  // loop handles 0 to 15 and the scalar loop below handles 16 to 19.
  for (; i + 7 < n; i += 8) {
    __m256 v = _mm256_sub_ps(_mm256_loadu_ps(x + i), _mm256_set1_ps(mean));
    _mm256_storeu_ps(out + i, v);
    v = _mm256_mul_ps(v, v);
    // Folds eight squares into one: upper half onto lower half leaves four sums, then two, then
    // one in the lowest lane. The order of these additions fixes the rounding, so another way of
    // summing could change the result.
    __m128 h = _mm_add_ps(_mm256_extractf128_ps(v, 1), _mm256_castps256_ps128(v));
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    h = _mm_add_ss(h, _mm_movehdup_ps(h));
    var += static_cast<double>(_mm_cvtss_f32(h));
  }
  for (; i < n; ++i) {
    float v = x[i] - mean;
    out[i] = v;
    v *= v;
    var += static_cast<double>(v);
  }
  return static_cast<float>(var / static_cast<double>(n));
}
#endif

// Runs three passes: the sum in double, the centring into out by norm_center, then the scaling of
// out in place. The sum is narrowed to float before the division by n, and eps is added under the
// root, so a constant row gives zeros rather than a division by zero when eps is positive. A null
// w means plain normalisation, and b is then not read; a non-null w needs a non-null b.
#define PKT_NORM(SUFFIX, TARGET)                                                                        \
  TARGET void norm_row##SUFFIX(int64_t n, float* out, const float* x, const float* w, const float* b,  \
                               float eps) {                                                             \
    double sum = 0.0;                                                                                   \
    for (int64_t i = 0; i < n; ++i) sum += static_cast<double>(x[i]);                                   \
    const float mean = static_cast<float>(sum) / static_cast<float>(n);                                 \
    const float variance = norm_center##SUFFIX(n, out, x, mean);                                        \
    const float scale = 1.0f / sqrtf(variance + eps);                                                   \
    if (!w) {                                                                                           \
      for (int64_t i = 0; i < n; ++i) out[i] *= scale;                                                  \
      return;                                                                                           \
    }                                                                                                   \
    for (int64_t i = 0; i < n; ++i) {                                                                   \
      const float scaled = out[i] * scale;                                                              \
      const float weighted = scaled * w[i];                                                             \
      out[i] = weighted + b[i];                                                                         \
    }                                                                                                   \
  }

#if defined(__x86_64__)
PKT_NORM(_avx2, __attribute__((target("avx2"))))
#endif
PKT_NORM(_base, )
#undef PKT_NORM

bool use_avx2() { return cpu_float_lanes() >= 8; }

#if defined(__x86_64__)
// Chooses the variant at run time by pasting the suffix onto the name, so each row function called
// this way needs both an _avx2 and a _base form with the same parameters.
#define PKT_CALL(name, ...) (use_avx2() ? name##_avx2(__VA_ARGS__) : name##_base(__VA_ARGS__))
#else
// The _avx2 functions are not defined on other architectures, so the name must not appear here.
#define PKT_CALL(name, ...) name##_base(__VA_ARGS__)
#endif

// The gated unit of one row in [2d] (its bias b [2d] added first when given).
void glu_of_row(int64_t d, float* out, const float* in, const float* b) {
  // The first d floats are the values and the last d their gates: out[i] = in[i] * sigmoid(in[d +
  // i]). The bias is split the same way. With d = 2 and in = {1, 2, 0, 0} and no bias, both gates
  // are 0.5 and out is {0.5, 1}.
  if (b)
    PKT_CALL(glu_bias_row, d, out, in, in + d, b, b + d);
  else
    PKT_CALL(glu_row, d, out, in, in + d);
}

void glu_op(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* y = dst->src[0];
  // The slot stays null when conformer_glu passed a single argument, which selects the loop
  // without bias.
  const float* b = dst->src[1] ? static_cast<const float*>(dst->src[1]->data) : nullptr;
  const int64_t d = dst->ne[0];
  int64_t r0, r1;
  thread_rows(n_rows(dst), ith, nth, r0, r1);
  // dst and y agree in all dimensions but the first, so the same r names the matching row in both.
  for (int64_t r = r0; r < r1; ++r) glu_of_row(d, row_of(dst, r), row_of(y, r), b);
}

// Steps per task of the time-major gated unit.
constexpr int64_t kGluSteps = 16;
// Scratch for one block of steps, one per thread so that workers never share it. It keeps its
// capacity between calls, which spares an allocation for each node.
thread_local std::vector<float> t_glu_rows;

// Gates, masks and transposes in one pass: y is [2d, T, B] and dst is [left + T + right, d, B]. A
// task is one block of up to kGluSteps steps of one sequence; it is computed row by row into the
// scratch buffer and then written out channel by channel, so the transpose works on a small block.
void glu_time_major_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const ggml_tensor* y = dst->src[0];
  const float* b = dst->src[1] ? static_cast<const float*>(dst->src[1]->data) : nullptr;
  const ggml_tensor* mask = dst->src[2];
  // userdata holds the number left itself, not a pointer to it; right follows from the width of
  // dst.
  const int64_t d = dst->ne[1], T = y->ne[1], B = y->ne[2], left = reinterpret_cast<intptr_t>(userdata);
  const int64_t right = dst->ne[0] - left - T, blocks = (T + kGluSteps - 1) / kGluSteps, tasks = B * blocks;
  // Tasks are numbered sequence by sequence. With T = 40 and B = 2 there are 3 blocks each and 6
  // tasks; four threads get 2, 2, 2 and 0, and thread 1 takes the last block of sequence 0 and the
  // first of sequence 1.
  const int64_t per = (tasks + nth - 1) / nth, k0 = std::min(tasks, ith * per), k1 = std::min(tasks, k0 + per);
  t_glu_rows.resize(static_cast<size_t>(kGluSteps * d));
  float* buf = t_glu_rows.data();
  auto channel = [&](int64_t c, int64_t s) {
    return reinterpret_cast<float*>(static_cast<char*>(dst->data) + c * dst->nb[1] + s * dst->nb[2]);
  };
  for (int64_t k = k0; k < k1; ++k) {
    // For T = 40 the third block covers steps 32 to 39, cut short by the min.
    const int64_t s = k / blocks, t0 = (k % blocks) * kGluSteps, t1 = std::min(T, t0 + kGluSteps);
    for (int64_t t = t0; t < t1; ++t) {
      float* out = buf + (t - t0) * d;
      glu_of_row(d, out, row_at(y, t, s, 0), b);
      // The mask is indexed by step only, so all sequences of the batch share it.
      PKT_CALL(mul_row, d, out, out, row_at(mask, t, 0, 0));
    }
    for (int64_t c = 0; c < d; ++c) {
      float* o = channel(c, s);
      // Only the first block of a sequence clears the left margin and only the last clears the
      // right one. Blocks of one sequence may run on different threads, but they write separate
      // columns, so no locking is needed.
      if (t0 == 0) std::fill(o, o + left, 0.0f);
      for (int64_t t = t0; t < t1; ++t) o[left + t] = buf[(t - t0) * d + c];
      if (t1 == T) std::fill(o + left + T, o + left + T + right, 0.0f);
    }
  }
}

void bias_silu_op(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* x = dst->src[0];
  const float* b = static_cast<const float*>(dst->src[1]->data);
  // Narrowed to int because ggml_vec_silu_f32 takes its length as an int.
  const int n = static_cast<int>(dst->ne[0]);
  int64_t r0, r1;
  thread_rows(n_rows(dst), ith, nth, r0, r1);
  for (int64_t r = r0; r < r1; ++r) {
    float* out = row_of(dst, r);
    PKT_CALL(add_row, n, out, row_of(x, r), b);
    // Works in place on the biased row, so no second buffer is needed.
    ggml_vec_silu_f32(n, out, out);
  }
}

void add_bias_op(ggml_tensor* dst, int ith, int nth, void*) {
  const float* b = static_cast<const float*>(dst->src[2]->data);
  int64_t r0, r1;
  thread_rows(n_rows(dst), ith, nth, r0, r1);
  // Computes r + (y + b), the grouping of the fallback in conformer_add_bias. Float addition is
  // not associative: for r = 1e8, y = -1e8, b = 1 this gives 0, while (r + y) + b gives 1.
  for (int64_t r = r0; r < r1; ++r)
    PKT_CALL(add_bias_row, dst->ne[0], row_of(dst, r), row_of(dst->src[0], r), row_of(dst->src[1], r), b);
}

void bias_relu_op(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* x = dst->src[0];
  const float* b = static_cast<const float*>(dst->src[1]->data);
  int64_t r0, r1;
  thread_rows(n_rows(dst), ith, nth, r0, r1);
  // The loop keeps v only where v > 0 holds, so a NaN becomes 0.
  for (int64_t r = r0; r < r1; ++r) PKT_CALL(bias_relu_row, dst->ne[0], row_of(dst, r), row_of(x, r), b);
}

void scale_shift_op(ggml_tensor* dst, int ith, int nth, void*) {
  const float* a = static_cast<const float*>(dst->src[1]->data);
  const float* b = static_cast<const float*>(dst->src[2]->data);
  int64_t r0, r1;
  thread_rows(n_rows(dst), ith, nth, r0, r1);
  for (int64_t r = r0; r < r1; ++r) PKT_CALL(scale_shift_row, dst->ne[0], row_of(dst, r), row_of(dst->src[0], r), a, b);
}

void add_half_op(ggml_tensor* dst, int ith, int nth, void*) {
  int64_t r0, r1;
  thread_rows(n_rows(dst), ith, nth, r0, r1);
  for (int64_t r = r0; r < r1; ++r)
    PKT_CALL(add_half_row, dst->ne[0], row_of(dst, r), row_of(dst->src[0], r), row_of(dst->src[1], r));
}

void norm_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
  // Read when the graph is computed, long after conformer_layer_norm returned, hence the lasting
  // storage of kept_epsilon.
  const float eps = *static_cast<const float*>(userdata);
  const float* w = dst->src[1] ? static_cast<const float*>(dst->src[1]->data) : nullptr;
  const float* b = dst->src[2] ? static_cast<const float*>(dst->src[2]->data) : nullptr;
  int64_t r0, r1;
  thread_rows(n_rows(dst), ith, nth, r0, r1);
  const ggml_tensor* x = dst->src[0];
  for (int64_t r = r0; r < r1; ++r) {
    // dst may have more frames than x: those rows are zeros.
    const int64_t i1 = r % dst->ne[1], i2 = (r / dst->ne[1]) % dst->ne[2], i3 = r / (dst->ne[1] * dst->ne[2]);
    float* out = row_of(dst, r);
    // r counts the frames of dst, so x is addressed by its separate indices and not by row_of(x,
    // r). With 10 frames in x and 12 in dst, r = 12 is frame 0 of the second slice, but row_of(x,
    // 12) would yield frame 2 of it; frames 10 and 11 are zero-filled.
    if (i1 >= x->ne[1])
      std::fill(out, out + dst->ne[0], 0.0f);
    else
      PKT_CALL(norm_row, dst->ne[0], out, row_at(x, i1, i2, i3), w, b, eps);
  }
}

#undef PKT_CALL

// A place that holds eps for as long as the process runs (the operations'
// userdata).
const float* kept_epsilon(float eps) {
  // Graphs may be built on several threads at once, so the search and the insertion happen under
  // one lock.
  static std::mutex mu;
  // A deque leaves existing elements in place when it grows at the end; a vector could move them
  // and break pointers already stored in nodes.
  static std::deque<float> kept;
  std::lock_guard<std::mutex> lock(mu);
  // Equal values share one entry, so repeated graph building does not make the list grow.
  for (const float& e : kept)
    if (e == eps) return &e;
  return &kept.emplace_back(eps);
}

// Tests only the type and the step between elements, not the step between rows, because the row
// callbacks follow nb for the latter.
bool rows_contiguous(const ggml_tensor* t) { return t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float); }

// An F32 vector of n values, contiguous.
bool f32_vector(const ggml_tensor* v, int64_t n) {
  // The shape is not tested beyond the element count, so [1, n] passes as well as [n]. Contiguity
  // matters because the callbacks index the data as a flat array.
  return v->type == GGML_TYPE_F32 && ggml_is_contiguous(v) && ggml_nelements(v) == n;
}

}  // namespace

// Normalises along ne[0] and, where pad_to exceeds the frame count, appends zero frames. A smaller
// pad_to has no effect; nothing is cut off.
ggml_tensor* conformer_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps,
                                  bool cpu, int64_t pad_to) {
  // Weight and bias come together or not at all, as norm_row reads b whenever w is set.
  GGML_ASSERT((w == nullptr) == (b == nullptr));
  const int64_t frames = std::max(pad_to, x->ne[1]);
  if (cpu && rows_contiguous(x) && (!w || (f32_vector(w, x->ne[0]) && w->ne[0] == x->ne[0] &&
                                           f32_vector(b, x->ne[0]) && b->ne[0] == x->ne[0]))) {
    ggml_tensor* args[] = {x, w, b};
    // With an argument count of 1, the src slots for w and b stay null, which norm_op takes as
    // plain normalisation. The const_cast only fits the void* parameter; norm_op does not write
    // through it.
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], frames, x->ne[2], x->ne[3], args, w ? 3 : 1, &norm_op,
                          GGML_N_TASKS_MAX, const_cast<float*>(kept_epsilon(eps)));
  }
  ggml_tensor* y = ggml_norm(ctx, x, eps);
  if (w) y = ggml_add(ctx, ggml_mul(ctx, y, w), b);
  // Padding comes after the bias, so the added frames are zeros and not copies of b, the same as
  // in norm_op.
  return frames > x->ne[1] ? ggml_pad(ctx, y, 0, static_cast<int>(frames - x->ne[1]), 0, 0) : y;
}

ggml_tensor* conformer_glu(ggml_context* ctx, ggml_tensor* y, bool cpu, ggml_tensor* b) {
  // The halves are equal only for an even ne[0], which the caller must supply.
  const int64_t d = y->ne[0] / 2;
  if (cpu && rows_contiguous(y) && (!b || f32_vector(b, y->ne[0]))) {
    ggml_tensor* args[] = {y, b};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, d, y->ne[1], y->ne[2], y->ne[3], args, b ? 2 : 1, &glu_op,
                          GGML_N_TASKS_MAX, nullptr);
  }
  if (b) y = ggml_add(ctx, y, b);
  ggml_tensor* a = ggml_view_3d(ctx, y, d, y->ne[1], y->ne[2], y->nb[1], y->nb[2], 0);
  // The gate half starts d floats into each row, given to the view as a byte offset, and ggml_cont
  // packs it before the sigmoid.
  ggml_tensor* g = ggml_cont(ctx, ggml_view_3d(ctx, y, d, y->ne[1], y->ne[2], y->nb[1], y->nb[2], d * sizeof(float)));
  return ggml_mul(ctx, a, ggml_sigmoid(ctx, g));
}

// Has no cpu switch and no fallback: ggml runs custom nodes on its CPU backend only, so the caller
// must ask for this just there, and must build the steps another way when null comes back.
ggml_tensor* conformer_glu_time_major(ggml_context* ctx, ggml_tensor* y, ggml_tensor* b, ggml_tensor* mask,
                                      int64_t left, int64_t right) {
  const int64_t d = y->ne[0] / 2;
  // The callback handles a batch in ne[2] only, hence ne[3] must be 1. The mask needs d values per
  // step and at least as many steps as y; further ones are ignored.
  if (!rows_contiguous(y) || y->ne[3] != 1 || (b && !f32_vector(b, y->ne[0])) || !rows_contiguous(mask) ||
      mask->ne[0] != d || mask->ne[1] < y->ne[1] || left < 0 || right < 0)
    return nullptr;
  // The count is always 3, even with a null b, because the callback expects the mask in slot 2.
  ggml_tensor* args[] = {y, b, mask};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, left + y->ne[1] + right, d, y->ne[2], 1, args, 3, &glu_time_major_op,
                        GGML_N_TASKS_MAX, reinterpret_cast<void*>(static_cast<intptr_t>(left)));
}

// The fused node needs no intermediate tensor for the biased values, which the fallback's ggml_add
// creates.
ggml_tensor* conformer_bias_relu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* b, bool cpu) {
  if (cpu && rows_contiguous(x) && f32_vector(b, x->ne[0])) {
    ggml_tensor* args[] = {x, b};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 2, &bias_relu_op,
                          GGML_N_TASKS_MAX, nullptr);
  }
  return ggml_relu(ctx, ggml_add(ctx, x, b));
}

ggml_tensor* conformer_bias_silu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* b, bool cpu) {
  if (cpu && rows_contiguous(x) && f32_vector(b, x->ne[0])) {
    ggml_tensor* args[] = {x, b};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 2, &bias_silu_op,
                          GGML_N_TASKS_MAX, nullptr);
  }
  return ggml_silu(ctx, ggml_add(ctx, x, b));
}

ggml_tensor* conformer_add_bias(ggml_context* ctx, ggml_tensor* r, ggml_tensor* y, ggml_tensor* b, bool cpu) {
  // The callback does no broadcasting between r and y, so their shapes must match exactly; other
  // cases go to ggml_add.
  if (cpu && rows_contiguous(r) && rows_contiguous(y) && ggml_are_same_shape(r, y) && f32_vector(b, r->ne[0])) {
    ggml_tensor* args[] = {r, y, b};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, r->ne[0], r->ne[1], r->ne[2], r->ne[3], args, 3, &add_bias_op,
                          GGML_N_TASKS_MAX, nullptr);
  }
  return ggml_add(ctx, r, ggml_add(ctx, y, b));
}

// Computes x * a + b with one a and one b for each position along ne[0], applied alike to all
// rows.
ggml_tensor* conformer_scale_shift(ggml_context* ctx, ggml_tensor* x, ggml_tensor* a, ggml_tensor* b, bool cpu) {
  if (cpu && rows_contiguous(x) && f32_vector(a, x->ne[0]) && f32_vector(b, x->ne[0])) {
    ggml_tensor* args[] = {x, a, b};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 3, &scale_shift_op,
                          GGML_N_TASKS_MAX, nullptr);
  }
  return ggml_add(ctx, ggml_mul(ctx, x, a), b);
}

ggml_tensor* conformer_add_half(ggml_context* ctx, ggml_tensor* x, ggml_tensor* h, bool cpu) {
  // Equal shapes are required because add_half_op walks both inputs with the same row number.
  if (cpu && rows_contiguous(x) && rows_contiguous(h) && ggml_are_same_shape(x, h)) {
    ggml_tensor* args[] = {x, h};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 2, &add_half_op,
                          GGML_N_TASKS_MAX, nullptr);
  }
  // Halves h before the sum, the order add_half_row keeps as well.
  return ggml_add(ctx, x, ggml_scale(ctx, h, 0.5f));
}

}  // namespace vx_common
