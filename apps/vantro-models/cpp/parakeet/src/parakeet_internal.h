// Internals of the recogniser shared by the C interface, its tests and the
// benchmark. Not part of the C interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <ggml-backend.h>

#include "decoder.h"
#include "encoder.h"
#include "gguf_loader.h"
#include "parakeet.h"
#include "vx_common/thread_pool.hpp"

struct pkt_context {
  std::unique_ptr<parakeet::GGUFLoader> loader;
  parakeet::DecoderHolder decoder;
  parakeet::EncoderModel encoder;
  // Declared before the backend: freed after it.
  vx_common::ThreadPool encoder_pool;
  ggml_backend_t encoder_backend = nullptr;
  parakeet::EncoderGraphCache single_cache;
  parakeet::BatchGraphCache batch_cache;
  // Output of the last encoder run: T' frames of D floats.
  std::vector<float> encoder_out;
  int32_t encoder_frames = 0;
  int32_t encoder_dim = 0;

  pkt_context() = default;
  pkt_context(const pkt_context&) = delete;
  pkt_context& operator=(const pkt_context&) = delete;
  ~pkt_context();
};

namespace parakeet {

constexpr int32_t kSampleRate = 16000;
constexpr int32_t kPadMultiple = 8192;  // samples (0.512 s)
constexpr int32_t kHop = 160;

// Log-mel features of one waveform (frame-major, n_frames x 128).
struct Features {
  std::vector<float> mel;
  int32_t n_frames = 0;
  float duration_s = 0.0f;
  int64_t n_samples = 0;
};

// Throws std::invalid_argument: "PCM pointer is null", "PCM sample count must
// be > 0", "PCM: expected 16 kHz".
void check_pcm(const float* pcm, int64_t n_samples, int32_t sample_rate);
// Features through the process-wide front end (created on first use).
Features parakeet_features(const float* pcm, int64_t n_samples, int32_t sample_rate);
// Frames the front end gives n samples.
int32_t feature_frames(int64_t n_samples);

// Runs the single-sequence encoder and stores its output in the context.
// 0, or -1 with the last error set.
int32_t run_encoder(pkt_context* ctx, const float* features, int32_t n_frames);

// The calling thread's last error.
void set_last_error(const std::string& text);
void clear_last_error();

// Thread count of the encoder's CPU backend (benchmark and tools; the C
// interface keeps ggml's default). The decoder keeps its own count
// (TdtDecoder::kStepThreads).
void set_n_threads(pkt_context* ctx, int n_threads);

}  // namespace parakeet
