// The contract of the recogniser's GGUF file that the encoder and the decoder
// share: the "qwen3-asr." hyperparameter keys with their defaults, the fixed
// token ids, and the checks every key and tensor passes at load.
//
// All checking of the file lives here, so that a malformed file is refused
// with a text naming the key or tensor (instead of an abort inside ggml, or
// graphs reading past a tensor's data).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <ggml.h>

#include "vx_common/gguf_image.hpp"

namespace qwen3_asr {

struct Hparams {
  // audio encoder
  int32_t enc_n_layer = 18;
  int32_t enc_d_model = 896;
  int32_t enc_n_head = 14;
  int32_t enc_n_ff = 3584;
  int32_t conv_channels = 480;
  int32_t n_mels = 128;
  int32_t n_window_infer = 800;
  float enc_eps = 1e-5f;
  // text decoder
  int32_t n_embd = 1024;
  int32_t n_layer = 28;
  int32_t n_head = 16;
  int32_t n_head_kv = 8;
  int32_t n_ff = 3072;
  float rms_eps = 1e-6f;
  int32_t n_vocab = 151936;
  int32_t head_dim = 128;
  float rope_theta = 1000000.0f;
  int32_t audio_start_id = 151669;
  int32_t audio_end_id = 151670;
  int32_t audio_pad_id = 151676;
};

// Token ids that are not in the file.
struct SpecialTokens {
  int32_t end_of_text = 151643;
  int32_t im_start = 151644;
  int32_t im_end = 151645;
  int32_t system = 8948;
  int32_t user = 872;
  int32_t assistant = 77091;
  int32_t newline = 198;
};

// The fixed ids used by models loaded from now on. Internal size hook: tests
// with small vocabularies replace them (nullptr restores the real ones).
// Returns the override it replaces.
const SpecialTokens* set_special_tokens_override(const SpecialTokens* tokens);
SpecialTokens special_tokens();

// Opens and checks the file's header and tensor directory (no data).
// Fails with "Failed to open GGUF file: <path>", and the reason when the
// file opens but is malformed.
bool open_model_file(vx_common::GgufImage& img, const std::string& path, std::string& error);

// Reads every "qwen3-asr." key (absent: the default). A key of another type,
// or a value the model cannot be built with, gives false and the reason.
bool read_hparams(const vx_common::GgufImage& img, Hparams& hp, std::string& error);

// What element types a weight may be stored in.
enum class TypeRule {
  F32,     // norms and biases
  Conv,    // convolution kernels: F16 or F32
  Matrix,  // matrix products and embeddings: F32, F16, BF16 or a quantised type
};

// Checks the file's tensor `name` before the loader makes it with the
// file's element type and the computed shape `ne` (ggml order): the type
// must fit the rule, and the stored shape must be the computed one (which
// fixes the byte size). false with "tensor <name>: ..." otherwise.
bool check_tensor(const vx_common::GgufImage& img, const char* name, const std::vector<int64_t>& ne, TypeRule rule,
                  std::string& error);

}  // namespace qwen3_asr
