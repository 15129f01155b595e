#include "vantro/models/embedded_models/embedded_models.hpp"

extern "C" {
extern const uint8_t vm_image_gtcrn_data[];
extern const uint64_t vm_image_gtcrn_compressed_size;
extern const uint64_t vm_image_gtcrn_size;
}

namespace vantro::models {

ModelImage embedded_gtcrn_gguf() {
  // Initialised once; a second thread waits for the first.
  static const ModelImage image =
      detail::inflate_image("gtcrn", vm_image_gtcrn_data, vm_image_gtcrn_compressed_size, vm_image_gtcrn_size);
  return image;
}

}  // namespace vantro::models
