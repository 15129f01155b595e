// Writes one model file with seeded weights for the JS tests:
//   vx_test_model <sortformer|sortformer_full|qwen3_asr|parakeet> <path> [layers]
// The tests' small model of the family (sortformer_full: the released
// shapes, a diarizer as slow as the real one); with `layers`, Qwen3-ASR gets
// an encoder of that many full-width layers (a file that takes a while to
// load).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "../qwen3-asr/test/test_model.hpp"
#include "../sortformer/test/test_model.h"
#include "test_model.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s <sortformer|sortformer_full|qwen3_asr|parakeet> <path> [layers]\n", argv[0]);
    return 2;
  }
  const std::string family = argv[1];
  const std::filesystem::path path = argv[2];
  const int layers = argc == 4 ? std::atoi(argv[3]) : 0;
  if (family == "sortformer") {
    // Small widths behind the loader's fixed front end.
    sortformer_test::ModelSpec spec;
    const sortformer_test::ModelSpec full = sortformer_test::full_size();
    spec.channels = full.channels, spec.n_mels = full.n_mels;
    sortformer_test::write_model(spec, path);
  } else if (family == "sortformer_full") {
    sortformer_test::write_model(sortformer_test::full_size(), path);
  } else if (family == "qwen3_asr") {
    qwen3_test::ModelSpec spec;
    if (layers > 0) {
      const qwen3_test::ModelSpec full = qwen3_test::full_size_spec();
      spec.enc_layers = layers, spec.enc_d = full.enc_d, spec.enc_heads = full.enc_heads, spec.enc_ff = full.enc_ff;
      spec.matrix_type = full.matrix_type;
    }
    qwen3_test::write_model(spec, path);
  } else if (family == "parakeet") {
    parakeet_test::write_model(parakeet_test::ModelSpec{}, path);
  } else {
    std::fprintf(stderr, "unknown family: %s\n", family.c_str());
    return 2;
  }
  return 0;
}
