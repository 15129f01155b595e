// Internals of the GLiNER recogniser, shared by its sources, its tests and
// its benchmark: the model file loader, the word splitter and prompt
// tokenizer, the encoder, the span head, span decoding and the batch driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <ggml-backend.h>
#include <ggml.h>

#include "vx_common/thread_pool.hpp"

#include "gliner.h"
#include "vx_common/gguf_image.hpp"
#include "vx_common/gguf_weights.hpp"

namespace kavlo::spm {
class Processor;
}

namespace gliner {

// ---- model file ------------------------------------------------------------------

struct Hparams {
  uint32_t n_layers = 0;
  uint32_t d_model = 0;  // encoder width d
  uint32_t d_ff = 0;
  uint32_t n_heads = 0;
  uint32_t pos_buckets = 0;  // P
  uint32_t max_rel_pos = 0;  // M, rows of the relative-position table
  uint32_t max_pos = 0;      // T_max
  float ln_eps = 1e-7f;
  uint32_t d_proj = 0;  // D
  uint32_t lstm_hidden = 0;
  uint32_t max_width = 0;  // W
  uint32_t span_mlp_inner = 0, prompt_mlp_inner = 0, max_len = 0, vocab_size = 0;
  int32_t ent_token = 0, sep_token = 0, cls_token = 0, text_sep_token = 0, pad_token = 0, unk_token = 0;
};

constexpr size_t kBitmapBytes = 8192;  // one bit per code point U+0000..U+FFFF

class GgufLoader {
 public:
  GgufLoader() = default;
  ~GgufLoader();
  GgufLoader(const GgufLoader&) = delete;
  GgufLoader& operator=(const GgufLoader&) = delete;

  bool load(const std::string& path, ggml_backend_t backend, std::string* error);

  const Hparams& hparams() const { return hp_; }
  const std::vector<uint8_t>& spm_model() const { return spm_; }
  const std::vector<uint8_t>& word_bitmap() const { return word_bmp_; }
  const std::vector<uint8_t>& ws_bitmap() const { return ws_bmp_; }
  // True when the weights are used in place from the file mapping.
  bool mapped() const { return weights_.mapped(); }
  // The named tensor of the file, or nullptr.
  ggml_tensor* tensor(const std::string& name) const;
  // Checks a tensor's type and shape (ggml order) against the file's
  // directory; "" when it fits, else the reason.
  std::string check(const std::string& name, const vx_common::TypeSet& types,
                    const std::vector<int64_t>& shape) const;

 private:
  bool read_keys(std::string* error);

  vx_common::GgufImage image_;
  vx_common::GgufWeights weights_;
  Hparams hp_;
  std::vector<uint8_t> spm_, word_bmp_, ws_bmp_;
  std::unordered_map<std::string, ggml_tensor*> tensors_;
  bool loaded_ = false;
};

// Test hook (KAVLO_TEST_HOOKS builds): the copy path of the loader even
// where the device could wrap the file mapping.
void set_force_copy_load_for_testing(bool on);

// ---- words and prompts -----------------------------------------------------------

struct WordList {
  std::vector<std::string> words;
  std::vector<std::pair<uint32_t, uint32_t>> offsets;  // byte range of each word, end exclusive
};

struct EncoderInput {
  std::vector<int32_t> input_ids;
  std::vector<int32_t> ent_positions;  // per label: index of its entity marker
  std::vector<int32_t> word_starts;    // per word: index of its first piece
  std::vector<std::string> words;
  std::vector<std::pair<uint32_t, uint32_t>> word_offsets;
};

// Lenient UTF-8: the code point at p and its length in bytes.
uint32_t decode_code_point(const std::string& s, size_t p, size_t* len);

// Splits a text into words by the two code-point bitmaps.
WordList split_words(const std::string& text, const std::vector<uint8_t>& word_bmp,
                     const std::vector<uint8_t>& ws_bmp);

class Tokenizer {
 public:
  Tokenizer();
  ~Tokenizer();
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  WordList split_words(const std::string& text) const;
  EncoderInput build_encoder_input(const std::vector<std::string>& words,
                                   const std::vector<std::string>& labels) const;
  EncoderInput tokenize_text(const std::string& text, const std::vector<std::string>& labels) const;
  // Pieces of the model (0 when not loaded).
  int piece_count() const;

 private:
  friend std::unique_ptr<Tokenizer> gliner_tokenizer_load(const Hparams& hp, const std::vector<uint8_t>& spm,
                                                          const std::vector<uint8_t>& word_bmp,
                                                          const std::vector<uint8_t>& ws_bmp);
  std::vector<int32_t> encode(const std::string& s) const;

  const Hparams* hp_ = nullptr;
  const std::vector<uint8_t>* word_bmp_ = nullptr;
  const std::vector<uint8_t>* ws_bmp_ = nullptr;
  std::unique_ptr<kavlo::spm::Processor> sp_;
  bool ok_ = false;
  std::string error_;
};

// Never null (nullptr only when memory is exhausted); check ok().
std::unique_ptr<Tokenizer> gliner_tokenizer_load(const Hparams& hp, const std::vector<uint8_t>& spm,
                                                 const std::vector<uint8_t>& word_bmp,
                                                 const std::vector<uint8_t>& ws_bmp);

// ---- encoder ---------------------------------------------------------------------

// Bucket index (P + bucket, clamped to 0..2P-1) of the relative distance r.
int32_t relative_bucket(int64_t r, uint32_t P, uint32_t M);
// The table of a length T: row i, column j holds the bucket of i - j.
std::vector<int32_t> build_relative_buckets(int T, uint32_t P, uint32_t M);

class Encoder {
 public:
  Encoder() = default;
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  bool init(const GgufLoader& loader, ggml_backend_t primary, ggml_backend_t fallback, std::string* error);
  // ids and doc_ids B x T row-major (doc_ids may be empty); out B x T x D.
  bool forward_batch(int B, int T, const std::vector<int32_t>& ids, const std::vector<int32_t>& doc_ids,
                     std::vector<float>* out, std::string* error);
  // Rows of the token embedding table.
  int64_t vocab_rows() const { return tok_embd_ ? tok_embd_->ne[1] : 0; }

 private:
  struct Layer {
    ggml_tensor *q_w, *q_b, *k_w, *k_b, *v_w, *v_b, *o_w, *o_b, *attn_norm_w, *attn_norm_b;
    ggml_tensor *up_w, *up_b, *down_w, *down_b, *ffn_norm_w, *ffn_norm_b;
    ggml_tensor *pos_k, *pos_q;  // position keys and queries of rel_n, precomputed
  };
  const Hparams* hp_ = nullptr;
  ggml_backend_t primary_ = nullptr;
  ggml_tensor *tok_embd_ = nullptr, *embd_norm_w_ = nullptr, *embd_norm_b_ = nullptr;
  ggml_tensor *proj_w_ = nullptr, *proj_b_ = nullptr;
  std::vector<Layer> layers_;
  ggml_context* rel_ctx_ = nullptr;
  ggml_backend_buffer_t rel_buf_ = nullptr;
  ggml_tensor* rel_n_ = nullptr;
  ggml_backend_sched_t sched_ = nullptr;
};

// ---- span head -------------------------------------------------------------------

struct BatchedInput {
  const std::vector<float>* words = nullptr;    // N x D
  int32_t n_words = 0;
  const std::vector<float>* prompts = nullptr;  // K x D
};

struct SpanOutput {
  std::vector<float> scores;  // N x W x K
  int32_t n_words = 0, max_width = 0, n_labels = 0;
};

class SpanHead {
 public:
  SpanHead() = default;
  ~SpanHead();
  SpanHead(const SpanHead&) = delete;
  SpanHead& operator=(const SpanHead&) = delete;

  bool init(const GgufLoader& loader, ggml_backend_t primary, ggml_backend_t fallback, std::string* error);
  bool forward_batch(const std::vector<BatchedInput>& inputs, int D, int K, std::vector<SpanOutput>* out,
                     std::string* error);

 private:
  struct Mlp {
    ggml_tensor *w1, *b1, *w2, *b2;
  };
  struct Lstm {
    ggml_tensor *ih_w, *ih_b, *hh_w, *hh_b;
  };
  const Hparams* hp_ = nullptr;
  Lstm fwd_{}, bwd_{};
  Mlp prompt_{}, start_{}, end_{}, out_{};
  ggml_backend_sched_t sched_ = nullptr;
  ggml_context* ctx_ = nullptr;
};

// ---- decoding --------------------------------------------------------------------

struct SpanCandidate {
  int32_t start = 0, end = 0, label = 0;
  float score = 0.0f;
};

std::vector<SpanCandidate> decode_spans(const float* scores, int N, int W, int K, int n_words, bool flat_spans,
                                        bool multi_label, float threshold);

// ---- batch driver ----------------------------------------------------------------

struct PredictedEntity {
  int32_t start = 0, end = 0, start_word = 0, end_word = 0;
  std::string text, label;
  float score = 0.0f;
};

// The batching settings, read from the environment on every call.
struct BatchLimits {
  int t_pack = 64;
  int b_max = 32;
  int span_b_max = 64;
  bool disable_bucket = false;
};
BatchLimits batch_limits_from_env();

// One encoder row: packed chunks, each (chunk index, first token in the row).
struct TokenPack {
  std::vector<int32_t> ids, doc_ids;
  int32_t length = 0;
  std::vector<std::pair<size_t, int32_t>> members;
};

// Packs chunks of the given token counts in order (first pack that fits
// within min(max(n, t_pack), t_max), else a new one).
std::vector<TokenPack> pack_chunks(const std::vector<const std::vector<int32_t>*>& chunk_ids, int t_pack, int t_max);
// Cuts n words into chunks [a, e) for which fits(a, e) holds: ends are
// tried at a+1, a+2, a+4, a+8, a+16, then in steps of 16 while within n,
// and after the first end that does not fit, back down to one past the best.
// False, with *failed_at = a, when not even one word fits.
bool split_chunks(size_t n, const std::function<bool(size_t, size_t)>& fits,
                  std::vector<std::pair<size_t, size_t>>* chunks, size_t* failed_at);
// Memory bounds of one call, below the row and chunk limits: the attention
// scores of one encoder call (rows x T x T x heads) and the padded spans of
// one span-head call. Rows and chunks are independent, so splitting a batch
// changes no result.
constexpr size_t kMaxScoresPerCall = size_t{1} << 25;
constexpr size_t kMaxSpansPerCall = 16384;
size_t encoder_rows_per_call(int T, uint32_t heads);
// The bucket lengths, ascending.
std::vector<int> bucket_lengths(int t_max, bool disable_bucket);

}  // namespace gliner

// ---- the handle ------------------------------------------------------------------

struct Gliner {
  std::unique_ptr<gliner::GgufLoader> loader;
  std::unique_ptr<gliner::Tokenizer> tokenizer;
  std::unique_ptr<gliner::Encoder> encoder;
  std::unique_ptr<gliner::SpanHead> span_head;
  vx_common::ThreadPool cpu_pool;  // of the CPU backend; freed after it
  ggml_backend_t primary = nullptr, fallback = nullptr;
  std::string error;      // internal, set by load and prediction
  std::string api_error;  // returned by gliner_last_error
  std::string backend_name;
  int n_threads = 0;  // CPU threads; 0: up to 4

  ~Gliner();
  // Frees the model and the backends (the handle is empty afterwards).
  void release();
  // Sets the CPU threads of a loaded handle's backends.
  void set_threads(int n);
  bool load(const std::string& path, std::string* error_out);
  std::vector<std::vector<gliner::PredictedEntity>> predict_batch(const std::vector<std::string>& texts,
                                                                  const std::vector<std::string>& labels,
                                                                  bool flat_spans, bool multi_label,
                                                                  float threshold, GlinerBatchStats* stats);
};
