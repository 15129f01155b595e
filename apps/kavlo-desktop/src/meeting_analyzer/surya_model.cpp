// The OCR model of the "ocr" analysis: the model library's Surya handle
// behind the analyzer's interface. The cell that owns it serialises its use.
#include <cstdint>
#include <limits>

#include "kavlo/desktop/meeting_analyzer/ocr.hpp"
#include "vantro/models/ocr/surya.hpp"

namespace kavlo::desktop::meeting_analyzer {

namespace {

class LibrarySurya final : public SuryaModel {
 public:
  explicit LibrarySurya(vantro::models::SuryaHandle handle) : handle_(std::move(handle)) {}

  kavlo::Result<std::string> ocr_rgb(const uint8_t* rgb, uint32_t width, uint32_t height) override {
    constexpr uint32_t kMax = std::numeric_limits<int32_t>::max();
    if (width > kMax || height > kMax) return kavlo::failf("image {}x{} too large for OCR", width, height);
    auto r = vantro::models::ocr_rgb_with_surya(handle_.get(), rgb, size_t(width) * height * 3, int32_t(width),
                                                int32_t(height));
    if (!r) return kavlo::fail(std::move(r.error()));
    return std::move(r->text);
  }

 private:
  vantro::models::SuryaHandle handle_;
};

}  // namespace

std::unique_ptr<SuryaModel> load_library_surya_model(const std::string& path, int threads, int use_gpu) {
  vantro::models::SuryaHandle h(surya_init(path.c_str(), threads, use_gpu));
  if (!h) return nullptr;
  return std::make_unique<LibrarySurya>(std::move(h));
}

}  // namespace kavlo::desktop::meeting_analyzer
