// The 3 x 3, stride-2 convolutions of a conformer's subsampling front end
// as CPU operations on channel-last images (the channels of a position
// contiguous), run along the channels with vector registers in the form
// cpu_float_lanes picks. Channel-last, the pointwise convolutions between
// them are single matrix products over all positions.
//
// Shapes: an image of C channels is [C, F, T, B] (F the fast spatial axis);
// an output of stride 2 with one zero of padding on each side has
// ceil(F / 2) x ceil(T / 2) positions. Taps are [C, 9] F32, tap kw + 3 kh
// (kw along F, kh along T) of channel c at c + C (kw + 3 kh); a
// convolution weight stored as [3, 3, 1, C] becomes that by transpose_taps.
#pragma once

#include <vector>

#include <ggml.h>

namespace vx_common {

// What follows a convolution's sum in the same pass.
enum class FrontActivation { None, Relu, Gelu /* ggml's, as vx_common::gelu */ };

// The first convolution, from one input channel: x [F, T, B] F32 (F
// fastest), taps [C, 9], bias [C] or nullptr; y [C, ceil(F/2), ceil(T/2), B]
// = act(bias + taps * x). With border 1 the output is written inside a
// border of one zero position on both sides of both spatial axes
// ([C, ceil(F/2) + 2, ceil(T/2) + 2, B]), as the padding of a convolution
// after it.
ggml_tensor* conv3x3_s2_single(ggml_context* ctx, ggml_tensor* x, ggml_tensor* taps, ggml_tensor* bias,
                               FrontActivation act, int border = 0);

// Depthwise: x [C, F, T, B] F32 contiguous, taps [C, 9], bias [C] or
// nullptr; y [C, ceil(F/2), ceil(T/2), B], each channel with its own taps,
// plus the bias, then act.
ggml_tensor* depthwise3x3_s2(ggml_context* ctx, ggml_tensor* x, ggml_tensor* taps, ggml_tensor* bias,
                             FrontActivation act);

// The taps [C, 9] of a weight stored as [3, 3, 1, C] (9 values per channel,
// kw fastest).
std::vector<float> transpose_taps(const std::vector<float>& weight, int64_t channels);

}  // namespace vx_common
