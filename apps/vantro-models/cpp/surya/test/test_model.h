// Surya GGUF files with seeded weights: small widths for the tests, the
// shipped sizes for the benchmark.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <ggml.h>

namespace surya_test {

struct ModelSpec {
  int enc_depth = 2, enc_heads = 2, enc_inter = 48;
  int dec_layers = 2, dec_heads = 4, dec_kv_heads = 2, dec_inter = 40;
  int hidden = 32, patch = 2, merge = 2;
  int vocab = 128;
  int embed_rows = 8, embed_mult = 9;  // the multiplier reaches past the table: the last rows share one
  int n_register = 2;
  int bos = 120, eoi = 121, eos = 122, reg0 = 123;
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type tok_embed_type = GGML_TYPE_F32;
  float eos_bias = 0.0f;                // added to lm_head.b[eos]
  bool write_keys = true;               // all surya.* keys (false: none)
  std::set<std::string> skip;           // tensors left out
  std::map<std::string, uint32_t> u32;  // keys written with other values
};

// The shipped sizes (vocabulary 67577, width 1280, 12 + 12 layers) with
// matrices in F16.
ModelSpec full_size();

void write_model(const ModelSpec& spec, const std::filesystem::path& path);

}  // namespace surya_test
