/*
 * Runs Silero voice detection on PCM cut into chunks of 512 samples and returns the mean voice
 * probability, for one stream or for each stream of a batch. Objects come from the create
 * functions, which check the input before calling the C library. Each object owns one library
 * handle, which moves hand over and the destructor frees. Both detect methods overwrite the shared
 * buffer probs_, so calls on one object must not overlap.
 */
#include "vantro/models/vad/silero.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>
#include <utility>

#include "kavlo/base/utf8.hpp"

namespace vantro::models::vad {

namespace {

// Outer text of every creation error; the specific reason is attached as its cause.
constexpr const char* kInitContext = "failed to init silero VAD from embedded weights";

std::string library_error(const char* fallback) {
  const char* e = silero_vad_last_error();
  // The library gives a plain C string of unchecked encoding, so it is made valid UTF-8 before it
  // enters an error.
  return e ? kavlo::lossy_utf8(e) : std::string(fallback);
}

}  // namespace

kavlo::Result<SileroVad> SileroVad::create(uint64_t batch_size) {
  return create_from_image(embedded_silero_vad_gguf(), batch_size);
}

kavlo::Result<SileroVad> SileroVad::create_from_image(ModelImage image, uint64_t batch_size) {
  const auto fail_init = [](std::string inner) {
    return kavlo::fail(kavlo::Error(kInitContext).caused_by(kavlo::Error(std::move(inner))));
  };
  if (image.empty()) return fail_init("empty GGUF buffer");
  // The upper limit protects the cast to int below, where 2147483648 would no longer fit.
  if (batch_size == 0 || batch_size > static_cast<uint64_t>(INT_MAX)) return fail_init("batch_size must be at least 1");
  SileroVadModel* h = silero_vad_init_from_buffer_batch(image.data(), image.size(), static_cast<int>(batch_size));
  if (h == nullptr)
    return fail_init("silero_vad_init_from_buffer_batch failed: " + library_error("unknown error"));
  return SileroVad(h, batch_size);
}

// The source is left with a null handle, so its destructor does not free the one taken over here.
SileroVad::SileroVad(SileroVad&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), batch_size_(other.batch_size_), probs_(std::move(other.probs_)) {}

SileroVad& SileroVad::operator=(SileroVad&& other) noexcept {
  // Without this check a self-move would free the handle and then keep using it.
  if (this != &other) {
    silero_vad_free(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    batch_size_ = other.batch_size_;
    probs_ = std::move(other.probs_);
  }
  return *this;
}

SileroVad::~SileroVad() { silero_vad_free(handle_); }

kavlo::Result<float> SileroVad::detect_voice(const float* pcm, size_t n_samples) {
  if (batch_size_ != 1) return kavlo::fail("use detect_voice_batch for batch_size > 1");
  if (n_samples % kSileroChunkSamples != 0)
    return kavlo::failf("PCM length must be a multiple of 512, got {}", n_samples);
  // Zero passes the multiple-of-512 check, so it needs its own exit before the division by the
  // chunk count.
  if (n_samples == 0) return 0.0f;
  const size_t chunks = n_samples / kSileroChunkSamples;
  probs_.resize(chunks);
  if (silero_vad_detect_chunks(handle_, pcm, chunks, probs_.data()) != 0)
    return kavlo::fail(
        kavlo::Error("silero_vad_detect failed").caused_by(kavlo::Error(library_error("<unavailable>"))));
  // The result is a plain mean: 1536 samples give 3 chunks, and probabilities 0.2, 0.4 and 0.9
  // give 0.5.
  float sum = 0.0f;
  for (float p : probs_) sum += p;
  return sum / static_cast<float>(chunks);
}

// The streams share one length. With batch size 2, 2048 samples make 1024 per stream, so 2 steps
// and 4 probabilities.
kavlo::Result<std::vector<float>> SileroVad::detect_voice_batch(const float* pcm, size_t n_samples) {
  const size_t b = static_cast<size_t>(batch_size_);
  if (n_samples % b != 0) return kavlo::fail("pcm length not divisible by batch_size");
  const size_t per_stream = n_samples / b;
  if (per_stream % kSileroChunkSamples != 0) return kavlo::fail("samples per stream not a multiple of 512");
  // A mean over no chunks has no value: refuse instead of dividing by zero.
  if (per_stream == 0) return kavlo::fail("pcm block is empty");
  const size_t steps = per_stream / kSileroChunkSamples;
  probs_.resize(b * steps);
  if (silero_vad_detect_chunks(handle_, pcm, steps, probs_.data()) != 0)
    return kavlo::fail(
        kavlo::Error("silero_vad_detect_batch failed").caused_by(kavlo::Error(library_error("<unavailable>"))));
  std::vector<float> acc(b, 0.0f);
  for (size_t i = 0; i < b; ++i) {
    // Probabilities are grouped by stream, not by step: with 2 steps, stream 1 owns indexes 2 and
    // 3.
    for (size_t s = 0; s < steps; ++s) acc[i] += probs_[i * steps + s];
    acc[i] /= static_cast<float>(steps);
  }
  return acc;
}

}  // namespace vantro::models::vad
