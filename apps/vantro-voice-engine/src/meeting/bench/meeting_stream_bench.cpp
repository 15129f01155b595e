// The live meeting stream over synthetic two-speaker stereo audio (default
// 600 s; the first argument overrides) with the full-size Sortformer model
// (seeded weights, written to a temporary directory and deleted afterwards)
// and the real voice-activity model; recognition and cleanup are stand-ins
// that cost nothing, so the figure is the engine's own.
//
// Prints the real-time factor next to the baseline of the two bare
// Sortformer streams pushed with the same blocks in the same run, and the
// resident memory after every minute of audio (flat over time) and its peak.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "kavlo/testing/gguf_writer.hpp"
#include "meeting_fakes.hpp"
#include "test_model.h"
#include "vantro/models/diarization/sortformer.hpp"
#include "vantro/voice_engine/meeting/stream.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace mt = vantro::voice_engine::meeting;
namespace vm = vantro::models;

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
  return -1;
}

// Alternating turns of two voices on each track (a harmonic buzz with a
// syllable envelope), quiet gaps, a little noise.
std::vector<float> voice(size_t n, double f0, double offset_s, uint32_t seed) {
  const auto noise = kavlo::testing::seeded_values(seed, n, 0.003f);
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i) / 16000.0 + offset_s;
    const double turn = std::fmod(t, 12.0);
    const bool talking = turn < 5.0;
    const double syl = 0.5 + 0.5 * std::sin(2 * M_PI * 4.0 * t);
    double v = 0;
    if (talking)
      for (int h = 1; h <= 5; ++h) v += std::sin(2 * M_PI * f0 * h * t) / h;
    x[i] = float(0.15 * v * syl) + noise[i];
  }
  return x;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 600.0;
  const size_t n = size_t(seconds * 16000);
  kavlo::testing::TempDir dir;
  const auto model = (dir / "sortformer.gguf").string();
  sortformer_test::write_model(sortformer_test::full_size(), model);
  setenv("KAVLO_SORTFORMER_MODEL_PATH", model.c_str(), 1);
  unsetenv("KAVLO_MODEL_REGISTRY_PATH");
  vm::ModelShutdown shutdown;
  vm::GlobalModel<vm::SortformerRuntime> holder(vm::ShutdownStep::Sortformer, vm::init_sortformer_runtime, shutdown);

  const auto mic = voice(n, 120.0, 0.0, 1);
  const auto sys = voice(n, 210.0, 6.0, 2);
  constexpr size_t kBlock = 3200;  // 200 ms, as the recording session sends

  // Baseline: the two bare streams with the same blocks.
  double base_s = 0;
  {
    auto a = vm::create_live_sortformer_stream(holder);
    auto b = vm::create_live_sortformer_stream(holder);
    if (!a || !b) {
      std::fprintf(stderr, "stream creation failed\n");
      return 1;
    }
    const size_t base_n = std::min(n, size_t(60 * 16000));
    const auto t0 = Clock::now();
    for (size_t at = 0; at < base_n; at += kBlock) {
      const size_t k = std::min(kBlock, base_n - at);
      std::thread ta([&] { vm::push_live_sortformer_stream(**a, mic.data() + at, k); });
      vm::push_live_sortformer_stream(**b, sys.data() + at, k);
      ta.join();
    }
    base_s = std::chrono::duration<double>(Clock::now() - t0).count() / (double(base_n) / 16000.0);
  }

  meeting_test::Fakes fakes;
  auto parts = fakes.parts();
  parts.voice_activity = mt::default_meeting_engine_parts().voice_activity;
  parts.live_diarizer = mt::live_diarizer_on(holder);
  auto [tx, rx] = kavlo::make_channel<mt::LocalMeetingInput>(16);
  size_t finals = 0;
  std::thread worker([&, rx = std::move(rx)]() mutable {
    mt::LocalMeetingStreamConfig config;
    auto st = mt::local_meeting_stream_thread(config, [&](mt::LocalMeetingStreamEvent e) {
      if (auto* f = std::get_if<mt::LocalMeetingFinished>(&e)) finals = f->transcripts.size();
    }, std::move(rx), parts);
    if (!st) std::fprintf(stderr, "stream failed: %s\n", st.error().display().c_str());
  });
  const auto t0 = Clock::now();
  size_t next_minute = 60 * 16000;
  for (size_t at = 0; at < n; at += kBlock) {
    const size_t k = std::min(kBlock, n - at);
    (void)tx.send(mt::LocalMeetingAudio{std::vector<float>(mic.begin() + long(at), mic.begin() + long(at + k)),
                                        std::vector<float>(sys.begin() + long(at), sys.begin() + long(at + k))});
    if (at >= next_minute) {
      std::printf("  minute %zu: resident %ld kB\n", next_minute / (60 * 16000), status_kb("VmRSS:"));
      next_minute += 60 * 16000;
    }
  }
  (void)tx.send(mt::RecorderStopped{});
  tx = {};
  worker.join();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("meeting live stream, %.0f s two-speaker stereo, %u hardware threads\n", seconds,
              std::thread::hardware_concurrency());
  std::printf("  real-time factor: %.3f (baseline: two bare Sortformer low-latency streams %.3f; real time 1.0)\n",
              wall / seconds, base_s);
  std::printf("  final transcripts: %zu\n", finals);
  std::printf("  peak resident memory: %ld kB\n", status_kb("VmHWM:"));
  return 0;
}
