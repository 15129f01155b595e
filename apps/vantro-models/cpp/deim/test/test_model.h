// DEIM GGUF files with seeded weights: a tiny model for the tests (three
// backbone blocks, tapped through the test hook) and the full-size one for
// the benchmark.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "deim_internal.h"

namespace deim_test {

struct ModelSpec {
  deim::Hparams hp{16, 2, 3, 16, 16, 2, 20, 2, 2, 10, 8, 3, 64};
  int mlp = 24;                       // backbone MLP width
  std::array<int, 4> adapter{4, 6, 6, 6};
  int fusion = 8;                     // fusion block width (cv1 output)
  int csp = 8;                        // CSP stage width (conv1 output)
  int decoder_ffn = 24;               // fused first FFN product
  int lqe_hidden = 8;
  float up = 0.5f;
  float reg_scale = 4.0f;
  ggml_type matrix_type = GGML_TYPE_F32;
  std::set<std::string> skip;         // tensors left out
  std::map<std::string, uint32_t> key_overrides;  // key values that disagree with the weights
};

// The tap blocks the tiny model needs (set through the test hook).
constexpr std::array<int, 3> kTinyTaps{0, 1, 2};

ModelSpec full_size();

void write_model(const ModelSpec& spec, const std::filesystem::path& path);

}  // namespace deim_test
