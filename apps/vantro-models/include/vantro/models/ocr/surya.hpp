// The Surya OCR model in the runtime: an owning handle and the OCR call.
// The caller (meeting detection) owns its handle and serialises its use;
// the call itself takes no lock.
//
//   SuryaHandle h(surya_init(path.c_str(), 0, 0));
//   auto text = ocr_rgb_with_surya(h.get(), rgb, n_bytes, width, height);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kavlo/base/error.hpp"
#include "surya.h"

namespace vantro::models {

struct SuryaModelDeleter {
  void operator()(SuryaModel* m) const { surya_free(m); }
};
using SuryaHandle = std::unique_ptr<SuryaModel, SuryaModelDeleter>;

// The tokens one call may generate, which bounds its time.
inline constexpr int32_t kSuryaOcrMaxTokens = 30;

struct SuryaOcrText {
  std::string text;
  int32_t len = 0;  // the library's byte count
};

// The text of packed 8-bit RGB pixels (n_bytes of them). Errors: "pixel
// buffer too small for {}x{} image" (the model is not called) and "surya
// OCR failed (null result)". The handle stays usable either way.
kavlo::Result<SuryaOcrText> ocr_rgb_with_surya(SuryaModel* handle, const uint8_t* rgb, size_t n_bytes, int32_t width,
                                               int32_t height);

// A library result as text (ill-formed UTF-8 replaced, NULL text empty)
// and its length field.
SuryaOcrText surya_result_text(const SuryaResult& result);

}  // namespace vantro::models
