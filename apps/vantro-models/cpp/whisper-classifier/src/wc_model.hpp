// The whisper-classifier model inside the C interface: loading, backend
// choice, features and the two cached graphs. Failures are exceptions
// (std::runtime_error / std::invalid_argument); the C interface turns them
// into the thread's last error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include "mel/mel_frontend.hpp"
#include "vx_common/thread_pool.hpp"

namespace whisper_classifier {

struct Options {
  std::string backend = "auto";
  int32_t n_threads = 0;  // filled with the hardware thread count when below 1
};

int32_t hardware_threads();

struct Hparams {
  int32_t sample_rate = 0;
  int32_t n_fft = 0;
  int32_t hop_length = 0;
  int32_t n_mels = 0;
  int32_t max_source_positions = 0;
  int32_t expected_frames = 0;
  int32_t max_input_samples = 0;
  int32_t d_model = 0;
  int32_t n_heads = 0;
  int32_t n_layers = 0;
  int32_t ffn_dim = 0;
  int32_t classifier_proj_size = 0;
  int32_t num_labels = 0;
  float layer_norm_eps = 1e-5f;
};

struct LayerTensors {
  ggml_tensor* attn_ln_w = nullptr;
  ggml_tensor* attn_ln_b = nullptr;
  ggml_tensor* q_w = nullptr;
  ggml_tensor* q_b = nullptr;
  ggml_tensor* k_w = nullptr;
  ggml_tensor* v_w = nullptr;
  ggml_tensor* v_b = nullptr;
  ggml_tensor* out_w = nullptr;
  ggml_tensor* out_b = nullptr;
  ggml_tensor* ffn_ln_w = nullptr;
  ggml_tensor* ffn_ln_b = nullptr;
  ggml_tensor* fc1_w = nullptr;
  ggml_tensor* fc1_b = nullptr;
  ggml_tensor* fc2_w = nullptr;
  ggml_tensor* fc2_b = nullptr;
  ggml_tensor* qkv_w = nullptr;  // fused [d, 3d]: query, key, value rows
  ggml_tensor* qkv_b = nullptr;  // fused [3d]: query bias, zeros, value bias
};

// One cached graph with its allocator (and activation buffer).
struct GraphCache {
  ggml_context* ctx = nullptr;
  ggml_gallocr_t alloc = nullptr;
  ggml_cgraph* graph = nullptr;
  ggml_tensor* input = nullptr;
  ggml_tensor* output = nullptr;
  int32_t batch = 0;

  GraphCache() = default;
  GraphCache(GraphCache&& o) noexcept { *this = std::move(o); }
  GraphCache& operator=(GraphCache&& o) noexcept;
  GraphCache(const GraphCache&) = delete;
  GraphCache& operator=(const GraphCache&) = delete;
  ~GraphCache() { reset(); }
  void reset();
  bool built() const { return graph != nullptr; }
};

struct Model {
  Options options;
  vx_common::ThreadPool pool;  // of a CPU backend; freed after it
  ggml_backend_t backend = nullptr;
  Hparams hp;
  bool attention_pooling = false;
  std::vector<std::string> labels;
  std::unique_ptr<mel::MelProcessor> mel;

  ggml_context* weight_ctx = nullptr;
  ggml_backend_buffer_t weight_buffer = nullptr;

  // Encoder.
  ggml_tensor* conv1_w = nullptr;
  ggml_tensor* conv1_b = nullptr;
  ggml_tensor* conv2_w = nullptr;
  ggml_tensor* conv2_b = nullptr;
  ggml_tensor* positions = nullptr;
  ggml_tensor* enc_ln_w = nullptr;
  ggml_tensor* enc_ln_b = nullptr;
  // Mean-pooling head.
  ggml_tensor* projector_w = nullptr;
  ggml_tensor* projector_b = nullptr;
  ggml_tensor* classifier_w = nullptr;
  ggml_tensor* classifier_b = nullptr;
  // Attention-pooling head.
  ggml_tensor* pool0_w = nullptr;
  ggml_tensor* pool0_b = nullptr;
  ggml_tensor* pool2_w = nullptr;
  ggml_tensor* pool2_b = nullptr;
  ggml_tensor* cls0_w = nullptr;
  ggml_tensor* cls0_b = nullptr;
  ggml_tensor* cls1_w = nullptr;
  ggml_tensor* cls1_b = nullptr;
  ggml_tensor* cls4_w = nullptr;
  ggml_tensor* cls4_b = nullptr;
  ggml_tensor* cls6_w = nullptr;
  ggml_tensor* cls6_b = nullptr;

  std::vector<LayerTensors> layers;
  ggml_context* fused_ctx = nullptr;
  ggml_backend_buffer_t fused_buffer = nullptr;

  GraphCache single;
  GraphCache batch;

  Model() = default;
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
  ~Model();
};

// Chooses and initialises the ggml backend (see the C header for names).
ggml_backend_t init_backend(const Options& options, int32_t n_threads);

std::unique_ptr<Model> load_model_file(const std::string& path, const Options& options);
std::unique_ptr<Model> load_model_buffer(const void* data, size_t size, const Options& options);

// Log-mel features of one input, band-major, n_mels × expected_frames.
std::vector<float> compute_features(const Model& model, const float* pcm, size_t n_samples, int32_t sample_rate);

// num_labels logits of one input's features (graph built once and cached).
std::vector<float> run_single(Model& model, const std::vector<float>& features);
// num_labels logits per input, input after input (graph cached per batch size).
std::vector<float> run_batch(Model& model, const std::vector<std::vector<float>>& features);

namespace testing {
// Replaces the allocation of the fused attention projection buffer (nullptr
// restores the normal one), so tests can make it fail. Defined only in test
// builds (KAVLO_TEST_HOOKS).
using BufferAllocator = std::function<ggml_backend_buffer_t(ggml_context*, ggml_backend_buffer_type_t)>;
void set_fused_buffer_allocator(BufferAllocator allocator);
}  // namespace testing

}  // namespace whisper_classifier
