// A dense layer applied to many independent rows at once, as one ggml
// operation: y[:, o] = b[o] + sum_i w(i, o) * x[:, i].
//
// Made for layers with few inputs and outputs (a handful to a few dozen)
// over hundreds of rows, where ggml's matrix product spends its time on
// per-row dot products of that tiny length: this kernel runs along the rows
// instead, several outputs at a time, with vectorised multiply-adds.
#pragma once

#include <ggml.h>

namespace vx_common {

// x [N, in] (rows contiguous along the first dimension), w [in, out] as a
// GGUF dense weight is stored, b [out] or nullptr. Returns y [N, out].
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b);

}  // namespace vx_common
