#include "vantro/models/embedded_models/embedded_models.hpp"

extern "C" {
extern const uint8_t vm_image_lang_id_data[];
extern const uint64_t vm_image_lang_id_compressed_size;
extern const uint64_t vm_image_lang_id_size;
}

namespace vantro::models {

ModelImage embedded_lang_id_gguf() {
  // Initialised once; a second thread waits for the first.
  static const ModelImage image =
      detail::inflate_image("lang_id", vm_image_lang_id_data, vm_image_lang_id_compressed_size, vm_image_lang_id_size);
  return image;
}

}  // namespace vantro::models
