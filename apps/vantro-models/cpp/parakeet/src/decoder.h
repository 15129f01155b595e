// The TDT (token-and-duration transducer) decoder: an LSTM prediction
// network and a joint network scoring V + 1 tokens and a set of durations,
// run greedily. The matrix products are small one-operation ggml graphs on
// the decoder's own backend; the rest runs on the host.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <ggml-backend.h>
#include <ggml.h>

#include "parakeet.h"

namespace parakeet {

class GGUFLoader;

// One weight matrix and its product (or row lookup) as a graph of one operation.
struct OneOpGraph {
  std::string name;
  int32_t n_in = 0;
  int32_t n_out = 0;
  ggml_context* ctx = nullptr;
  ggml_cgraph* graph = nullptr;
  ggml_tensor* weight = nullptr;
  ggml_tensor* input = nullptr;
  ggml_tensor* output = nullptr;
  ggml_backend_t backend = nullptr;  // borrowed
  ggml_backend_buffer_t buffer = nullptr;

  OneOpGraph() = default;
  OneOpGraph(const OneOpGraph&) = delete;
  OneOpGraph& operator=(const OneOpGraph&) = delete;
  ~OneOpGraph();

  // out = W * in (n_in floats in, n_out floats out).
  void run(const float* in, float* out);
  // out = row `id` of W.
  void run_lookup(int32_t id, float* out);

 private:
  void compute();
};

class TdtDecoder {
 public:
  static constexpr const char* kName = "tdt_decoder";

  // Throws std::runtime_error with the construction texts (backend, shapes,
  // sizes, bias types).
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

 private:
  void lstm_step(OneOpGraph& wx, OneOpGraph& wh, const std::vector<float>& bias, const float* input,
                 std::vector<float>& h, std::vector<float>& c);

  struct BackendFree {
    void operator()(ggml_backend* b) const { ggml_backend_free(b); }
  };
  // Declared before the graphs, which borrow it: freed after them.
  std::unique_ptr<ggml_backend, BackendFree> backend_;
  int32_t emb_dim_ = 0;   // E
  int32_t vocab_ = 0;     // V
  int32_t hidden_ = 0;    // H
  int32_t enc_dim_ = 0;   // D
  int32_t joint_ = 0;     // J
  int32_t n_out_ = 0;     // N

  OneOpGraph embed_, l0_wx_, l0_wh_, l1_wx_, l1_wh_, enc_proj_, pred_proj_, out_proj_;
  std::vector<float> l0_bias_, l1_bias_, enc_bias_, pred_bias_, out_bias_;
  std::vector<float> h0_, c0_, h1_, c1_, h0s_, c0s_, h1s_, c1s_;
  int32_t last_token_ = -1;
  std::vector<float> gates_x_, gates_h_, pred_out_, enc_out_, pred_proj_out_, joint_hidden_, logits_, emb_;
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
