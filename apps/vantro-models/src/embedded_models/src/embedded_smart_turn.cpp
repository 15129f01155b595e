#include "vantro/models/embedded_models/embedded_models.hpp"

extern "C" {
extern const uint8_t vm_image_smart_turn_data[];
extern const uint64_t vm_image_smart_turn_compressed_size;
extern const uint64_t vm_image_smart_turn_size;
}

namespace vantro::models {

ModelImage embedded_smart_turn_gguf() {
  // Initialised once; a second thread waits for the first.
  static const ModelImage image =
      detail::inflate_image("smart_turn", vm_image_smart_turn_data, vm_image_smart_turn_compressed_size, vm_image_smart_turn_size);
  return image;
}

}  // namespace vantro::models
