// A GRU cell update as one ggml operation, for networks that step many
// independent GRUs at once (one per frequency bin, say).
//
// ggml's own sigmoid and tanh run libm per element, which dominates such
// networks; this operation fuses the whole gate arithmetic into one pass with
// vectorised exponentials (relative error about 1e-7).
#pragma once

#include <ggml.h>

namespace vx_common {

// gi = W_ih x and gh = W_hh h without their biases, both [N, 3H]: N
// independent rows along the first dimension, gate blocks reset, update, new
// along the second. h [N, H]; b_ih, b_hh [3H]. Returns h' [N, H]:
//   r = sigmoid(gi_r + b_ir + gh_r + b_hr), z = sigmoid(gi_z + b_iz + gh_z + b_hz),
//   n = tanh(gi_n + b_in + r * (gh_n + b_hn)), h' = n + z * (h - n).
ggml_tensor* gru_cell(ggml_context* ctx, ggml_tensor* gi, ggml_tensor* gh, ggml_tensor* h, ggml_tensor* b_ih,
                      ggml_tensor* b_hh);

// The update for one unit over n rows (the kernel of gru_cell; exposed for
// code that steps a GRU outside a graph).
void gru_cell_row(int n, const float* gi_r, const float* gi_z, const float* gi_n, const float* gh_r, const float* gh_z,
                  const float* gh_n, float b_r, float b_z, float b_in, float b_hn, const float* h, float* out);

// Vectorisable sigmoid and tanh of n values.
void sigmoid_n(int n, const float* x, float* y);
void tanh_n(int n, const float* x, float* y);

}  // namespace vx_common
