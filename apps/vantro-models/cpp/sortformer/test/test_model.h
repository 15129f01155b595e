// Sortformer GGUF files with seeded weights, for the tests (small widths) and
// the benchmark (full size).
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

namespace sortformer_test {

struct ModelSpec {
  int32_t n_mels = 16;
  int32_t d = 16;
  int32_t enc_layers = 2;
  int32_t enc_heads = 2;
  int32_t conv_kernel = 5;
  int32_t ff_expansion = 2;
  int32_t h = 8;
  int32_t tf_layers = 2;
  int32_t tf_heads = 2;
  int32_t inner = 16;
  int32_t n_spk = 4;
  int32_t channels = 4;  // front-end channels (256 at full size)
  bool f16_matrices = false;
  bool q8_matrices = false;  // Q8_0 where the rows allow it, else F16
  std::set<std::string> skip;  // keys and tensors left out
};

ModelSpec full_size();

void write_model(const ModelSpec& spec, const std::filesystem::path& path);

}  // namespace sortformer_test
