// Writes the seed corpora of the fuzz targets into <dir>/<target>/: small
// valid models of every family (the tests' tiny classifier and small
// recogniser; the embedded Silero VAD, NKF and GTCRN images).
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "test_model.h"
#include "tiny_classifier.hpp"
#include "vantro/models/embedded_models/embedded_models.hpp"

namespace fs = std::filesystem;

namespace {
void write_image(const fs::path& p, vantro::models::ModelImage image) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <dir>\n", argv[0]);
    return 2;
  }
  const fs::path dir = argv[1];
  for (const char* t : {"classifier", "parakeet", "silero_vad", "nkf", "gtcrn"}) fs::create_directories(dir / t);
  wc_test::write_tiny_classifier((dir / "classifier" / "mean_f32.gguf").string(), wc_test::TinySpec{});
  wc_test::TinySpec attention;
  attention.attention = true;
  attention.weight_type = GGML_TYPE_F16;
  attention.n_layers = 1;
  wc_test::write_tiny_classifier((dir / "classifier" / "attention_f16.gguf").string(), attention);
  parakeet_test::write_model(parakeet_test::ModelSpec{}, dir / "parakeet" / "small.gguf");
  write_image(dir / "silero_vad" / "embedded.gguf", vantro::models::embedded_silero_vad_gguf());
  write_image(dir / "nkf" / "embedded.gguf", vantro::models::embedded_nkf_gguf());
  write_image(dir / "gtcrn" / "embedded.gguf", vantro::models::embedded_gtcrn_gguf());
  return 0;
}
