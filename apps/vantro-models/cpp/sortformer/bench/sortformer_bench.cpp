// Sortformer speed at full size (conformer 512 x 17, transformer 192 x 18,
// F16 matrices) with seeded weights written to a temporary directory and
// deleted afterwards.
//
// Prints, on 1, 2 and 8 threads (or the CPUs there are), the real-time
// factor of offline diarization and of a default-preset stream over 60 s of
// audio, the low-latency stream over 10 s, idle and beside another process
// that keeps one of the CPUs busy; then on the same thread counts the main network's GFLOP/s at the presets' step lengths next to
// plain ggml F16 matrix products of its weight shapes, alternating runs of
// the two; and the arithmetic of real time for a two-track meeting at the
// low-latency preset. Before the network figures, on 1, 2, 4 and 8
// threads, the pre-encoder of a low-latency two-track step (both windows
// in one kept graph) against the same graph in ggml's own convolutions.
//
//   sortformer_bench [--network] [--busy] [--profile N]
//     --network: the pre-encoder and the network against their baselines only
//     --busy: the low-latency stream idle and beside the busy process only
//     --profile N: in place of the figures, the time of each operation of the
//     main network at those step lengths on N threads (each graph node
//     computed on its own)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include "kavlo/testing/bench_report.hpp"
#include "kavlo/testing/gguf_writer.hpp"
#include "sortformer.h"
#include "sortformer_internal.h"
#include "test_model.h"
#include "vx_common/compute_team.hpp"
#include "vx_log.h"
#include "vx_test/graph_profile.hpp"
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

// Multiply-adds x 2 of a step of the main network for b sequences of t
// frames (the positional rows each layer projects are made once per stream
// and do not count).
double network_flops(const sortformer::Hparams& hp, double t, double b = 1) {
  const double d = hp.enc_d_model, f = hp.enc_ff_expansion * d, h = hp.tf_d_model, in = hp.tf_inner_size;
  const double conformer = 4 * d * f * t + 3 * d * d * t + d * d * t + d * t * t + d * t * (2 * t - 1) + d * t * t +
                           3 * d * d * t + hp.enc_conv_kernel * d * t;
  const double transformer = 4 * h * h * t + 2 * h * t * t + 2 * h * in * t;
  return 2.0 * b * (hp.enc_n_layers * conformer + d * h * t + hp.tf_n_layers * transformer + 2 * h * h * t);
}

// The network's weight products for b sequences of t frames, layer by layer,
// as plain F16 matrix products.
std::vector<vx_test::MatmulShape> network_matmuls(const sortformer::Hparams& hp, int64_t t, int64_t b) {
  const int64_t d = hp.enc_d_model, f = hp.enc_ff_expansion * d, h = hp.tf_d_model, in = hp.tf_inner_size;
  const int64_t n = t * b;
  std::vector<vx_test::MatmulShape> s;
  for (int i = 0; i < hp.enc_n_layers; ++i)
    for (auto [k, o] : {std::pair{d, f}, {f, d}, {d, 3 * d}, {d, d}, {d, 2 * d}, {d, d}, {d, f}, {f, d}})
      s.push_back({GGML_TYPE_F16, k, o, n});
  s.push_back({GGML_TYPE_F16, d, h, n});
  for (int i = 0; i < hp.tf_n_layers; ++i)
    for (auto [k, o] : {std::pair{h, 3 * h}, {h, h}, {h, in}, {in, h}}) s.push_back({GGML_TYPE_F16, k, o, n});
  return s;
}

namespace kb = kavlo::testing::bench;

// The main network on b sequences of t rows against plain matrix products of
// its weight shapes, in alternating rounds.
void network_vs_matmul(SortformerModel* m, int threads, int32_t t, int32_t b, const std::string& what) {
  std::vector<float> in(static_cast<size_t>(t) * m->hp.enc_d_model);
  for (size_t i = 0; i < in.size(); ++i) in[i] = 0.1f * static_cast<float>(std::sin(0.37 * static_cast<double>(i)));
  std::vector<const float*> inputs(static_cast<size_t>(b), in.data());
  sortformer::GraphCache cache;
  sortformer::run_batch_graph(cache, *m, inputs.data(), t, b, m->backend);  // builds the graph
  vx_test::PlainMatmul base(network_matmuls(m->hp, t, b), threads);
  const double flops = network_flops(m->hp, t, b);
  const kb::Figures f = kb::alternate(
      5,
      [&] {
        const auto t0 = Clock::now();
        return sortformer::run_batch_graph(cache, *m, inputs.data(), t, b, m->backend).empty()
                   ? 0.0
                   : flops / seconds_since(t0) / 1e9;
      },
      [&] { return base.flops() / base.seconds() / 1e9; });
  kb::report({"Sortformer network, " + what + " (T=" + std::to_string(t) + ", B=" + std::to_string(b) + ", " +
                  std::to_string(static_cast<int>(flops / 1e9)) + " GFLOP)",
              threads, "GFLOP/s", "plain ggml F16 products of its shapes", kb::ratio_at_least(0.70)},
             f);
}

// Time of each operation of the main network on b sequences of t rows.
void profile_network(SortformerModel* m, int threads, int32_t t, int32_t b, const std::string& what) {
  std::vector<float> in(static_cast<size_t>(t) * m->hp.enc_d_model);
  for (size_t i = 0; i < in.size(); ++i) in[i] = 0.1f * static_cast<float>(std::sin(0.37 * static_cast<double>(i)));
  std::vector<const float*> inputs(static_cast<size_t>(b), in.data());
  sortformer::GraphCache cache;
  double whole = 1e30;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = Clock::now();
    sortformer::run_batch_graph(cache, *m, inputs.data(), t, b, m->backend);
    if (i > 0) whole = std::min(whole, seconds_since(t0));
  }
  vx_test::profile_graph(m->backend, cache.graph)
      .print(what + " (T=" + std::to_string(t) + ", B=" + std::to_string(b) + "), " + std::to_string(threads) +
                 " threads",
             1e3 * whole);
}

// The pre-encoder of a low-latency two-track step (both windows in one kept
// graph) against the same graph in ggml's own convolutions, in alternating
// rounds.
void pre_encoder_vs_ggml(SortformerModel* m, int threads, int32_t w) {
  const int32_t n_mels = m->hp.n_mels;
  const auto a = kavlo::testing::seeded_values(5, static_cast<size_t>(w) * n_mels, 3.0f);
  const auto b = kavlo::testing::seeded_values(6, static_cast<size_t>(w) * n_mels, 3.0f);
  const float* mels[] = {a.data(), b.data()};
  sortformer::PreEncoderCache ours, ggml;
  ggml.ggml_ops = true;
  auto step = [&](sortformer::PreEncoderCache& c) {
    sortformer::run_pre_encoder_batch(c, *m, mels, n_mels, w, 2, m->backend);  // warm
    double best = 1e30;
    for (int i = 0; i < 5; ++i) {
      const auto t0 = Clock::now();
      if (sortformer::run_pre_encoder_batch(c, *m, mels, n_mels, w, 2, m->backend).empty()) return 0.0;
      best = std::min(best, seconds_since(t0));
    }
    return 1e3 * best;
  };
  kb::report({"Sortformer pre-encoder, low-latency step, two tracks (W=" + std::to_string(w) + "), best of 5 per round",
              threads, "ms", "ggml's own convolutions", kb::ratio_at_most(1.0)},
             kb::alternate(5, [&] { return step(ours); }, [&] { return step(ggml); }));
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

int main(int argc, char** argv) {
  int profile_threads = 0;
  bool network_only = false, busy_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--profile") == 0 && i + 1 < argc) profile_threads = std::max(1, std::atoi(argv[++i]));
    if (std::strcmp(argv[i], "--network") == 0) network_only = true;
    if (std::strcmp(argv[i], "--busy") == 0) busy_only = true;
  }
  vx_log::init();
  vx_log::set_stderr_enabled(0);
  kavlo::testing::bench::count_teams_with(vx_common::team_counts);
  kavlo::testing::TempDir dir;
  const std::string path = (dir.path() / "sortformer-full.gguf").string();
  std::printf("writing full-size model (F16 matrices)...\n");
  sortformer_test::write_model(sortformer_test::full_size(), path);
  SortformerModel* m = sortformer_init(path.c_str());
  if (!m) {
    std::printf("model failed to load\n");
    return 1;
  }
  const auto ll = sortformer_stream_config_low_latency();
  const int32_t u_ll = sortformer::subsampled(8 * (ll.left_context + ll.chunk_len + ll.right_context));
  const int32_t t_ll_max = ll.spkcache_len + 186 + u_ll, t_ll_mean = ll.spkcache_len + (48 + 186) / 2 + u_ll;
  const int32_t t_def = 188 + 40 + sortformer::subsampled(8 * (1 + 340 + 40));
  if (profile_threads > 0) {
    sortformer::set_cpu_threads(*m, profile_threads);
    profile_network(m, profile_threads, t_def, 1, "default preset step");
    profile_network(m, profile_threads, t_ll_mean, 2, "low latency, two tracks, mean step");
    sortformer_free(m);
    return 0;
  }
  const auto x60 = audio(16000 * 60);
  const auto x10 = audio(16000 * 10);
  const int all = kb::usable_cpus();
  for (int threads : kb::thread_counts(kb::default_thread_counts())) {
    if (network_only) break;
    sortformer::set_cpu_threads(*m, threads);
    std::printf("-- %d thread(s), CPUs %s\n", threads, kavlo::testing::bench::cpu_list().c_str());
    auto t0 = Clock::now();
    if (!busy_only) {
      sortformer_result_free(sortformer_diarize(m, x60.data(), static_cast<int32_t>(x60.size()), 16000, 0.5f));
      std::printf("offline 60 s:                RTF %.4f\n", seconds_since(t0) / 60.0);
      std::printf("stream 60 s (default):       RTF %.4f\n", stream_rtf(m, sortformer_stream_config_default(), x60));
    }
    std::printf("stream 10 s (low latency):   RTF %.4f\n", stream_rtf(m, sortformer_stream_config_low_latency(), x10));
    // Beside another process that keeps one of the CPUs busy.
    kb::report({"Sortformer stream 10 s (low latency), one CPU kept busy by another process", threads, "s",
                "the same on idle CPUs", kb::busy_core_goal(threads)},
               kb::idle_and_busy(threads, 3, [&] { return 10.0 * stream_rtf(m, sortformer_stream_config_low_latency(), x10); }));
    if (!busy_only) {
      const int32_t w = 6001;
      const auto mel = kavlo::testing::seeded_values(5, static_cast<size_t>(w) * m->hp.n_mels, 3.0f);
      t0 = Clock::now();
      sortformer::run_pre_encoder(*m, mel.data(), m->hp.n_mels, w, m->backend);
      std::printf("pre-encoder 60 s:            %.3f s\n", seconds_since(t0));
    }
  }
  const int32_t w_ll = 8 * (ll.left_context + ll.chunk_len + ll.right_context);
  for (int threads : kb::thread_counts({1, 2, 4, 8})) {
    sortformer::set_cpu_threads(*m, threads);
    pre_encoder_vs_ggml(m, threads, w_ll);
  }
  // The network against plain matrix products of its shapes. The default
  // preset's steady step: cache 188 + FIFO 40 + window; the low-latency
  // preset's longest step (cache 188 + FIFO 186 + window 14) for the two
  // tracks of a meeting, and the mean step of its cycle (FIFO 48 .. 186).
  for (int threads : kb::thread_counts({1, 2, 4, 8})) {
    if (busy_only) break;
    sortformer::set_cpu_threads(*m, threads);
    network_vs_matmul(m, threads, t_def, 1, "default preset step");
    network_vs_matmul(m, threads, t_ll_max, 2, "low latency, two tracks, longest step");
    network_vs_matmul(m, threads, t_ll_mean, 2, "low latency, two tracks, mean step");
  }
  // Real time for a meeting at the low-latency preset: one two-track step
  // per 0.48 s of audio, against what plain products reach here.
  if (!busy_only) {
    const double per_step = network_flops(m->hp, t_ll_mean, 2);
    const double seconds_per_step = 0.08 * ll.chunk_len;
    vx_test::PlainMatmul base(network_matmuls(m->hp, t_ll_mean, 2), all);
    std::vector<double> plain;
    for (int r = 0; r < 5; ++r) plain.push_back(base.flops() / base.seconds() / 1e9);
    const double need = per_step / seconds_per_step / 1e9;
    std::printf("real time at the low-latency preset, two tracks: %.1f GFLOP per step x %.2f steps/s = %.1f GFLOP/s"
                " needed; plain F16 products of its shapes here on %d threads: %.1f GFLOP/s (real time needs %.0f%%"
                " of it)\n",
                per_step / 1e9, 1.0 / seconds_per_step, need, all, kb::median(plain), 100.0 * need / kb::median(plain));
  }
  sortformer_free(m);
  return 0;
}
