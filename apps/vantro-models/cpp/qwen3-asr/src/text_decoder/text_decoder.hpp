// The recogniser's text decoder: a Qwen3-style causal language model whose
// prompt carries the audio embeddings in place of its placeholder tokens.
// Single-sequence and lock-step batch modes, each with its own F16 KV cache;
// RoPE NEOX, grouped-query flash attention, SwiGLU feed-forward and logits
// from the (tied) token embedding, for the last position only.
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

struct DecoderLayer {
  ggml_tensor* attn_norm = nullptr;
  ggml_tensor* attn_q = nullptr;
  ggml_tensor* attn_k = nullptr;
  ggml_tensor* attn_v = nullptr;
  ggml_tensor* attn_output = nullptr;
  ggml_tensor* attn_q_norm = nullptr;
  ggml_tensor* attn_k_norm = nullptr;
  ggml_tensor* attn_qkv = nullptr;  // fused (set only when filled)
  ggml_tensor* ffn_norm = nullptr;
  ggml_tensor* ffn_gate = nullptr;
  ggml_tensor* ffn_up = nullptr;
  ggml_tensor* ffn_down = nullptr;
  ggml_tensor* ffn_gate_up = nullptr;  // fused (set only when filled)
};

class TextDecoder {
 public:
  TextDecoder() = default;
  ~TextDecoder();
  TextDecoder(const TextDecoder&) = delete;
  TextDecoder& operator=(const TextDecoder&) = delete;

  bool load_model(const std::string& path);

  bool init_kv_cache(int capacity);
  bool forward_with_audio(const int32_t* tokens, int n_tokens, const float* audio, int n_audio, int audio_pos,
                          int n_past, std::vector<float>& logits);
  bool reserve_single_token_graph(int max_pos);
  bool init_batch_kv_cache(int capacity, int batch);
  bool reserve_batch_step_graph(int batch, int max_pos);
  bool forward_batch_prefill(const int32_t* tokens, int T, const float* audio, int n_audio, int audio_pos, int batch,
                             std::vector<float>& logits);
  bool forward_batch_step(const int32_t* tokens, int batch, int position, std::vector<float>& logits);
  void release_batch_kv_cache();

  std::string token_to_text(int id) const;
  std::string tokens_to_text(const std::vector<int>& ids) const;

  const std::string& error() const { return error_; }
  bool loaded() const { return loaded_; }
  bool is_stop(int32_t id) const { return id == stop_eot || id == stop_eos; }
  void set_n_threads(int n);
  // Asked between the nodes of the CPU graphs; true aborts the computation.
  void set_abort_callback(ggml_abort_callback callback, void* data);

  // Hyperparameters and ids (set by load_model).
  int n_vocab = 151936, n_embd = 1024, n_layer = 28, n_head = 16, n_head_kv = 8, n_ff = 3072, head_dim = 128;
  float rms_eps = 1e-6f, rope_theta = 1000000.0f;
  int32_t stop_eot = 151643, stop_eos = 151645;
  int32_t audio_start_id = 151669, audio_end_id = 151670, audio_pad_id = 151676;
  SpecialTokens special;  // the fixed ids, as they were when the model loaded

  ggml_tensor* token_embd = nullptr;
  ggml_tensor* output_norm = nullptr;
  ggml_tensor* output = nullptr;  // the same tensor as token_embd
  std::vector<DecoderLayer> layers;
  std::vector<std::string> vocab;

  int kv_capacity() const { return kv_capacity_; }
  int n_past() const { return n_past_; }
  int batch_kv_capacity() const { return batch_kv_capacity_; }
  int batch_size() const { return batch_size_; }
  int reserved_step_pos() const { return reserved_step_pos_; }

 private:
  struct Graph {
    ggml_context* ctx = nullptr;
    ggml_cgraph* graph = nullptr;
    ggml_tensor* inp_tokens = nullptr;
    ggml_tensor* inp_pos = nullptr;
    ggml_tensor* fa_mask = nullptr;
    ggml_tensor* kv_row = nullptr;  // the cache row a step writes (I64)
    ggml_tensor* inp_audio = nullptr;
    ggml_tensor* logits = nullptr;
  };
  struct Cache {
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    std::vector<ggml_tensor*> k, v;
    void release();
  };
  // Attention of one layer; q, k, v: [head_dim, heads, T, B]. Writes k and v
  // into the cache at `pos` and attends over positions 0 .. pos + T - 1.
  // With `row` (one token, one sequence) the cache row is that input's value
  // instead and the attention runs over the first `window` rows, which the
  // mask limits: the graph then serves every position inside the window.
  ggml_tensor* layer(ggml_context* ctx, ggml_cgraph* gf, const DecoderLayer& L, ggml_tensor* x, ggml_tensor* pos,
                     ggml_tensor* mask, ggml_tensor* kc, ggml_tensor* vc, int n_past, int T, int B,
                     ggml_tensor* row = nullptr, int window = 0);
  ggml_tensor* head(ggml_context* ctx, ggml_tensor* x);
  ggml_tensor* splice(ggml_context* ctx, ggml_tensor* x, ggml_tensor* audio, int audio_pos, int n_audio, int T);
  Graph new_graph();
  Graph build_prompt_graph(int n_tokens, int n_past, int n_audio, int audio_pos);
  // One token of the single sequence at any position below `window`.
  Graph build_step_graph(int window);
  // The window a step at n_past attends over.
  int step_window(int n_past) const;
  // One token through the kept step graph (built and allocated again only
  // when the window moves on or another graph used the scheduler).
  bool step(int32_t token, int n_past, std::vector<float>& logits);
  // Frees the kept step graph and releases the scheduler's allocation of it.
  void drop_step_graph();
  Graph build_batch_prefill_graph(int T, int n_audio, int audio_pos, int batch);
  Graph build_batch_step_graph(int batch, int pos);
  void free_graph(Graph& g);
  // Allocates a built graph on the scheduler; on failure frees it and sets
  // error_ to the text for the step that failed.
  bool alloc_graph(Graph& g, const char* build_error, const char* alloc_error);
  bool compute(Graph& g, const char* error);
  // Loaded, batch equals the batch cache's, 0 <= position < limit.
  bool check_batch(int batch, int position, int limit);
  // Every id is a row of the embedding table.
  bool check_tokens(const int32_t* tokens, int64_t n);
  bool read_logits(const Graph& g, std::vector<float>& logits);
  // Computes the graph and reads its logits into `logits` (left as they were
  // on failure); the graph is freed either way.
  bool compute_logits(Graph& g, const char* error, std::vector<float>& logits);
  bool alloc_cache(Cache& c, int capacity, int batch, const char* kname, const char* vname, const char* ctx_error,
                   const char* buf_error);
  void release_weights();
  void release_backends();

  Weights weights_;
  vx_common::ThreadPool cpu_pool_;  // freed after the backend
  ggml_backend_t cpu_backend_ = nullptr;
  ggml_backend_t gpu_backend_ = nullptr;
  ggml_backend_sched_t sched_ = nullptr;
  std::vector<uint8_t> meta_pool_;

  Cache kv_;
  int kv_capacity_ = 0;
  int n_past_ = 0;
  Cache batch_kv_;
  int batch_kv_capacity_ = 0;
  int batch_size_ = 0;
  std::vector<uint16_t> zero_mask_;
  // The step graph stays allocated on the scheduler from one token to the
  // next; building any other graph drops it first (they share meta_pool_).
  Graph step_;
  int step_window_ = 0;
  std::vector<uint16_t> step_mask_;
  int reserved_step_pos_ = -1;
  bool loaded_ = false;
  std::string error_;
};

}  // namespace qwen3_asr
