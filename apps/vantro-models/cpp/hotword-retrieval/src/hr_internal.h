// Internals of the hot-word retrieval model, shared by its sources, its
// tests and its benchmark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <ggml-backend.h>
#include <ggml.h>

#include "hotword_retrieval.h"
#include "vantro/models/utils/bpe_tokenizer.hpp"
#include "vx_common/gguf_image.hpp"
#include "vx_common/gguf_weights.hpp"
#include "vx_common/thread_pool.hpp"

namespace kavlo::spm {
class Processor;
}

namespace hr {

// Sizes of the audio encoder. Real files always have the defaults; test
// builds can narrow them for models loaded afterwards.
struct AudioDims {
  int d = 512;
  int heads = 4;
  int ffn = 2048;
  int taps = 11;
  int n_blocks = 49;
  int n_tp_blocks = 20;
};
AudioDims audio_dims();
// Test hooks (defined only in test builds, KAVLO_TEST_HOOKS): narrower audio
// encoders (nullptr restores the defaults), and the copy path of the loader
// even where the device could use the file mapping.
void set_audio_dims_for_testing(const AudioDims* dims);
void set_force_copy_load_for_testing(bool on);
bool force_copy_load();

constexpr int kInputWidth = 560;  // 80 mels x 7 stacked frames

// ---- audio front end ---------------------------------------------------------

struct FrontEndConfig {
  int sample_rate = 16000;
  int n_mels = 80;
  int frame_length_ms = 25;
  int frame_shift_ms = 10;
  int lfr_m = 7;
  int lfr_n = 6;
  float low_freq = 20.0f;
  float high_freq = 0.0f;
  float log_floor = 1.1920929e-07f;
  float preemph = 0.97f;
  float sample_scale = 32768.0f;
};

// Mel filter bank, n_mels rows of n_bins = n_fft / 2 weights.
std::vector<float> mel_bank(int n_mels, int n_fft, float sample_rate, float low, float high);

class HrFrontEnd {
 public:
  // Empty with *error set on an invalid configuration or CMVN length.
  static std::optional<HrFrontEnd> create(const FrontEndConfig& cfg, const float* shift, const float* scale,
                                          size_t n, std::string* error);
  // Log-mel frames (L rows of n_mels), before stacking.
  std::vector<float> fbank(const float* pcm, size_t n, int* n_frames) const;
  // LFR rows after CMVN (T rows of n_mels * lfr_m); returns T.
  int compute(const float* pcm, size_t n, std::vector<float>& out) const;
  int width() const { return cfg_.n_mels * cfg_.lfr_m; }

 private:
  FrontEndConfig cfg_;
  int frame_len_ = 400, shift_ = 160, n_fft_ = 512, n_bins_ = 256;
  std::vector<float> window_, bank_, cmvn_shift_, cmvn_scale_;
};

// Sinusoidal positions 1..T of width D, T rows.
std::vector<float> position_encoding(int T, int D);

// ---- graphs ------------------------------------------------------------------

struct SanmBlock {
  ggml_tensor *qkv_w = nullptr, *qkv_b = nullptr, *out_w = nullptr, *out_b = nullptr, *fsmn = nullptr;
  ggml_tensor *w1 = nullptr, *b1 = nullptr, *w2 = nullptr, *b2 = nullptr;
  ggml_tensor *n1_w = nullptr, *n1_b = nullptr, *n2_w = nullptr, *n2_b = nullptr;
  int in = 512;
};

struct SanmEncoder {
  AudioDims dims;
  SanmBlock first;
  std::vector<SanmBlock> blocks, tp_blocks;
  ggml_tensor *after_w = nullptr, *after_b = nullptr, *tp_w = nullptr, *tp_b = nullptr;
};

struct ProjHead {
  ggml_tensor *w0 = nullptr, *b0 = nullptr, *w3 = nullptr, *b3 = nullptr, *ln_w = nullptr, *ln_b = nullptr;
  int in = 512, hidden = 1536, out = 768;
};

// x_in and pos [560, T] -> [d, T].
ggml_tensor* sanm_graph(ggml_context* ctx, ggml_cgraph* gf, const SanmEncoder& enc, ggml_tensor* x_in,
                        ggml_tensor* pos);
// x [in, cols] -> unit columns [out, cols].
ggml_tensor* proj_head_graph(ggml_context* ctx, const ProjHead& head, ggml_tensor* x);

enum class TextArch { Gemma3Embed = 0, JinaEurobert = 1 };

struct TextLayer {
  ggml_tensor *ln_in = nullptr, *ln_pa = nullptr, *ln_prf = nullptr, *ln_pof = nullptr, *q_norm = nullptr,
              *k_norm = nullptr;
  ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr, *o = nullptr, *gate = nullptr, *up = nullptr, *down = nullptr;
  bool local = false;
};

struct TextEncoder {
  TextArch arch = TextArch::Gemma3Embed;
  ggml_tensor* embed = nullptr;
  std::vector<TextLayer> layers;
  ggml_tensor* final_norm = nullptr;
  ggml_tensor *dense0 = nullptr, *dense1 = nullptr;
  int n_layers = 24, d_model = 768, n_q_heads = 3, n_kv_heads = 1, head_dim = 256, d_ff = 1152, dense_mid = 3072;
  float rms_eps = 1e-6f, rope_theta_full = 1000000.0f, rope_theta_local = 10000.0f;
  float embed_scale = 1.0f, attn_scale = 1.0f;
  int64_t vocab = 0;
};

// tokens, pos [f] (I32); mask [f, f] or null; pool_idx [c] (jina) or
// pool_w [f, c] (gemma) or both null for one text. -> [d_model, c].
ggml_tensor* text_encoder_graph(ggml_context* ctx, ggml_cgraph* gf, const TextEncoder& enc, ggml_tensor* tokens,
                                ggml_tensor* pos, ggml_tensor* mask, ggml_tensor* pool_idx, ggml_tensor* pool_w);

// ---- tokenizers --------------------------------------------------------------

// SentencePiece BPE with byte fallback, run by the sentencepiece library on a
// model built from the file's tokenizer.ggml.* keys.
class SpmTokenizer {
 public:
  SpmTokenizer();
  ~SpmTokenizer();
  bool load(const vx_common::GgufImage& g, std::string* error);
  std::vector<int32_t> encode(const std::string& text, bool add_special) const;
  int32_t eos() const { return eos_; }
  size_t size() const { return n_tokens_; }

 private:
  std::unique_ptr<kavlo::spm::Processor> sp_;
  int32_t bos_ = 2, eos_ = 1;
  size_t n_tokens_ = 0;
};

// Byte-level BPE in the Llama-3 manner, run by the runtime's BPE tokenizer.
class BpeTokenizer {
 public:
  bool load(const vx_common::GgufImage& g, std::string* error);
  std::vector<int32_t> encode(const std::string& text, bool add_special) const;
  int32_t eos() const { return eos_; }
  size_t size() const { return n_tokens_; }

 private:
  std::optional<vantro::models::BpeTokenizer> bpe_;
  int32_t bos_ = 128000, eos_ = 128001;
  bool add_bos_ = false, add_eos_ = true;
  size_t n_tokens_ = 0;
};

// The prompt for retrieval: query (mode 1) or document (anything else).
std::string format_retrieval_prompt(bool bpe, const std::string& text, int mode);

// Packs of texts for one graph each: (first, count), in order; a pack takes
// texts while its token total stays within `budget` and always its first.
std::vector<std::pair<size_t, size_t>> plan_text_packs(const std::vector<size_t>& lengths, size_t budget = 2048);

// Top-k over precomputed rows.
void top_k_scores(const float* queries, size_t n_queries, const float* pool, size_t n_pool, size_t dim, size_t k,
                  int32_t* out_indices, float* out_scores);

}  // namespace hr

// ---- the model ---------------------------------------------------------------

struct HrModel {
  // File and weights.
  vx_common::GgufImage image;
  std::string arch;
  vx_common::GgufWeights weights;
  // Derived weights.
  ggml_context* derived_ctx = nullptr;
  ggml_backend_buffer_t derived_buf = nullptr;
  // Parts.
  std::optional<hr::HrFrontEnd> front_end;
  hr::SanmEncoder audio;
  hr::ProjHead audio_proj, text_proj;
  hr::TextEncoder text;
  hr::SpmTokenizer spm;
  hr::BpeTokenizer bpe;
  bool use_bpe = false;
  // Compute.
  vx_common::ThreadPool cpu_pool;  // of the CPU backend; freed after it
  ggml_backend_t primary = nullptr, fallback = nullptr;
  ggml_backend_sched_t sched = nullptr;
  ggml_context *audio_in_ctx = nullptr, *audio_graph_ctx = nullptr, *text_in_ctx = nullptr,
               *text_graph_ctx = nullptr;
  // Settings.
  int proj_dim = 768, hop_ms = 60, max_tokens = 64, n_threads = 4;
  bool verbose = false;

  std::vector<int32_t> tokenize(const std::string& prompted) const;
};
