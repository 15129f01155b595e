// The recogniser's audio encoder: three stride-2 3x3 convolutions over each
// 100-frame chunk of the log-mel spectrogram (time shrinks eight-fold), a
// projection of the flattened channels, sinusoidal positions restarting in
// every chunk, a pre-norm transformer attending over the whole utterance,
// and an output head (LayerNorm, linear + GELU, linear) to the text width.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <ggml-backend.h>
#include <ggml.h>

#include "model_file.hpp"
#include "vx_common/thread_pool.hpp"
#include "weights.hpp"

namespace qwen3_asr {

struct EncoderLayer {
  ggml_tensor* attn_q_w = nullptr;
  ggml_tensor* attn_q_b = nullptr;
  ggml_tensor* attn_k_w = nullptr;
  ggml_tensor* attn_k_b = nullptr;
  ggml_tensor* attn_v_w = nullptr;
  ggml_tensor* attn_v_b = nullptr;
  ggml_tensor* attn_out_w = nullptr;
  ggml_tensor* attn_out_b = nullptr;
  ggml_tensor* qkv_w = nullptr;  // fused q, k, v (set only when filled)
  ggml_tensor* qkv_b = nullptr;
  ggml_tensor* attn_norm_w = nullptr;
  ggml_tensor* attn_norm_b = nullptr;
  ggml_tensor* ffn_up_w = nullptr;
  ggml_tensor* ffn_up_b = nullptr;
  ggml_tensor* ffn_down_w = nullptr;
  ggml_tensor* ffn_down_b = nullptr;
  ggml_tensor* ffn_norm_w = nullptr;
  ggml_tensor* ffn_norm_b = nullptr;
};

class AudioEncoder;
namespace gguf_loader {
// The encoder's weight loader: hyperparameters, tensors, data (read mode).
bool load(std::string& error, const std::string& path, AudioEncoder& encoder, ggml_backend_t gpu);
void unload_weights(AudioEncoder& encoder);
}  // namespace gguf_loader

class AudioEncoder {
 public:
  static constexpr int kChunkFrames = 100;

  AudioEncoder() = default;
  ~AudioEncoder();
  AudioEncoder(const AudioEncoder&) = delete;
  AudioEncoder& operator=(const AudioEncoder&) = delete;

  bool load_model(const std::string& path);
  // mel: n_mels x n_frames, bin-major. out: n_audio_tokens x out_dim, token-major.
  bool encode(const float* mel, int n_mels, int n_frames, std::vector<float>& out);
  bool encode_batch(const float* const* mels, int n_mels, int n_frames, int batch,
                    std::vector<std::vector<float>>& outs);

  // Audio tokens of an utterance of n_frames mel frames.
  static int audio_token_count(int n_frames);

  const std::string& error() const { return error_; }
  bool loaded() const { return loaded_; }
  ggml_backend_t cpu_backend() const { return cpu_backend_; }
  ggml_backend_t gpu_backend() const { return gpu_backend_; }
  // The scheduler that runs the encoder's graphs (for per-node profiles).
  ggml_backend_sched_t scheduler() const { return sched_; }
  void set_n_threads(int n);
  // Asked between the nodes of the CPU graphs; true aborts the computation.
  void set_abort_callback(ggml_abort_callback callback, void* data);

  // Hyperparameters (the loader fills them).
  int n_layer = 18, d_model = 896, n_head = 14, n_ff = 3584, conv_channels = 480, conv_out_dim = 896;
  int n_mels = 128, n_window_infer = 800, out_dim = 1024;
  float eps = 1e-5f;

  // Weights (the loader creates them).
  ggml_tensor* conv1_w = nullptr;
  ggml_tensor* conv1_b = nullptr;
  ggml_tensor* conv2_w = nullptr;
  ggml_tensor* conv2_b = nullptr;
  ggml_tensor* conv3_w = nullptr;
  ggml_tensor* conv3_b = nullptr;
  ggml_tensor* conv_out_w = nullptr;
  // conv1 as an F32 [16, C] matrix of its nine taps and seven zeros, and
  // conv2 and conv3 by kernel row (made at load): [3 x C_in, C_out, 3], row
  // ky holding, for each output channel, the taps of kernel row ky ordered
  // time tap first, input channel second.
  ggml_tensor* conv1_taps = nullptr;
  // conv1's taps channel by channel, F32 [C, 9] (tap kt + 3 kf of channel
  // c at c + C (kt + 3 kf)), for the CPU operation.
  ggml_tensor* conv1_taps_cl = nullptr;
  ggml_tensor* conv2_rows = nullptr;
  ggml_tensor* conv3_rows = nullptr;
  ggml_tensor* ln_post_w = nullptr;
  ggml_tensor* ln_post_b = nullptr;
  ggml_tensor* proj1_w = nullptr;
  ggml_tensor* proj1_b = nullptr;
  ggml_tensor* proj2_w = nullptr;
  ggml_tensor* proj2_b = nullptr;
  std::vector<EncoderLayer> layers;
  Weights weights;

  int reserved_tokens() const { return reserved_tokens_; }
  int pos_rows() const { return pos_rows_; }

 private:
  friend bool gguf_loader::load(std::string&, const std::string&, AudioEncoder&, ggml_backend_t);

  struct Graph {
    ggml_context* ctx = nullptr;
    ggml_cgraph* graph = nullptr;
    ggml_tensor* input = nullptr;
    ggml_tensor* output = nullptr;
  };
  Graph build_conv_graph(int frames, int chunks);
  Graph build_encoder_graph(int n_tokens, int batch);
  // Runs the convolution stage over one utterance, appending positional-
  // encoded embeddings to `seq`.
  bool run_convolutions(const float* mel, int n_frames, std::vector<float>& seq, bool batch_texts);
  bool run_conv_graph(const float* mel, int n_frames, int first_frame, int frames, int chunks,
                      std::vector<float>& seq, const char* alloc_error, const char* compute_error);
  bool make_conv_rows();
  void ensure_pos_rows(int m);
  void add_positions(float* x, int n_tokens) const;
  bool compute(ggml_cgraph* graph, const char* compute_error);
  void free_graph(Graph& g);

  vx_common::ThreadPool cpu_pool_;  // freed after the backend
  ggml_backend_t cpu_backend_ = nullptr;
  ggml_backend_t gpu_backend_ = nullptr;
  ggml_backend_sched_t sched_ = nullptr;
  std::vector<uint8_t> meta_pool_;
  std::vector<float> pos_table_;
  int pos_rows_ = 0;
  int reserved_tokens_ = -1;
  bool loaded_ = false;
  std::string error_;
};

}  // namespace qwen3_asr
