// Inside the library: ggml's GELU (as vx_common::gelu gives it) over a row
// of floats in place, for operations that end in it.
#pragma once

#include <cstdint>

namespace vx_common {

void gelu_in_place(int64_t n, float* x);

}  // namespace vx_common
