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

// Convolution along the rows with an odd kernel of k taps, stride 1 and
// zero padding that keeps the length ("same"): y[f, o] = b[o] +
// sum_{c, j} w(j + k c, o) * x[f + j - (k - 1) / 2, c]. x [N, Cin],
// w [k Cin, Cout], b [Cout] or nullptr; returns y [N, Cout].
ggml_tensor* conv_same(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int k);

// The same followed by PReLU(v) = v >= 0 ? v : slope * v (slope 0: ReLU).
ggml_tensor* linear_prelu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float slope);
ggml_tensor* conv_same_prelu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int k, float slope);

#if defined(__x86_64__)
// Whether this CPU runs the library's AVX2+FMA kernels (asked once).
bool cpu_has_avx2_fma();
// Whether it also runs their 16-lane (AVX-512F) forms (asked once).
bool cpu_has_avx512();
#endif

}  // namespace vx_common
