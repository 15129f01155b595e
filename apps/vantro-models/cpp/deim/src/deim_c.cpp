// The detection entry point: argument checks, the metrics scope, resizing
// and normalising the caller's image into the network input, and the result
// record handed to the caller.
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <new>

#include "deim_internal.h"
#include "vx_common/c_boundary.hpp"

namespace deim {

// Resizes with bilinear weights, ignoring the aspect ratio, and writes 3 * s * s floats to out:
// the whole red plane, then green, then blue. The caller provides that space and passes sizes of
// at least 1.
void preprocess(const uint8_t* rgb, int32_t width, int32_t height, int32_t s, float* out) {
  const float mean[3] = {0.485f, 0.456f, 0.406f};
  const float stdev[3] = {0.229f, 0.224f, 0.225f};
  const float fs = static_cast<float>(s), fw = static_cast<float>(width), fh = static_cast<float>(height);
  const size_t plane = static_cast<size_t>(s) * static_cast<size_t>(s);
  auto q = [&](int32_t y, int32_t x, int ch) {
    return static_cast<float>(rgb[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3 +
                                  static_cast<size_t>(ch)]) /
           255.0f;
  };
  for (int32_t i = 0; i < s; ++i) {
    // Output row i samples at i * height / s, with no half-pixel shift. For height 480 and s 640,
    // row 639 lands on 479.25: y0 is 479, and y1 stays at 479 because row 480 does not exist.
    const float sy = fh * static_cast<float>(i) / fs;
    const int32_t y0 = static_cast<int32_t>(sy), y1 = y0 + 1 < height ? y0 + 1 : y0;
    const float fy = sy - static_cast<float>(y0);
    for (int32_t j = 0; j < s; ++j) {
      const float sx = fw * static_cast<float>(j) / fs;
      const int32_t x0 = static_cast<int32_t>(sx), x1 = x0 + 1 < width ? x0 + 1 : x0;
      const float fx = sx - static_cast<float>(x0);
      const float w00 = (1 - fy) * (1 - fx), w01 = (1 - fy) * fx, w10 = fy * (1 - fx), w11 = fy * fx;
      for (int ch = 0; ch < 3; ++ch) {
        // The four weights sum to 1. The order of the fused steps fixes the rounding, so
        // reordering them can change the last bits of the network input.
        float v = w01 * q(y0, x1, ch);
        v = std::fma(w00, q(y0, x0, ch), v);
        v = std::fma(w10, q(y1, x0, ch), v);
        v = std::fma(w11, q(y1, x1, ch), v);
        out[static_cast<size_t>(ch) * plane + static_cast<size_t>(i) * static_cast<size_t>(s) + static_cast<size_t>(j)] =
            (v - mean[ch]) / stdev[ch];
      }
    }
  }
}

}  // namespace deim

extern "C" {

DeimResult* deim_detect_rgb(DeimModel* model, const uint8_t* rgb, int32_t width, int32_t height, float threshold) {
  if (!model || !rgb || width < 1 || height < 1) return nullptr;
  vx_log::InferenceScope scope("deim", "detect_rgb");
  std::vector<DeimDetection> dets;
  // An exception must not cross the C interface. The handler empties the list, so a failed
  // detection gives a record with count 0, not NULL.
  vx_common::guard_c_call_void([&] {
    deim::DeimInput input;
    input.width = width;
    input.height = height;
    const int32_t s = model->hp.image_size;
    input.pixels.assign(3 * static_cast<size_t>(s) * static_cast<size_t>(s), 0.0f);
    deim::preprocess(rgb, width, height, s, input.pixels.data());
    dets = deim::deim_predict(*model, input, model->n_threads, threshold);
  }, [&](const char* what) {
    dets.clear();
    deim::logger()->error("detection failed: {}", what);
  });
  // The record and its array come from malloc because deim_result_free releases both with free.
  auto* r = static_cast<DeimResult*>(std::malloc(sizeof(DeimResult)));
  if (!r) return nullptr;
  r->items = nullptr;
  r->count = static_cast<int32_t>(dets.size());
  if (!dets.empty()) {
    r->items = static_cast<DeimDetection*>(std::malloc(dets.size() * sizeof(DeimDetection)));
    // Without its array the record would announce items it lacks, so it is released and the caller
    // gets NULL.
    if (!r->items) {
      std::free(r);
      return nullptr;
    }
    std::memcpy(r->items, dets.data(), dets.size() * sizeof(DeimDetection));
  }
  return r;
}

void deim_result_free(DeimResult* result) {
  if (!result) return;
  // The array goes first, since its pointer is read from the record; a NULL array is fine for
  // free.
  std::free(result->items);
  std::free(result);
}

}  // extern "C"
