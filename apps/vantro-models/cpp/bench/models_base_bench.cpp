// Single-stream timings of the small real-time models and the mel front end:
//   Silero VAD per 512-sample frame (32 ms), NKF per 256-sample hop (16 ms),
//   GTCRN per 256-sample hop (16 ms), mel front end per second of audio.
// Each figure is the median of several timed runs after a warm-up, against
// the real time of the audio a call takes (target: 2%), with the heap
// allocations counted per call inside the timed loop.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <vector>

#include <ggml-cpu.h>

#include "gtcrn_net.h"
#include "mel/mel_frontend.hpp"
#include "nkf_net.h"
#include "silero_vad.h"
#include "vantro/models/embedded_models/embedded_models.hpp"
#include "vx_common/cpu_backend.hpp"
#include "vx_log.h"

// Allocations are counted per call inside the timed loop.
#include "kavlo/testing/allocation_counter.hpp"
#include "kavlo/testing/bench_report.hpp"

namespace {

struct Figure {
  double ms_per_call;
  double allocs_per_call;
  std::vector<double> ms_runs;  // per call, of each timed run
};

Figure time_calls(int warmup, int calls, const std::function<void()>& f) {
  const auto c = kavlo::testing::measure_calls(warmup, calls, f);
  std::vector<double> ms;
  for (double s : c.wall_runs) ms.push_back(s * 1e3);
  return {c.seconds_per_call * 1e3, c.allocations_per_call, ms};
}

std::vector<float> noise(size_t n, unsigned seed) {
  std::vector<float> x(n);
  unsigned s = seed;
  for (size_t i = 0; i < n; ++i) {
    s = s * 1664525u + 1013904223u;
    x[i] = static_cast<float>(s >> 8) / 16777216.0f * 0.2f - 0.1f +
           0.1f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 16000.0f);
  }
  return x;
}

// A call's time against the real time of the audio it takes (target: 2%).
void report(const char* what, const Figure& f, double real_time_ms) {
  namespace kb = kavlo::testing::bench;
  kb::report({what, 1, "ms", "real time of the audio", kb::ratio_at_most(0.02)},
             kb::against_fixed(f.ms_runs, real_time_ms));
#ifdef KAVLO_COUNTS_ALLOCATIONS
  std::printf("    allocations per call: %.2f\n", f.allocs_per_call);
#endif
}

}  // namespace

int main() {
  vx_log::init();
  vx_log::set_stderr_enabled(0);
  using namespace vantro::models;

  {
    const auto img = embedded_silero_vad_gguf();
    SileroVadModel* m = silero_vad_init_from_buffer_batch(img.data(), img.size(), 1);
    if (!m) return std::fprintf(stderr, "silero: %s\n", silero_vad_last_error()), 1;
    const auto x = noise(512 * 64, 1);
    size_t k = 0;
    const auto f = time_calls(200, 2000, [&] {
      silero_vad_detect(m, x.data() + (k++ % 64) * 512);
    });
    report("silero_vad per 512-sample frame", f, 32.0);
    silero_vad_free(m);
  }
  {
    const auto img = embedded_nkf_gguf();
    NkfNet* n = nkf_net_init_from_buffer(img.data(), img.size());
    if (!n) return std::fprintf(stderr, "nkf: %s\n", nkf_net_last_error()), 1;
    const int F = nkf_net_num_bins(n), L = nkf_net_num_taps(n), D = nkf_net_hparam3(n);
    const auto re = noise(static_cast<size_t>(F) * D, 2), im = noise(static_cast<size_t>(F) * D, 3);
    std::vector<float> kr(static_cast<size_t>(F) * L), ki(kr.size());
    const auto f = time_calls(200, 2000, [&] { nkf_net_forward(n, re.data(), im.data(), kr.data(), ki.data()); });
    report("nkf per 256-sample hop", f, 16.0);
    nkf_net_free(n);
  }
  {
    const auto img = embedded_gtcrn_gguf();
    GtcrnNet* g = gtcrn_net_init_from_buffer(img.data(), img.size());
    if (!g) return std::fprintf(stderr, "gtcrn: %s\n", gtcrn_net_last_error()), 1;
    const int F = gtcrn_net_num_bins(g);
    const auto re = noise(F, 4), im = noise(F, 5);
    std::vector<float> orr(F), oi(F);
    const auto f = time_calls(100, 1000, [&] { gtcrn_net_forward(g, re.data(), im.data(), orr.data(), oi.data()); });
    report("gtcrn per 256-sample hop", f, 16.0);
    gtcrn_net_free(g);
  }
  {
    vx_common::CpuBackend cpu;
    if (!cpu.init(1)) return std::fprintf(stderr, "mel: no CPU backend\n"), 1;
    ggml_backend_t backend = cpu.get();
    mel::MelConfig c;  // the Qwen3-ASR configuration
    c.n_mels = 128;
    c.drop_last_frame = true;
    c.normalization = 1;
    auto p = mel::MelProcessor::create(c, mel::build_mel_filter_bank({16000, 400, 128, 0.0f, 8000.0f, 1, true}), backend);
    const auto x = noise(16000, 6);
    const auto f = time_calls(5, 50, [&] { p->compute(x.data(), x.size(), 0.0f); });
    std::printf("%-34s %9.4f ms   (128 bands, 100 frames)\n", "mel front end per second of audio", f.ms_per_call);
    p.reset();
  }
#ifdef KAVLO_COUNTS_ALLOCATIONS
  std::printf("(the allocations counted per call are ggml's own: its graph computation creates and frees a\n"
              " throwaway context on every call; the models allocate nothing per frame)\n");
#endif
  return 0;
}
