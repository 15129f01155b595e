// Writes the seed corpora of the fuzz targets into <dir>/<target>/: small
// valid models of every family (the tests' small models, the embedded
// Silero VAD, NKF and GTCRN images, a tiny llama-architecture LLM and small
// SentencePiece models).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "../deim/test/test_model.h"
#include "../gliner/test/test_model.h"
#include "../hotword-retrieval/test/test_model.h"
#include "../qwen3-asr/test/test_model.hpp"
#include "../sortformer/test/test_model.h"
#include "../surya/test/test_model.h"
#include "kavlo/spm/proto_writer.hpp"
#include "kavlo/testing/gguf_writer.hpp"
#include "test_model.h"
#include "tiny_classifier.hpp"
#include "tiny_llm.hpp"
#include "vantro/models/embedded_models/embedded_models.hpp"

namespace fs = std::filesystem;

namespace {

// The folder must already exist, since an ofstream creates none. Opening truncates, so a second
// run replaces the old seed, and the temporary stream closes the file at the end of the statement.
void write_bytes(const fs::path& p, const void* data, size_t size) {
  std::ofstream(p, std::ios::binary).write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void write_image(const fs::path& p, vantro::models::ModelImage image) { write_bytes(p, image.data(), image.size()); }

// A few pieces: <unk>, the word-start mark, letters and some words.
std::string tiny_spm(kavlo::spm::ModelType type) {
  using namespace kavlo::spm;
  // U+2581 in UTF-8, which SentencePiece puts in place of a space.
  const std::string mark = "\xe2\x96\x81";
  ModelProtoBuilder b;
  b.add_piece("<unk>", 0, kUnknown);
  int n = 1;
  for (const std::string& piece : {mark, std::string("e"), std::string("t"), std::string("a"), std::string("n"),
                                   mark + "the", mark + "team", mark + "in", mark + "met"}) {
    // Scores fall with list position, from -1 to -9, so earlier pieces rank higher.
    b.add_piece(piece, -static_cast<float>(n), kNormal);
    ++n;
  }
  // After the loop n counts <unk> as well: 1 + 9 = 10, the vocabulary size handed to the trainer
  // settings.
  b.set_trainer(type, static_cast<uint64_t>(n), /*byte_fallback=*/false);
  b.set_normalizer("identity", true, true, true);
  return b.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <dir>\n", argv[0]);
    return 2;
  }
  const fs::path dir = argv[1];
  // All folders are made before the first seed is written. Existing ones are no error, so the
  // corpus can be regenerated in place; a new target needs its name in this list.
  for (const char* t : {"classifier", "parakeet", "silero_vad", "nkf", "gtcrn", "qwen3_asr", "sortformer", "hotword",
                        "deim", "surya", "gliner", "llm_file", "spm"})
    fs::create_directories(dir / t);
  wc_test::write_tiny_classifier((dir / "classifier" / "mean_f32.gguf").string(), wc_test::TinySpec{});
  // The second classifier seed takes the attention path with F16 weights, which the default spec
  // does not cover.
  wc_test::TinySpec attention;
  attention.attention = true;
  attention.weight_type = GGML_TYPE_F16;
  attention.n_layers = 1;
  wc_test::write_tiny_classifier((dir / "classifier" / "attention_f16.gguf").string(), attention);
  parakeet_test::write_model(parakeet_test::ModelSpec{}, dir / "parakeet" / "small.gguf");
  write_image(dir / "silero_vad" / "embedded.gguf", vantro::models::embedded_silero_vad_gguf());
  write_image(dir / "nkf" / "embedded.gguf", vantro::models::embedded_nkf_gguf());
  write_image(dir / "gtcrn" / "embedded.gguf", vantro::models::embedded_gtcrn_gguf());

  // The default specs matter for several families: their fuzz targets install the small test sizes
  // or token ids before loading, so a seed with other sizes would no longer fit.
  qwen3_test::write_model(qwen3_test::ModelSpec{}, dir / "qwen3_asr" / "small.gguf");
  sortformer_test::write_model(sortformer_test::ModelSpec{}, dir / "sortformer" / "small.gguf");
  hr_test::write_model(hr_test::ModelSpec{}, dir / "hotword" / "gemma_spm.gguf");
  // Only the jina flag changes. The audio sizes stay at the default, which the hotword target
  // reads from a default ModelSpec.
  hr_test::ModelSpec jina;
  jina.jina = true;
  hr_test::write_model(jina, dir / "hotword" / "jina_bpe.gguf");
  deim_test::write_model(deim_test::ModelSpec{}, dir / "deim" / "tiny.gguf");
  surya_test::write_model(surya_test::ModelSpec{}, dir / "surya" / "small.gguf");

  // GLiNER carries a SentencePiece model trained here; it is a seed of the
  // SentencePiece target too.
  {
    kavlo::testing::TempDir work;
    gliner_test::ModelSpec g;
    g.spm = gliner_test::train_spm(work.path());
    // An empty result means training failed. The seeds written up to here stay on disk, and the
    // exit code is 1, as against 2 for wrong usage.
    if (g.spm.empty()) {
      std::fprintf(stderr, "spm_train failed\n");
      return 1;
    }
    // The count is read back from the trained model, so it matches the SentencePiece bytes stored
    // beside it.
    g.pieces = gliner_test::spm_piece_count(g.spm);
    gliner_test::write_model(g, dir / "gliner" / "small.gguf");
    write_bytes(dir / "spm" / "trained_bpe.model", g.spm.data(), g.spm.size());
  }
  // The BPE model serves twice, inside the tiny GLiNER file and as a seed of its own; the unigram
  // one goes to the SentencePiece target alone.
  const std::string bpe = tiny_spm(kavlo::spm::kBpe), unigram = tiny_spm(kavlo::spm::kUnigram);
  {
    // One layer in F16 with a ten-piece vocabulary.
    gliner_test::ModelSpec g;
    g.layers = 1;
    g.f16 = true;
    g.spm.assign(bpe.begin(), bpe.end());
    g.pieces = gliner_test::spm_piece_count(g.spm);
    gliner_test::write_model(g, dir / "gliner" / "tiny.gguf");
  }
  // Written by explicit size because the serialized model is binary: a score of -1.0 already
  // contains zero bytes.
  write_bytes(dir / "spm" / "tiny_bpe.model", bpe.data(), bpe.size());
  write_bytes(dir / "spm" / "tiny_unigram.model", unigram.data(), unigram.size());

  // The LLM: as small as llama.cpp takes it, matrices in F16.
  vantro::models::llm::test::TinyLlmSpec llm;
  // The width must divide by the head count: 8 / 2 = 4 per head. With one key/value head, both
  // query heads share it, so grouped-query attention is exercised too.
  llm.n_embd = 8;
  llm.n_layer = 1;
  llm.n_head = 2;
  llm.n_head_kv = 1;
  llm.n_ff = 16;
  llm.type = GGML_TYPE_F16;
  vantro::models::llm::test::write_tiny_llm(dir / "llm_file" / "tiny.gguf", llm);
  return 0;
}
