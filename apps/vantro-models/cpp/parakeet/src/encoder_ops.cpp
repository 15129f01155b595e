// Element-wise steps of the encoder: the conformer operations shared with
// Sortformer (vx_common/conformer_ops.hpp), CPU operations on the CPU
// backend and ggml's own elsewhere.
#include "encoder.h"
#include "vx_common/conformer_ops.hpp"

namespace parakeet {

ggml_tensor* build_layer_norm(ggml_context* ctx, const EncoderModel& m, ggml_tensor* x, ggml_tensor* w,
                              ggml_tensor* b, int64_t pad_to) {
  return vx_common::conformer_layer_norm(ctx, x, w, b, kLayerNormEps, m.cpu_ops, pad_to);
}

ggml_tensor* build_glu(ggml_context* ctx, const EncoderModel& m, ggml_tensor* y) {
  return vx_common::conformer_glu(ctx, y, m.cpu_ops);
}

ggml_tensor* build_bias_relu(ggml_context* ctx, const EncoderModel& m, ggml_tensor* x, ggml_tensor* b) {
  return vx_common::conformer_bias_relu(ctx, x, b, m.cpu_ops);
}

ggml_tensor* build_scale_shift(ggml_context* ctx, const EncoderModel& m, ggml_tensor* x, ggml_tensor* a,
                               ggml_tensor* b) {
  return vx_common::conformer_scale_shift(ctx, x, a, b, m.cpu_ops);
}

ggml_tensor* build_add_half(ggml_context* ctx, const EncoderModel& m, ggml_tensor* x, ggml_tensor* h) {
  return vx_common::conformer_add_half(ctx, x, h, m.cpu_ops);
}

}  // namespace parakeet
