/*
 * Wraps the C detector in an owning object: load obtains the handle, detect_rgb copies each C
 * result into a vector, and the destructor frees the handle.
 */
#include "vantro/models/vision/deim.hpp"

#include <limits>

#include <fmt/format.h>

namespace vantro::models {

kavlo::Result<std::unique_ptr<DeimDetector>> DeimDetector::load(const std::string& path, int n_threads) {
  // c_str() would end at the first null byte and name a different file.
  if (path.find('\0') != std::string::npos) return kavlo::fail("deim model path contains null byte");
  DeimModel* m = deim_init(path.c_str(), n_threads);
  if (!m) return kavlo::failf("deim_init failed for {}", path);
  return std::unique_ptr<DeimDetector>(new DeimDetector(m));
}

DeimDetector::~DeimDetector() { deim_free(model_); }

std::optional<std::vector<DeimDetection>> DeimDetector::detect_rgb(const uint8_t* rgb, uint32_t width,
                                                                    uint32_t height, float threshold) {
  constexpr uint32_t kMax = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
  // A larger value, such as 0x80000000, would turn negative in the casts below.
  if (width > kMax || height > kMax) return std::nullopt;
  DeimResult* r = deim_detect_rgb(model_, rgb, static_cast<int32_t>(width), static_cast<int32_t>(height), threshold);
  if (!r) return std::nullopt;
  std::vector<DeimDetection> out;
  // No detections gives an empty vector; nullopt is kept for refusals.
  if (r->items && r->count > 0) out.assign(r->items, r->items + r->count);
  deim_result_free(r);
  return out;
}

}  // namespace vantro::models
