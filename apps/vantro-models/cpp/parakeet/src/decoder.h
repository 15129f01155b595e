// The TDT (token-and-duration transducer) decoder: an LSTM prediction
// network and a joint network scoring V + 1 tokens and a set of durations,
// run greedily on the decoder's own backend.
//
// Per utterance the encoder frames go through the joint's encoder side in
// one product, and layer 0's input product of every embedding row is made
// once at load (a table). Each step runs one graph: after a token, the prediction
// network (both LSTM layers and the joint's prediction side) together with
// the joint's output for the step's frame; after a blank, whose state and
// last token, and so prediction, are the same as before, only the joint's
// output from the frame and the kept prediction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>

#include "parakeet.h"
#include "vx_common/thread_pool.hpp"

namespace parakeet {

class GGUFLoader;

// A small graph whose tensors all live in one backend buffer.
struct StaticGraph {
  ggml_context* ctx = nullptr;
  ggml_cgraph* graph = nullptr;
  ggml_backend_buffer_t buffer = nullptr;

  StaticGraph() = default;
  StaticGraph(const StaticGraph&) = delete;
  StaticGraph& operator=(const StaticGraph&) = delete;
  ~StaticGraph() { reset(); }
  void reset();
};

class TdtDecoder {
 public:
  static constexpr const char* kName = "tdt_decoder";

  // Throws std::runtime_error with the construction texts (backend, tensor
  // types and shapes).
  TdtDecoder(GGUFLoader& loader, bool use_gpu, int32_t gpu_index);
  ~TdtDecoder();
  TdtDecoder(const TdtDecoder&) = delete;
  TdtDecoder& operator=(const TdtDecoder&) = delete;

  // (token, frame) pairs of a greedy decoding of T frames of D floats.
  std::vector<std::pair<int32_t, int32_t>> greedy_decode(const float* frames, int32_t n_frames, int32_t dim,
                                                         const pkt_hotword_boost* boost);

  int32_t vocab_size() const { return vocab_; }  // V, without the blank
  int32_t blank_id() const { return vocab_; }
  int32_t num_durations() const { return n_out_ - vocab_ - 1; }
  int32_t encoder_dim() const { return enc_dim_; }
  ggml_backend_t backend() const { return backend_.get(); }
  // Threads of the decoder's graphs (kStepThreads unless a benchmark asks).
  void set_n_threads(int n) { pool_.set_n_threads(n); }
  int n_threads() const { return pool_.n_threads(); }
  // A step reads every weight of the prediction and joint networks once
  // (about 24 MB at the full size in F32) and does little else, so its
  // time is what one core can read from memory; a few cores read it in a
  // fraction of that time, more add little.
  static constexpr int kStepThreads = 4;

  // Graph computations of the last greedy_decode (benchmark and tests).
  struct Counts {
    int64_t steps = 0;
    int64_t predictions = 0;
    int64_t computes = 0;
  };
  const Counts& counts() const { return counts_; }

 private:
  void build_input_table();
  void build_predict();
  // The joint's output layer on `joint_in` (encoder side plus prediction side).
  ggml_tensor* joint_output(ggml_context* ctx, ggml_tensor* joint_in) const;
  void build_joint();
  void project_frames(const float* frames, int32_t n_frames);
  void compute(ggml_cgraph* graph, const char* what);

  struct BackendFree {
    void operator()(ggml_backend* b) const { ggml_backend_free(b); }
  };
  // Declared before the backend: freed after it.
  vx_common::ThreadPool pool_;
  // Declared before the graphs and weights, which live on it: freed after them.
  std::unique_ptr<ggml_backend, BackendFree> backend_;
  int32_t emb_dim_ = 0;   // E
  int32_t vocab_ = 0;     // V
  int32_t hidden_ = 0;    // H
  int32_t enc_dim_ = 0;   // D
  int32_t joint_ = 0;     // J
  int32_t n_out_ = 0;     // N

  // Weights, biases F32 [n].
  StaticGraph weights_;
  ggml_tensor *embed_ = nullptr, *l0_wx_ = nullptr, *l0_wh_ = nullptr, *l1_wx_ = nullptr, *l1_wh_ = nullptr;
  ggml_tensor *enc_w_ = nullptr, *pred_w_ = nullptr, *out_w_ = nullptr;
  ggml_tensor *l0_b_ = nullptr, *l1_b_ = nullptr, *enc_b_ = nullptr, *pred_b_ = nullptr, *out_b_ = nullptr;

  // Layer 0's input products, F32 [4H, V + 2]: column k for token k, column
  // V + 1 for the zero input before the first token.
  StaticGraph input_table_;
  ggml_tensor* l0_table_ = nullptr;
  // Prediction step: the table column (token, or V + 1 before the first
  // token), state and the frame's encoder side in; state, the joint's
  // prediction side and the step's logits out.
  StaticGraph predict_;
  ggml_tensor *p_token_ = nullptr, *p_enc_ = nullptr, *p_logits_ = nullptr;
  ggml_tensor* p_state_in_[4] = {};
  ggml_tensor* p_state_out_[4] = {};
  ggml_tensor* p_pred_ = nullptr;
  // Joint step: encoder side plus prediction side in, logits out.
  StaticGraph joint_graph_;
  ggml_tensor *j_in_ = nullptr, *j_out_ = nullptr;
  // Encoder side of the joint for a whole utterance: the graph is made for
  // each new T' (a short utterance after a long one projects only its own
  // frames), its memory comes from one allocator that keeps its buffer.
  struct GallocrFree {
    void operator()(ggml_gallocr* a) const { ggml_gallocr_free(a); }
  };
  std::unique_ptr<ggml_gallocr, GallocrFree> project_alloc_;
  StaticGraph project_;
  ggml_tensor *e_in_ = nullptr, *e_out_ = nullptr;
  int32_t project_frames_ = 0;

  std::vector<float> state_[4], next_state_[4];  // h0, c0, h1, c1
  std::vector<float> enc_proj_, pred_, joint_in_, logits_;
  Counts counts_;
};

// The context's decoder and the loader it was built from.
struct DecoderHolder {
  GGUFLoader* loader = nullptr;
  std::unique_ptr<TdtDecoder> decoder;
};

// Token ids of a greedy decoding. Throws "Decoder not initialized" when the
// holder has none, "encoder feature dim mismatch" for a D other than the
// decoder's.
std::vector<int32_t> tdt_decode_tokens(DecoderHolder& holder, const float* frames, int32_t n_frames,
                                       int32_t dim, const pkt_hotword_boost* boost);

}  // namespace parakeet
