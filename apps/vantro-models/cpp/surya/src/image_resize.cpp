#include "image_resize.h"

#include <stb/stb_image_resize.h>

namespace surya {

bool resize_rgb8_linear(const uint8_t* src, int sw, int sh, uint8_t* dst, int dw, int dh) {
  // STBIR_FILTER_DEFAULT picks Catmull-Rom or Mitchell per axis by scale.
  return stbir_resize_uint8_generic(src, sw, sh, 0, dst, dw, dh, 0, 3, STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP,
                                    STBIR_FILTER_DEFAULT, STBIR_COLORSPACE_LINEAR, nullptr) != 0;
}

}  // namespace surya
