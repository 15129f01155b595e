// Sortformer speed at full size (conformer 512 x 17, transformer 192 x 18,
// F16 matrices) with seeded weights written to a temporary directory and
// deleted afterwards.
//
// Prints, on 1 thread and on all threads, the real-time factor of offline
// diarization and of a default-preset stream over 60 s of audio, the
// low-latency stream over 10 s (all threads only), and the main network's
// GFLOP/s next to a plain ggml F16 matrix product of its feed-forward shape
// measured in the same run.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include "kavlo/testing/gguf_writer.hpp"
#include "sortformer.h"
#include "sortformer_internal.h"
#include "test_model.h"
#include "vx_log.h"
#include "vx_test/matmul_baseline.hpp"

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::vector<float> audio(size_t n) {
  const auto noise = kavlo::testing::seeded_values(99, n, 0.05f);
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i)
    x[i] = noise[i] + 0.2f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)) *
                                                 std::sin(0.0003 * static_cast<double>(i)));
  return x;
}

// Multiply-adds x 2 of the main network for t frames.
double network_flops(const sortformer::Hparams& hp, double t) {
  const double d = hp.enc_d_model, f = hp.enc_ff_expansion * d, h = hp.tf_d_model, in = hp.tf_inner_size;
  const double conformer = 4 * d * f * t + 3 * d * d * t + d * d * t + d * d * (2 * t - 1) + d * t * t +
                           d * t * (2 * t - 1) + d * t * t + 3 * d * d * t + hp.enc_conv_kernel * d * t;
  const double transformer = 4 * h * h * t + 2 * h * t * t + 2 * h * in * t;
  return 2.0 * (hp.enc_n_layers * conformer + d * h * t + hp.tf_n_layers * transformer + 2 * h * h * t);
}

double matmul_gflops(int threads, int64_t k, int64_t n, int64_t t) {
  return vx_test::plain_matmul_gflops({{GGML_TYPE_F16, k, n, t}}, threads, 5);
}

double stream_rtf(SortformerModel* m, const SortformerStreamConfig& cfg, const std::vector<float>& x) {
  const auto t0 = Clock::now();
  SortformerStream* s = sortformer_stream_create(m, &cfg);
  for (size_t i = 0; i < x.size(); i += 16000) {
    const int32_t n = static_cast<int32_t>(std::min<size_t>(16000, x.size() - i));
    sortformer_result_free(sortformer_stream_push(s, x.data() + i, n, 0.5f));
  }
  sortformer_result_free(sortformer_stream_flush(s, 0.5f));
  sortformer_stream_free(s);
  return seconds_since(t0) / (static_cast<double>(x.size()) / 16000.0);
}

}  // namespace

int main() {
  vx_log::init();
  vx_log::set_stderr_enabled(0);
  kavlo::testing::TempDir dir;
  const std::string path = (dir.path() / "sortformer-full.gguf").string();
  std::printf("writing full-size model (F16 matrices)...\n");
  sortformer_test::write_model(sortformer_test::full_size(), path);
  SortformerModel* m = sortformer_init(path.c_str());
  if (!m) {
    std::printf("model failed to load\n");
    return 1;
  }
  const auto x60 = audio(16000 * 60);
  const auto x10 = audio(16000 * 10);
  const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int threads : {1, all}) {
    if (ggml_backend_is_cpu(m->backend)) ggml_backend_cpu_set_n_threads(m->backend, threads);
    std::printf("-- %d thread(s)\n", threads);
    auto t0 = Clock::now();
    sortformer_result_free(sortformer_diarize(m, x60.data(), static_cast<int32_t>(x60.size()), 16000, 0.5f));
    std::printf("offline 60 s:                RTF %.4f\n", seconds_since(t0) / 60.0);
    std::printf("stream 60 s (default):       RTF %.4f\n", stream_rtf(m, sortformer_stream_config_default(), x60));
    if (threads == all)
      std::printf("stream 10 s (low latency):   RTF %.4f\n",
                  stream_rtf(m, sortformer_stream_config_low_latency(), x10));
    {
      const int32_t w = 6001;
      const auto mel = kavlo::testing::seeded_values(5, static_cast<size_t>(w) * m->hp.n_mels, 3.0f);
      t0 = Clock::now();
      sortformer::run_pre_encoder(*m, mel.data(), m->hp.n_mels, w, m->backend);
      std::printf("pre-encoder 60 s:            %.3f s\n", seconds_since(t0));
    }
    // Main network alone at the default preset's steady length.
    const int32_t t = 188 + 40 + sortformer::subsampled(8 * (1 + 340 + 40));
    std::vector<float> in(static_cast<size_t>(t) * m->hp.enc_d_model, 0.1f);
    sortformer::GraphCache cache;
    sortformer::run_main_graph(cache, *m, in.data(), t, m->backend);
    t0 = Clock::now();
    sortformer::run_main_graph(cache, *m, in.data(), t, m->backend);
    const double s = seconds_since(t0);
    std::printf("network T=%d: %.1f GFLOP/s   (baseline ggml F16 mul_mat 512x2048xT: %.1f GFLOP/s)\n", t,
                network_flops(m->hp, t) / s / 1e9, matmul_gflops(threads, 512, 2048, t));
  }
  sortformer_free(m);
  return 0;
}
