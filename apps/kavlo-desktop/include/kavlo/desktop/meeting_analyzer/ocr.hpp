// The "ocr" meeting analysis: the detector finds participant tiles and name
// labels in a screenshot of the meeting window, the OCR model reads the
// labels. Both models sit behind narrow interfaces and live in process-wide
// cells that load them on first use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kavlo/desktop/meeting_analyzer/meeting_analyzer.hpp"

namespace kavlo::desktop::meeting_analyzer {

// One detector result as the detector library returns it.
struct DeimDetection {
  int32_t class_id = 0;
  float score = 0;
  float x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

enum class OcrDetectionClass : uint32_t {
  tile = 0,
  speaking_tile = 1,
  name_label = 2,
  class_3 = 3,
  class_4 = 4,
  class_5 = 5,
  other = 6,
};

struct OcrDetection {
  OcrDetectionClass kind = OcrDetectionClass::other;
  int32_t class_id = 0;
  float score = 0;
  float x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};
OcrDetection to_ocr_detection(const DeimDetection& d);

// A loaded detector: detections scoring above `threshold` in packed RGB;
// nullopt where the library answers NULL.
class DeimModel {
 public:
  virtual ~DeimModel() = default;
  virtual std::optional<std::vector<DeimDetection>> detect_rgb(const uint8_t* rgb, uint32_t width, uint32_t height,
                                                               float threshold) = 0;
};

// A loaded OCR model: the text of packed RGB.
class SuryaModel {
 public:
  virtual ~SuryaModel() = default;
  virtual kavlo::Result<std::string> ocr_rgb(const uint8_t* rgb, uint32_t width, uint32_t height) = 0;
};
// The model library's OCR model loaded from a GGUF file (null on failure).
std::unique_ptr<SuryaModel> load_library_surya_model(const std::string& path, int threads, int use_gpu);

// The create calls of the two model libraries (null on failure).
struct OcrModelLibrary {
  std::function<std::unique_ptr<DeimModel>(const std::string& path, int threads)> deim_init;
  std::function<std::unique_ptr<SuryaModel>(const std::string& path, int threads, int gpu_layers)> surya_init;
};

// The cells' loaders: success when the cell is filled.
kavlo::Status load_deim_model();
kavlo::Status load_surya_model();

#ifdef KAVLO_TEST_HOOKS
// Test builds: replaces the model libraries and empties both cells.
void set_ocr_model_library_for_testing(OcrModelLibrary library);
#endif

}  // namespace kavlo::desktop::meeting_analyzer
