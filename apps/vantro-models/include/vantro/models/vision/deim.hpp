// The DEIM screen detector in the model runtime: a loaded library handle
// that answers detections as a vector, freed with the object. Meeting
// detection keeps one in its process-wide cell and serialises the calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "deim.h"
#include "kavlo/base/error.hpp"

namespace vantro::models {

class DeimDetector {
 public:
  // Loads the file with deim_init (n_threads below 1: the hardware
  // concurrency at each detection). Error "deim_init failed for {}".
  static kavlo::Result<std::unique_ptr<DeimDetector>> load(const std::string& path, int n_threads);
  ~DeimDetector();
  DeimDetector(const DeimDetector&) = delete;
  DeimDetector& operator=(const DeimDetector&) = delete;

  // Detections above threshold in packed RGB (width * height * 3 bytes), in
  // the library's order; nullopt where the library answers NULL (a size of 0
  // or beyond its range included).
  std::optional<std::vector<DeimDetection>> detect_rgb(const uint8_t* rgb, uint32_t width, uint32_t height,
                                                       float threshold);

 private:
  explicit DeimDetector(DeimModel* model) : model_(model) {}
  DeimModel* model_;
};

}  // namespace vantro::models
