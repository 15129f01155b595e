// Resizing of packed 8-bit RGB images for the recogniser's input.
#pragma once

#include <cstdint>

namespace surya {

// Resizes src (sw x sh) into dst (dw x dh), rows packed on both sides, with
// stb's default filters for 8-bit linear data: Catmull-Rom along an axis
// that grows, Mitchell along one that shrinks, edges clamped, values
// treated as linear (no sRGB conversion). False when the resizer fails.
bool resize_rgb8_linear(const uint8_t* src, int sw, int sh, uint8_t* dst, int dw, int dh);

}  // namespace surya
