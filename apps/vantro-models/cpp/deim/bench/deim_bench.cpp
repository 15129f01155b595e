// DEIM speed at full size (ViT 192 x 12 at 640 x 640, hybrid encoder 192,
// 300 queries through 4 decoder layers) with seeded F32 weights written to a
// temporary directory and deleted afterwards.
//
// Prints, on 1 thread and on all threads (at most 16, the detector's cap),
// the time of one 640 x 640 detection (after a first call that builds the
// graph), the backbone+encoder graph's share of it, and the backbone's
// GFLOP/s next to a plain ggml F32 matrix product of its MLP shape measured
// in the same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "deim.h"
#include "deim_internal.h"
#include "kavlo/testing/bench_report.hpp"
#include "kavlo/testing/gguf_writer.hpp"
#include "test_model.h"
#include "vx_log.h"
#include "vx_test/matmul_baseline.hpp"

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Multiply-adds x 2 of the ViT blocks (projections, attention, MLP) and the
// patch embedding: the bulk of the backbone.
double backbone_flops(const deim::Hparams& hp, int mlp) {
  const double D = hp.embed_dim, G = hp.image_size / hp.patch_size, N = G * G, T = N + 1;
  const double block = 3 * D * D * T + D * D * T + 2 * T * T * D + 2 * D * mlp * T;
  return 2.0 * (hp.backbone_layers * block + 3.0 * hp.patch_size * hp.patch_size * D * N);
}

}  // namespace

int main() {
  vx_log::init();
  vx_log::set_stderr_enabled(0);
  kavlo::testing::TempDir dir;
  const std::string path = (dir.path() / "deim-full.gguf").string();
  const deim_test::ModelSpec spec = deim_test::full_size();
  std::printf("writing full-size model (F32 weights)...\n");
  deim_test::write_model(spec, path);
  const int all = std::min(16, kavlo::testing::bench::usable_cpus());
  const int S = spec.hp.image_size;
  std::vector<uint8_t> rgb(static_cast<size_t>(S) * S * 3);
  const auto noise = kavlo::testing::seeded_values(7, rgb.size(), 1.0f);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(128 + 100 * noise[i]);
  for (int threads : {1, all}) {
    DeimModel* m = deim_init(path.c_str(), threads);
    if (!m) {
      std::printf("model failed to load\n");
      return 1;
    }
    std::printf("-- %d thread(s)\n", threads);
    deim_result_free(deim_detect_rgb(m, rgb.data(), S, S, 0.4f));  // builds the graph
    const int reps = threads == 1 ? 1 : 3;
    double best = 1e30;
    for (int i = 0; i < reps; ++i) {
      const auto t0 = Clock::now();
      deim_result_free(deim_detect_rgb(m, rgb.data(), S, S, 0.4f));
      best = std::min(best, seconds_since(t0));
    }
    deim::DeimInput in{S, S, std::vector<float>(3 * static_cast<size_t>(S) * S)};
    deim::preprocess(rgb.data(), S, S, S, in.pixels.data());
    deim::EncoderOutputs enc;
    double enc_ms = 1e30;
    for (int i = 0; i < reps; ++i) {
      if (!deim::run_encoder(*m, in, threads, &enc)) return 1;
      enc_ms = std::min(enc_ms, enc.compute_ms);
    }
    // The backbone alone is not a graph of its own: its FLOP rate is given
    // over the whole backbone+encoder graph time (the encoder adds about a
    // quarter), so it is a lower bound.
    const double gflops = backbone_flops(spec.hp, spec.mlp) / (enc_ms / 1e3) / 1e9;
    const int64_t T = (S / 16) * (S / 16) + 1;
    const double base = vx_test::plain_matmul_gflops({{GGML_TYPE_F32, spec.hp.embed_dim, spec.mlp, T}}, threads, 5);
    std::printf("detection 640x640:          %.1f ms\n", best * 1e3);
    std::printf("backbone+encoder graph:     %.1f ms\n", enc_ms);
    std::printf("backbone >= %.1f GFLOP/s   (baseline ggml F32 mul_mat %dx%dx%lld: %.1f GFLOP/s)\n", gflops,
                spec.hp.embed_dim, spec.mlp, static_cast<long long>(T), base);
    deim_free(m);
  }
  return 0;
}
