// Element-wise steps of the conformers (Sortformer's and Parakeet's
// FastConformer) as CPU operations split over the backend's threads, where
// ggml runs them on one thread or in more passes than needed: layer norm,
// the gated linear unit, bias and ReLU or SiLU, the folded batch norm, the
// half-step residual and a residual sum with a product's bias. Each computes what the ggml operations it replaces
// compute, in the same order (no fused multiply-adds): the same floats.
// With `cpu` false, or operands the operations do not take (other than F32
// rows), they are ggml's own operations.
#pragma once

#include <cstdint>

#include <ggml.h>

namespace vx_common {

// ggml_norm(x, eps) * w + b (w and b F32 [ne0], or both nullptr: the norm
// alone). With pad_to above x's rows (ne1), the rows after them are zeros
// up to pad_to.
ggml_tensor* conformer_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps,
                                  bool cpu, int64_t pad_to = 0);
// y [2d, ...] -> y[:d] * sigmoid(y[d:]) [d, ...], with b [2d] (a product's
// bias) added to each row of y first when given.
ggml_tensor* conformer_glu(ggml_context* ctx, ggml_tensor* y, bool cpu, ggml_tensor* b = nullptr);
// The gated linear unit of y [2d, T, B] (its bias b [2d] added first when
// given) times mask [d, T], written time-major between zero margins:
// [left + T + right, d, B], channel c of sequence b one row over time, the
// unit's value for step t at left + t, as a depthwise convolution over time
// reads it. A CPU operation: nullptr when the operands are not F32 rows.
ggml_tensor* conformer_glu_time_major(ggml_context* ctx, ggml_tensor* y, ggml_tensor* b, ggml_tensor* mask,
                                      int64_t left, int64_t right);
// ReLU(x + b), b [ne0] added to each row.
ggml_tensor* conformer_bias_relu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* b, bool cpu);
// SiLU(x + b), b [ne0] added to each row (ggml's SiLU arithmetic).
ggml_tensor* conformer_bias_silu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* b, bool cpu);
// r + (y + b), b [ne0] added to each row of y: a product's bias and the
// residual sum after it in one pass.
ggml_tensor* conformer_add_bias(ggml_context* ctx, ggml_tensor* r, ggml_tensor* y, ggml_tensor* b, bool cpu);
// x * a + b, a and b [ne0] applied to each row.
ggml_tensor* conformer_scale_shift(ggml_context* ctx, ggml_tensor* x, ggml_tensor* a, ggml_tensor* b, bool cpu);
// x + 0.5 * h (the feed-forward modules' half step).
ggml_tensor* conformer_add_half(ggml_context* ctx, ggml_tensor* x, ggml_tensor* h, bool cpu);

}  // namespace vx_common
