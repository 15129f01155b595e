#include "vantro/models/ocr/surya.hpp"

#include "kavlo/base/utf8.hpp"

namespace vantro::models {

SuryaOcrText surya_result_text(const SuryaResult& result) {
  return SuryaOcrText{result.text ? kavlo::lossy_utf8(result.text) : std::string(), result.len};
}

kavlo::Result<SuryaOcrText> ocr_rgb_with_surya(SuryaModel* handle, const uint8_t* rgb, size_t n_bytes, int32_t width,
                                               int32_t height) {
  // 64-bit: width x height x 3 of two 32-bit sides cannot wrap.
  const int64_t needed = int64_t(width) * int64_t(height) * 3;
  if (needed > 0 && n_bytes < static_cast<uint64_t>(needed))
    return kavlo::failf("pixel buffer too small for {}x{} image", width, height);
  SuryaResult* r = surya_ocr_rgb(handle, rgb, width, height, kSuryaOcrMaxTokens);
  if (!r) return kavlo::fail("surya OCR failed (null result)");
  SuryaOcrText out = surya_result_text(*r);
  surya_result_free(r);
  return out;
}

}  // namespace vantro::models
