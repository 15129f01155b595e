// SileroVad: the owner of one Silero VAD handle of the model library, loaded
// from the model image carried inside the library, turning blocks of 16 kHz
// mono samples into mean speech probabilities.
//
// Each user creates its own instance with the number of parallel streams it
// needs; the handle carries the recurrent state of its streams, so an
// instance is used by one thread at a time and state carries over from call
// to call. The wrapper never resets the handle; a user that wants a fresh
// state calls silero_vad_reset(vad.handle()).
//
//   auto vad = vantro::models::vad::SileroVad::create(1);
//   if (!vad) return fail(vad.error());
//   kavlo::Result<float> p = vad->detect_voice(pcm.data(), pcm.size());  // multiple of 512
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kavlo/base/error.hpp"
#include "silero_vad.h"
#include "vantro/models/embedded_models/embedded_models.hpp"

namespace vantro::models::vad {

// Samples per chunk (32 ms at 16 kHz).
inline constexpr size_t kSileroChunkSamples = 512;

class SileroVad {
 public:
  // Loads the embedded Silero image for batch_size streams (at least 1).
  static kavlo::Result<SileroVad> create(uint64_t batch_size);
  // The same from a given GGUF image (tests, tools).
  static kavlo::Result<SileroVad> create_from_image(ModelImage image, uint64_t batch_size);

  SileroVad(SileroVad&& other) noexcept;
  SileroVad& operator=(SileroVad&& other) noexcept;
  SileroVad(const SileroVad&) = delete;
  SileroVad& operator=(const SileroVad&) = delete;
  ~SileroVad();

  // Mean speech probability of a block of one stream; n_samples must be a
  // multiple of 512; an empty block gives 0 without touching the state.
  // Single-stream instances only.
  kavlo::Result<float> detect_voice(const float* pcm, size_t n_samples);

  // One mean probability per stream; the block holds the streams one after
  // the other, each a multiple of 512 samples long. An empty block is an
  // error.
  kavlo::Result<std::vector<float>> detect_voice_batch(const float* pcm, size_t n_samples);

  uint64_t batch_size() const { return batch_size_; }
  SileroVadModel* handle() { return handle_; }

 private:
  SileroVad(SileroVadModel* handle, uint64_t batch_size) : handle_(handle), batch_size_(batch_size) {}

  SileroVadModel* handle_ = nullptr;
  uint64_t batch_size_ = 1;
  std::vector<float> probs_;  // per chunk, kept from call to call
};

}  // namespace vantro::models::vad
