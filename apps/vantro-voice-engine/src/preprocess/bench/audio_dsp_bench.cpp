// audio_dsp_bench: single-threaded costs of the audio signal processing.
//   - real FFT throughput of the shared facility next to FFTW's own
//     fftwf_execute on a plan of the same size and kind, in the same run;
//   - one NKF echo-canceller hop (three 1024-point transforms, the filter
//     and the gain network) and one GTCRN noise-suppressor hop, as a
//     fraction of the 16 ms a 256-sample hop lasts at 16 kHz (target: at
//     most 2%: real time is the baseline), with the network call alone for
//     comparison;
//   - heap allocations per hop, counted by a replaced allocator.
// Times are CPU time of the benchmark's thread (everything here runs on it),
// so the figures hold on a loaded machine.
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <span>
#include <vector>

#include "kavlo/dsp/fft.hpp"
#include "kavlo/testing/allocation_counter.hpp"
#include "kavlo/testing/bench_report.hpp"
#include "kavlo/testing/gguf_writer.hpp"
#include "vantro/models/aec/nkf_echo_canceller.hpp"
#include "vantro/models/ns/gtcrn_noise_suppressor.hpp"
#include "vx_log.h"

namespace {

constexpr double kHopMs = 16.0;

struct Figure {
  double us_per_call;
  double allocs_per_call;
  std::vector<double> us_runs;  // per call, of each timed run
};

Figure time_calls(int warmup, int calls, const std::function<void()>& f) {
  const auto c = kavlo::testing::measure_calls(warmup, calls, f);
  std::vector<double> us;
  for (double s : c.cpu_runs) us.push_back(s * 1e6);
  return {c.cpu_seconds_per_call * 1e6, c.allocations_per_call, us};
}

void fft_row(size_t n) {
  const auto x = kavlo::testing::seeded_values(n, n, 0.5f);
  kavlo::dsp::RealFft fft(n);
  float* in = fftwf_alloc_real(n);
  auto* out = fftwf_alloc_complex(n / 2 + 1);
  std::copy(x.begin(), x.end(), in);
  // FFTW on its own: the same flags as the facility (estimated plans, the
  // same in every process), planned here; and a measured plan, which the
  // facility gave up for the sake of identical results.
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(static_cast<int>(n), in, out, FFTW_ESTIMATE);
  fftwf_plan measured = fftwf_plan_dft_r2c_1d(static_cast<int>(n), in, out, FFTW_MEASURE);
  std::copy(x.begin(), x.end(), in);
  const int calls = n > 8192 ? 200 : 5000;
  const Figure own = time_calls(calls / 10, calls, [&] { fftwf_execute(plan); });
  const Figure own_measured = time_calls(calls / 10, calls, [&] { fftwf_execute(measured); });
  std::span<const float> src(in, n);
  std::span<kavlo::dsp::Complex> dst(reinterpret_cast<kavlo::dsp::Complex*>(out), n / 2 + 1);
  const Figure ours = time_calls(calls / 10, calls, [&] { fft.forward(src, dst); });
  std::vector<float> vin(x);
  std::vector<kavlo::dsp::Complex> vout(n / 2 + 1);
  const Figure ours_vec = time_calls(calls / 10, calls, [&] { fft.forward(vin, vout); });
  std::printf("  r2c %6zu: fftwf_execute %8.2f us (measured plan %8.2f us)   RealFft %8.2f us (x%.2f)   on std::vector "
              "%8.2f us (x%.2f)   %.0f Msamples/s\n",
              n, own.us_per_call, own_measured.us_per_call, ours.us_per_call, ours.us_per_call / own.us_per_call,
              ours_vec.us_per_call, ours_vec.us_per_call / own.us_per_call, static_cast<double>(n) / ours.us_per_call);
  fftwf_destroy_plan(measured);
  fftwf_destroy_plan(plan);
  fftwf_free(in);
  fftwf_free(out);
}

// The hop's cost against the real time it lasts (target: 2%), then the
// network alone and the allocations.
void hop_row(const char* what, const Figure& f, const Figure& net) {
  namespace kb = kavlo::testing::bench;
  kb::report({what, 1, "us", "real time of a 16 ms hop", kb::ratio_at_most(0.02)},
             kb::against_fixed(f.us_runs, kHopMs * 1000.0));
  std::printf("    %8.1f us = %5.2f%% of 16 ms   network alone %8.1f us (%5.2f%%)   ", f.us_per_call,
              100.0 * f.us_per_call / 1000.0 / kHopMs, net.us_per_call, 100.0 * net.us_per_call / 1000.0 / kHopMs);
#ifdef KAVLO_COUNTS_ALLOCATIONS
  std::printf("allocations per hop %.2f (network alone %.2f)\n", f.allocs_per_call, net.allocs_per_call);
#else
  std::printf("\n");
#endif
}

}  // namespace

int main() {
  vx_log::init();
  vx_log::set_stderr_enabled(0);
  std::printf("audio_dsp_bench (one thread)\n");
  std::printf("FFT, forward real transform per call:\n");
  for (size_t n : {512u, 1024u, 2048u, 4096u, 49152u, 65536u}) fft_row(n);

  const auto far = kavlo::testing::seeded_values(1, 64 * 256, 0.3f);
  const auto mic = kavlo::testing::seeded_values(5000000, 64 * 256, 0.3f);
  std::vector<float> out(256);
  {
    auto made = vantro::models::aec::NkfEchoCanceller::create();
    if (!made) return std::fprintf(stderr, "nkf: %s\n", made.error().display().c_str()), 1;
    auto& c = **made;
    size_t k = 0;
    const auto blk = [&](const std::vector<float>& v) { return std::span<const float>(v).subspan((k % 64) * 256, 256); };
    const Figure hop = time_calls(64, 640, [&] {
      vantro::models::aec::nkf_process_hop(c, blk(far), blk(mic), out);
      ++k;
    });
    const Figure block = time_calls(64, 640, [&] {
      vantro::models::aec::nkf_echo_canceller_process(c, blk(far), blk(mic), out);
      ++k;
    });
    const Figure net = time_calls(64, 640, [&] {
      nkf_net_forward_planes(c.net, c.features_re.data(), c.features_im.data(), c.gains_re.data(), c.gains_im.data());
    });
    std::printf("Echo canceller (NKF) and noise suppressor (GTCRN), per 256-sample hop:\n");
    hop_row("NKF hop", hop, net);
    // A reset block runs 32 replayed hops before its own: 1.5 hops a block on average.
    hop_row("NKF block, resets included (1 in 64)", block, net);
  }
  {
    auto made = vantro::models::ns::GtcrnNoiseSuppressor::create();
    if (!made) return std::fprintf(stderr, "gtcrn: %s\n", made.error().display().c_str()), 1;
    auto& s = **made;
    size_t k = 0;
    const Figure hop = time_calls(64, 640, [&] {
      vantro::models::ns::gtcrn_noise_suppressor_process(s, std::span<const float>(mic).subspan((k++ % 64) * 256, 256),
                                                         out);
    });
    const Figure net = time_calls(64, 640, [&] {
      gtcrn_net_forward(s.net, s.real_in.data(), s.imag_in.data(), s.real_out.data(), s.imag_out.data());
    });
    hop_row("GTCRN hop", hop, net);
  }
  return 0;
}
