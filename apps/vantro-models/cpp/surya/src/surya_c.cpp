// The flat C interface: handle creation, RGB preparation (scale into the
// model's pixel budget, align, resize, normalise) and result records.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "image_resize.h"
#include "surya_internal.h"
#include "vx_common/c_boundary.hpp"

namespace surya {

// Brings the area between 28224 and 524288 pixels, roughly keeping the proportions, then rounds
// each side up to a multiple of align. For 2000x1000 and align 28 the scale is 0.512, giving about
// 1024x512 and then 1036x532. That rounding may take the final area slightly over the upper limit.
void target_size(int width, int height, int align, int* out_w, int* out_h) {
  // 64-bit area: a 32-bit product would wrap for images past 4 G pixels.
  const uint64_t n = uint64_t(width) * uint64_t(height);
  float w = static_cast<float>(width), h = static_cast<float>(height);
  if (n > 524288) {
    const float s = std::sqrt(524288.0f / static_cast<float>(n));
    w = std::floor(s * static_cast<float>(width));
    h = std::floor(s * static_cast<float>(height));
  } else if (n <= 28223) {
    // Rounds up so that the enlarged area does not fall short of the minimum: 100x50 scales by
    // about 2.376 to 238x119, which align 28 turns into 252x140.
    const float s = std::sqrt(28224.0f / static_cast<float>(n));
    w = std::ceil(s * static_cast<float>(width));
    h = std::ceil(s * static_cast<float>(height));
  }
  // A very thin image can have a side floored to 0 above; the lower bound of align still leaves it
  // one full cell.
  const int64_t wi = static_cast<int64_t>(w), hi = static_cast<int64_t>(h);
  *out_w = static_cast<int>(std::max<int64_t>((wi + align - 1) / align * align, align));
  *out_h = static_cast<int>(std::max<int64_t>((hi + align - 1) / align * align, align));
}

namespace {

// The host's copy of a text; NULL when memory runs out.
SuryaResult* make_result(const std::string& text) {
  auto* r = static_cast<SuryaResult*>(std::malloc(sizeof(SuryaResult)));
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  // Either allocation may have failed alone. free accepts null, so both are released without
  // telling the cases apart.
  if (!r || !copy) {
    std::free(r);
    std::free(copy);
    return nullptr;
  }
  std::memcpy(copy, text.c_str(), text.size() + 1);
  r->text = copy;
  // Length in bytes without the terminator. Token id 0 decodes to a zero byte, so len, not strlen,
  // gives the full extent of the text.
  r->len = static_cast<int32_t>(text.size());
  return r;
}

}  // namespace
}  // namespace surya

extern "C" {

SuryaModel* surya_init(const char* gguf_path, int n_threads, int use_gpu) {
  if (!gguf_path) return nullptr;
  SuryaModel* m = new (std::nothrow) SuryaModel();
  if (!m) return nullptr;
  // Exceptions from loading end here as a false result, so none crosses into the C caller.
  const bool ok = vx_common::guard_c_call(false, [&] {
    return surya::surya_model_load(*m, std::string(gguf_path), use_gpu != 0, n_threads);
  }, [&](const vx_common::CallFailure& f) {
    if (f.unknown)
      surya::logger()->error("loading '{}' failed", gguf_path);
    else
      surya::logger()->error("loading '{}' failed: {}", gguf_path, f.message);
  });
  // An exception bypasses fail_load, so the release is done here; after an ordinary failure it is
  // a harmless repeat.
  if (!ok) {
    surya::surya_model_release(*m);
    delete m;
    return nullptr;
  }
  return m;
}

void surya_free(SuryaModel* model) {
  if (!model) return;
  surya::surya_model_release(*model);
  delete model;
}

// rgb holds width * height * 3 packed bytes. An image or prompt that surya_ocr refuses yields a
// result with empty text, not null. A run resets the model's n_past and KV cache, so calls on one
// handle must not overlap.
SuryaResult* surya_ocr_rgb(SuryaModel* model, const uint8_t* rgb, int width, int height, int max_tokens) {
  if (!model || !rgb || width < 1 || height < 1) return nullptr;
  vx_log::InferenceScope scope("surya", "ocr_rgb");
  return vx_common::guard_c_call<SuryaResult*>(nullptr, [&]() -> SuryaResult* {
    int W = 0, H = 0;
    const int a = model->hparams.align();
    surya::target_size(width, height, a, &W, &H);
    // A strip too long for the prompt is refused by surya_ocr before it
    // reads any pixel: nothing is resized for it.
    if (int64_t(W / a) * (H / a) + model->hparams.num_register_tokens + 2 > model->max_ctx)
      return surya::make_result(surya::surya_ocr(*model, nullptr, 3, H, W, max_tokens >= 1 ? max_tokens : 256));
    std::vector<uint8_t> resized(static_cast<size_t>(W) * H * 3, 0);
    if (!surya::resize_rgb8_linear(rgb, width, height, resized.data(), W, H)) {
      surya::logger()->error("resizing {}x{} to {}x{} failed", width, height, W, H);
      return nullptr;
    }
    // Per-channel mean and deviation on a 0 to 1 scale: in the first channel 255 becomes about
    // 2.25 and 0 about -2.12.
    static const float kMean[3] = {0.485f, 0.456f, 0.406f};
    static const float kStd[3] = {0.229f, 0.224f, 0.225f};
    const size_t plane = static_cast<size_t>(W) * H;
    // Turns interleaved RGB into three consecutive planes, the channel-first layout passed to
    // surya_ocr.
    std::vector<float> planar(3 * plane);
    for (size_t i = 0; i < plane; ++i)
      for (size_t c = 0; c < 3; ++c)
        planar[c * plane + i] = (static_cast<float>(resized[i * 3 + c]) / 255.0f - kMean[c]) / kStd[c];
    // Swapping with an empty vector gives the memory back before the long run; clear() would keep
    // the capacity.
    std::vector<uint8_t>().swap(resized);
    return surya::make_result(surya::surya_ocr(*model, planar.data(), 3, H, W, max_tokens >= 1 ? max_tokens : 256));
  }, [](const vx_common::CallFailure& f) {
    if (f.unknown)
      surya::logger()->error("ocr_rgb failed");
    else
      surya::logger()->error("ocr_rgb failed: {}", f.message);
  });
}

// Takes only records from make_result, whose two parts both came from malloc. The text goes first
// because its pointer is inside the record.
void surya_result_free(SuryaResult* result) {
  if (!result) return;
  std::free(result->text);
  std::free(result);
}

}  // extern "C"
