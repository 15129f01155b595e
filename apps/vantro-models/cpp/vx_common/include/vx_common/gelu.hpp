// ggml's GELU (its tanh form, looked up by the input's half-precision value
// in (-10, 10), 0 at or below -10 and the input at or above 10) as a CPU
// operation that looks the values up with vector registers (the form
// cpu_float_lanes picks): the same floats as ggml_gelu, which takes them one
// at a time.
#pragma once

#include <ggml.h>

namespace vx_common {

// y = gelu(x), x F32 with contiguous rows; y contiguous, x's shape.
ggml_tensor* gelu(ggml_context* ctx, ggml_tensor* x);

// The same written inside a border of one zero on both sides of the second
// and third dimensions: y [ne0, ne1 + 2, ne2 + 2, ne3] (gelu then ggml_pad_ext
// by one on those dimensions).
ggml_tensor* gelu_bordered(ggml_context* ctx, ggml_tensor* x);

}  // namespace vx_common
