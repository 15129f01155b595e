// Model images carried inside the library: complete GGUF files stored
// compressed (raw DEFLATE) in read-only data. Each accessor inflates its
// image on first use, once per process even when threads race, and returns
// the same read-only bytes on every later call until the process exits.
// Models are created straight from these bytes.
//
// An image that fails to inflate is logged and comes back empty; callers
// report "empty GGUF buffer".
//
// The NKF, GTCRN and smart-turn images carry placeholder weights (see
// README.md); the language identifier is a small model trained on synthetic
// speech (tools/train); Silero VAD carries its public weights.
#pragma once

#include <cstdint>
#include <span>

namespace vantro::models {

using ModelImage = std::span<const uint8_t>;

ModelImage embedded_silero_vad_gguf();
ModelImage embedded_nkf_gguf();
ModelImage embedded_gtcrn_gguf();
ModelImage embedded_lang_id_gguf();
ModelImage embedded_smart_turn_gguf();

namespace detail {
// Inflates `compressed` (raw DEFLATE) into a read-only buffer of exactly
// `size` bytes that lives until the process exits; empty on any failure.
ModelImage inflate_image(const char* name, const uint8_t* compressed, uint64_t compressed_size, uint64_t size);
}  // namespace detail

}  // namespace vantro::models
