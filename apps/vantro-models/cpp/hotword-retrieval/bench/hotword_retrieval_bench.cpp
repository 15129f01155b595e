// Hot-word retrieval speed at full size (SANM audio tower 512 x 70 blocks,
// Gemma-style text tower 768 x 24 layers, F16 matrices) with seeded weights
// written into the working directory and deleted afterwards.
//
// Prints, on 1 thread and on all threads (or on KAVLO_BENCH_THREADS): the time to embed 60 s of audio
// (with its real-time factor) and 1024 pool entries cold (through the model)
// and cached (from the embedding cache), next to a plain ggml F16 matrix
// product of the audio feed-forward shape measured in the same run; and the
// top-30 scoring of the frames against the pool (one thread) next to its
// budget of 100 ms, and to a plain ggml F32 product of the same two
// matrices, alternating runs, with their ratio.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "hotword_retrieval.h"
#include "hr_internal.h"
#include "kavlo/testing/bench_report.hpp"
#include "kavlo/testing/gguf_writer.hpp"
#include "test_model.h"
#include "vantro/models/retrieval/hotword.hpp"
#include "vx_common/compute_team.hpp"
#include "vx_test/matmul_baseline.hpp"

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

class ModelEncoder final : public vantro::models::HotwordDocumentEncoder {
 public:
  explicit ModelEncoder(HrModel* m) : m_(m) {}
  size_t proj_dim() const override { return static_cast<size_t>(hr_proj_dim(m_)); }
  int32_t encode_documents(const char* const* t, size_t n, float* out) override {
    return hr_encode_text(m_, t, n, 0, out);
  }

 private:
  HrModel* m_;
};

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  kavlo::testing::bench::count_teams_with(vx_common::team_counts);
  hr_test::ModelSpec s;
  s.audio = hr_test::full_audio();
  s.f16 = true;
  s.proj_dim = 768;
  s.proj_hidden = 1536;
  s.text_layers = 24;
  s.d_model = 768;
  s.n_q_heads = 3;
  s.n_kv_heads = 1;
  s.head_dim = 256;
  s.d_ff = 1152;
  s.dense_mid = 3072;
  kavlo::testing::TempDir dir;  // removed with the model on every way out
  const std::string path = (dir.path() / "hotword_retrieval_bench.gguf").string();
  std::printf("writing full-size model (seeded weights) to %s\n", path.c_str());
  hr_test::write_model(s, path);

  const size_t n_samples = 60 * 16000;
  std::vector<float> pcm(n_samples);
  const auto noise = kavlo::testing::seeded_values(7, n_samples, 0.05f);
  for (size_t i = 0; i < n_samples; ++i)
    pcm[i] = noise[i] + 0.2f * static_cast<float>(std::sin(0.05 * double(i)) * std::sin(0.0003 * double(i)));
  std::vector<std::string> pool;
  const char* words[] = {"Kavlo", "Vantro", "meeting", "Zürich", "notes", "Oskar", "latte", "dictation"};
  for (int i = 0; i < 1024; ++i) pool.push_back(std::string(words[i % 8]) + " " + words[(i / 8) % 8] + " " + std::to_string(i));

  const int all = kavlo::testing::bench::usable_cpus();
  const std::vector<int> counts = kavlo::testing::bench::thread_counts({1, all});
  for (int threads : counts) {
    HrModel* m = nullptr;
    HrOptions o{0, threads, 0};
    const int load_st = hr_load_model(path.c_str(), &o, &m);
    if (load_st != HR_OK) {
      std::fprintf(stderr, "load failed: %s (%d)\n", hr_status_string(load_st), load_st);
      return 1;
    }
    const double baseline = vx_test::plain_matmul_gflops({{GGML_TYPE_F16, 512, 2048, 1000}}, threads, 5);
    std::vector<float> out(2400 * 768);
    size_t frames = 0;
    auto t0 = Clock::now();
    const int st = hr_encode_audio(m, pcm.data(), pcm.size(), out.data(), 2400, &frames);
    const double audio_s = seconds_since(t0);
    // Multiply-adds of the SANM blocks per frame: QKV, output, two feed-forward layers.
    const double per_block = 2.0 * (512.0 * 1536 + 512.0 * 512 + 2 * 512.0 * 2048);
    const double gflops = (per_block * 69 + 2.0 * (560.0 * 1536 + 512.0 * 512 + 2 * 512.0 * 2048)) * double(frames) / audio_s / 1e9;
    vantro::models::HotwordEmbeddingCache cache(4096);
    ModelEncoder enc(m);
    t0 = Clock::now();
    auto cold = vantro::models::hotword_retrieval_encode_pool(enc, pool, cache);
    const double cold_s = seconds_since(t0);
    t0 = Clock::now();
    auto warm = vantro::models::hotword_retrieval_encode_pool(enc, pool, cache);
    const double warm_s = seconds_since(t0);
    // Top-30 over the frames, alternating with a plain ggml F32 product of
    // the same two matrices (one thread, as the scoring runs on the caller's
    // thread), so that a loaded moment moves both.
    std::vector<int32_t> idx(30);
    std::vector<float> sc(30);
    const double topk_flops = 2.0 * double(frames) * double(pool.size()) * double(hr_proj_dim(m));
    namespace kb = kavlo::testing::bench;
    std::vector<double> ours_ms, plain_ms;
    kb::TeamMeter top_k_teams;
    for (int rep = 0; cold && frames > 0 && rep < 5; ++rep) {
      const double gf = vx_test::plain_matmul_gflops(
          {{GGML_TYPE_F32, hr_proj_dim(m), static_cast<int64_t>(pool.size()), static_cast<int64_t>(frames)}}, 1, 1);
      plain_ms.push_back(1e3 * topk_flops / gf / 1e9);
      top_k_teams.start();
      t0 = Clock::now();
      hr_top_k(m, out.data(), frames, cold->embeddings.data(), pool.size(), 30, idx.data(), sc.data());
      ours_ms.push_back(1e3 * seconds_since(t0));
      top_k_teams.stop();
    }
    std::printf(
        "threads=%d  audio 60 s: %.3f s (status %d, %zu frames, RTF %.4f, matrix products ~%.1f GFLOP/s vs plain "
        "F16 mat-mul %.1f GFLOP/s)\n"
        "           pool 1024 entries: cold %.3f s (%s), cached %.4f s\n",
        threads, audio_s, st, frames, audio_s / 60.0, gflops, baseline, cold_s, cold ? "ok" : "failed", warm_s);
    if (threads == counts.front()) {  // the scoring runs on the caller's one thread either way
      char what[128];
      std::snprintf(what, sizeof what, "hot-word top-30 over %zu frames x %zu entries, one thread", frames,
                    pool.size());
      kb::Figures f = kb::against_fixed(ours_ms, 100.0);
      f.ours_teams = top_k_teams.teams();
      kb::report({what, 1, "ms", "budget of 100 ms", kb::ratio_at_most(1.0)}, f);
      const kb::Figures p = kb::figures_of(ours_ms, plain_ms);
      std::printf("    vs a plain ggml F32 mat-mul of the same matrices, alternating: %.4g ms vs %.4g ms, ratio %.3g "
                  "(%d rounds)\n",
                  p.ours, p.baseline, p.ratio, p.rounds);
    }
    std::fflush(stdout);
    (void)warm;
    hr_free_model(m);
  }
  return 0;
}
