// Small Qwen3-ASR model files for the tests and the benchmark, and the bridge
// to the NumPy reference (qwen3_reference.py, run with /usr/bin/python3).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <ggml.h>

#include "kavlo/testing/gguf_writer.hpp"
#include "model_file.hpp"

namespace qwen3_test {

struct ModelSpec {
  // audio encoder
  int enc_layers = 2, enc_d = 32, enc_heads = 4, enc_ff = 64, conv_channels = 4, n_mels = 128;
  // text decoder
  int n_embd = 32, n_layer = 2, n_head = 4, n_head_kv = 2, head_dim = 8, n_ff = 48, n_vocab = 64;
  float rope_theta = 10000.0f;
  // Gain of the first decoder layer's FFN output (ffn_down). With seeded
  // weights greedy decoding repeats one token (what the other layers add
  // outweighs the token); a large gain (100) makes each next token a random
  // function of the last one, and the tokens then vary.
  float first_ffn_gain = 1.0f;
  bool with_encoder = true;
  bool with_decoder = true;
  bool with_vocab = true;
  // Keys llama.cpp reads for a "qwen3" model (decoder-only files).
  bool llama_keys = false;
  ggml_type matrix_type = GGML_TYPE_F32;  // 2-D weights and the embedding
  ggml_type conv_type = GGML_TYPE_F32;
  uint64_t seed = 1;
  std::set<std::string> omit;                            // tensors left out
  std::map<std::string, ggml_type> type_of;              // per-tensor types
  std::map<std::string, std::vector<int64_t>> shape_of;  // per-tensor shapes
  std::map<std::string, std::vector<float>> values;      // per-tensor values
  std::function<void(kavlo::testing::GgufWriter&)> extra;
  std::vector<std::string> vocab;  // empty: the default test vocabulary
  bool write_hparams = true;       // false: no "qwen3-asr." keys at all
};

// The fixed ids inside the 64-token test vocabulary.
qwen3_asr::SpecialTokens small_tokens();
// Audio start, end and placeholder ids of the test model.
constexpr int32_t kAudioStart = 8, kAudioEnd = 9, kAudioPad = 10;
// The test vocabulary (64 strings, control tokens at the special ids).
std::vector<std::string> small_vocab(int n);

void write_model(const ModelSpec& spec, const std::filesystem::path& path);

// The shapes of the released model (18-layer encoder, 28-layer decoder, F16).
ModelSpec full_size_spec();

// Gives loads these token ids while alive (then the ones before).
class TokensScope {
 public:
  explicit TokensScope(const qwen3_asr::SpecialTokens& t) : t_(t) {
    before_ = qwen3_asr::set_special_tokens_override(&t_);
  }
  ~TokensScope() { qwen3_asr::set_special_tokens_override(before_); }
  TokensScope(const TokensScope&) = delete;
  TokensScope& operator=(const TokensScope&) = delete;

 private:
  qwen3_asr::SpecialTokens t_;
  const qwen3_asr::SpecialTokens* before_ = nullptr;
};

void write_bytes(const std::filesystem::path& path, const void* data, size_t n);
std::vector<float> read_f32(const std::filesystem::path& path);
std::vector<int32_t> read_i32(const std::filesystem::path& path);
// Runs the reference with these arguments; throws when it fails.
void run_reference(const std::vector<std::string>& args);

double max_abs_diff(const std::vector<float>& a, const std::vector<float>& b);
double max_abs(const std::vector<float>& a);

}  // namespace qwen3_test
