/*
 * Computes an LSTM step either as one custom CPU operation or as a chain of ordinary ggml
 * operations. lstm_cell chooses between them and returns the new hidden and cell state in both
 * cases. In the custom form lstm_cell_op splits the units among the threads, sums the gate inputs
 * and lets lstm_cell_row do the arithmetic.
 */
#include "vx_common/lstm_cell.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vx_common {

namespace {

// ggml's sigmoid and tanh of one value.
inline float sigmoid(float x) { return 1.f / (1.f + expf(-x)); }

bool f32_vector(const ggml_tensor* v, int64_t n) {
  return v->type == GGML_TYPE_F32 && ggml_is_contiguous(v) && ggml_nelements(v) == n;
}

// src: gx, gh, b, c; dst [H, 2]: h' then c'. Thread ith takes a contiguous
// share of the units.
void lstm_cell_op(ggml_tensor* dst, int ith, int nth, void*) {
  const int64_t H = dst->ne[0];
  // Rounded up: 10 units on 4 threads give shares of 3, 3, 3 and 1. With 5 units the shares are 2,
  // 2, 1 and 0, and the last thread returns early.
  const int64_t per = (H + nth - 1) / nth;
  const int64_t u0 = std::min(H, per * ith), u1 = std::min(H, u0 + per);
  if (u0 >= u1) return;
  const auto* gx = static_cast<const float*>(dst->src[0]->data);
  const auto* gh = static_cast<const float*>(dst->src[1]->data);
  const auto* b = static_cast<const float*>(dst->src[2]->data);
  const auto* c_in = static_cast<const float*>(dst->src[3]->data);
  auto* h_out = static_cast<float*>(dst->data);
  float* c_out = h_out + H;
  const int64_t n = u1 - u0;
  // Scratch per thread, kept between calls, so it allocates only when a larger share comes.
  thread_local std::vector<float> g;
  g.resize(static_cast<size_t>(4 * n));
  for (int64_t k = 0; k < 4; ++k)
    for (int64_t j = 0; j < n; ++j) {
      // Packs this thread's slice of each gate side by side. With H = 10, u0 = 3 and n = 3, gate 2
      // of unit 4 is read at 24 and stored at 7.
      const int64_t at = k * H + u0 + j;
      g[static_cast<size_t>(k * n + j)] = gx[at] + (gh[at] + b[at]);
    }
  // lstm_cell_row updates the cell state in place, so it works on a copy and the input c stays
  // unchanged.
  std::memcpy(c_out + u0, c_in + u0, static_cast<size_t>(n) * sizeof(float));
  lstm_cell_row(static_cast<int>(n), g.data(), g.data() + n, g.data() + 2 * n, g.data() + 3 * n, c_out + u0,
                h_out + u0);
}

}  // namespace

// Gate inputs come before their activation, in the order input, forget, candidate, output. c holds
// the old state on entry and the new one on return.
void lstm_cell_row(int n, const float* gi, const float* gf, const float* gg, const float* go, float* c, float* h) {
  for (int j = 0; j < n; ++j) {
    const float kept = sigmoid(gf[j]) * c[j];
    const float added = sigmoid(gi[j]) * tanhf(gg[j]);
    c[j] = kept + added;
    // Uses the cell state just updated. With all four inputs 0 and c = 1, c becomes 0.5 and h
    // about 0.231.
    h[j] = sigmoid(go[j]) * tanhf(c[j]);
  }
}

LstmStep lstm_cell(ggml_context* ctx, ggml_tensor* gx, ggml_tensor* gh, ggml_tensor* b, ggml_tensor* c, bool cpu) {
  const int64_t H = ggml_nelements(c);
  // The custom operation reads tensor data through plain float pointers, so it needs the CPU and
  // packed F32 inputs of the exact sizes; anything else takes the ggml path below.
  if (cpu && f32_vector(gx, 4 * H) && f32_vector(gh, 4 * H) && f32_vector(b, 4 * H) && f32_vector(c, H)) {
    ggml_tensor* args[] = {gx, gh, b, c};
    ggml_tensor* out = ggml_custom_4d(ctx, GGML_TYPE_F32, H, 2, 1, 1, args, 4, &lstm_cell_op, GGML_N_TASKS_MAX,
                                      nullptr);
    // Both results are views into one [H, 2] tensor: h' at the start, c' one row further.
    return {ggml_view_1d(ctx, out, H, 0), ggml_view_1d(ctx, out, H, out->nb[1])};
  }
  ggml_tensor* g = ggml_add(ctx, gx, ggml_add(ctx, gh, b));
  // The offset is in bytes: for H = 128, gate 2 starts at 1024.
  auto gate = [&](int k) { return ggml_view_1d(ctx, g, H, static_cast<size_t>(k * H) * sizeof(float)); };
  ggml_tensor* i = ggml_sigmoid(ctx, gate(0));
  ggml_tensor* f = ggml_sigmoid(ctx, gate(1));
  ggml_tensor* gg = ggml_tanh(ctx, gate(2));
  ggml_tensor* o = ggml_sigmoid(ctx, gate(3));
  ggml_tensor* c_new = ggml_add(ctx, ggml_mul(ctx, f, c), ggml_mul(ctx, i, gg));
  return {ggml_mul(ctx, o, ggml_tanh(ctx, c_new)), c_new};
}

}  // namespace vx_common
