// GLiNER speed at full size (12-layer encoder of width 768 with 12 heads,
// feed-forward 3072, 256 position buckets, span head of width 512, F16
// matrices) with seeded weights written into a temporary directory and
// deleted afterwards. The SentencePiece model is a small one trained here:
// the vocabulary size changes only the embedding table, not the compute.
//
// Prints the time of one 512-token text with 8 labels on 1 thread and on all
// threads (or on the thread count given as the argument), with the stage times, next to a plain ggml F16 matrix product of
// the encoder's shapes at that length measured in the same run.
#include <chrono>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "gliner.h"
#include "gliner_internal.h"
#include "kavlo/testing/bench_report.hpp"
#include "kavlo/testing/gguf_writer.hpp"
#include "test_model.h"
#include "vx_test/matmul_baseline.hpp"

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  kavlo::testing::TempDir dir;
  gliner_test::ModelSpec s;
  s.layers = 12;
  s.d = 768;
  s.heads = 12;
  s.ffn = 3072;
  s.buckets = 256;
  s.max_rel = 512;
  s.max_pos = 512;
  s.d_proj = 512;
  s.lstm_hidden = 256;
  s.max_width = 12;
  s.span_inner = 2048;
  s.prompt_inner = 2048;
  s.f16 = true;
  s.spm = gliner_test::train_spm(dir.path(), 2000);
  if (s.spm.empty()) {
    std::printf("spm_train failed\n");
    return 1;
  }
  s.pieces = gliner_test::spm_piece_count(s.spm);
  const std::string path = (dir.path() / "gliner_bench.gguf").string();
  std::printf("writing full-size model (seeded weights) to %s\n", path.c_str());
  gliner_test::write_model(s, path);

  Gliner* g = gliner_create();
  if (gliner_load_model(g, path.c_str()) != 1) {
    std::printf("load failed: %s\n", gliner_last_error(g));
    return 1;
  }
  const std::vector<std::string> labels = {"person", "place", "organization", "product",
                                           "brand",  "app",   "title",        "song"};
  // Sentences until the sequence with the 8-label prompt reaches 512 tokens.
  const std::vector<std::string> sentences = {
      "Maria Schmidt met the Kavlo team in Berlin on Monday to plan the product launch. ",
      "Apple Music and Spotify are apps; the song Yesterday and the movie Arrival were mentioned. ",
      "Oskar from Zurich ordered a cafe latte while reading The Hobbit, a book by Tolkien. "};
  std::string text;
  for (size_t i = 0;; ++i) {
    const std::string next = text + sentences[i % sentences.size()];
    if (g->tokenizer->tokenize_text(next, labels).input_ids.size() > 512) break;
    text = next;
  }
  // Fill up with single words.
  for (;;) {
    const std::string next = text + "notes ";
    if (g->tokenizer->tokenize_text(next, labels).input_ids.size() > 512) break;
    text = next;
  }
  const auto in = g->tokenizer->tokenize_text(text, labels);
  const int T = static_cast<int>(in.input_ids.size());
  std::printf("text: %zu bytes, %zu words, %d tokens with %zu labels\n", text.size(), in.words.size(), T,
              labels.size());
  const char* tp = text.c_str();
  std::vector<const char*> lp;
  for (const auto& l : labels) lp.push_back(l.c_str());

  const int all = kavlo::testing::bench::usable_cpus();
  const int64_t d = s.d, ff = s.ffn;
  const std::vector<vx_test::MatmulShape> shapes = {
      {GGML_TYPE_F16, d, d, T}, {GGML_TYPE_F16, d, d, T}, {GGML_TYPE_F16, d, d, T},
      {GGML_TYPE_F16, d, d, T}, {GGML_TYPE_F16, d, ff, T}, {GGML_TYPE_F16, ff, d, T}};
  // Matrix-product work of the encoder's projections at this length.
  const double proj_gflop = 2.0 * static_cast<double>(T) * (4.0 * d * d + 2.0 * d * ff) * s.layers / 1e9;
  // An argument runs that thread count only.
  std::vector<int> counts = {1, all};
  if (argc > 1) counts = {std::max(1, std::atoi(argv[1]))};
  for (int threads : counts) {
    g->set_threads(threads);
    GlinerBatchResult r{nullptr, 0};
    GlinerBatchStats st{};
    gliner_predict_entities_batch(g, &tp, 1, lp.data(), 8, nullptr, &r, &st);  // warm-up
    gliner_free_batch_result(&r);
    double best_ms = 1e30;
    GlinerBatchStats best{};
    for (int rep = 0; rep < 3; ++rep) {
      const auto t0 = std::chrono::steady_clock::now();
      if (gliner_predict_entities_batch(g, &tp, 1, lp.data(), 8, nullptr, &r, &st) != 1) {
        std::printf("predict failed: %s\n", gliner_last_error(g));
        return 1;
      }
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      gliner_free_batch_result(&r);
      if (ms < best_ms) best_ms = ms, best = st;
    }
    const double base = vx_test::plain_matmul_gflops(shapes, threads);
    std::printf(
        "threads=%d: %.1f ms per 512-token text, 8 labels (prep %.1f, encoder %.1f, span %.1f, decode %.2f ms); "
        "encoder projections %.1f GFLOP/s vs plain ggml F16 mat-mul %.1f GFLOP/s (%.0f%%)\n",
        threads, best_ms, best.prep_us / 1e3, best.encoder_us / 1e3, best.span_us / 1e3, best.decode_us / 1e3,
        proj_gflop / (best.encoder_us / 1e6), base, 100.0 * proj_gflop / (best.encoder_us / 1e6) / base);
  }
  gliner_free(g);
  return 0;
}
