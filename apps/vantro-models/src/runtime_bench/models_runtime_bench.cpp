// Times the runtime's model wrappers on the embedded images, with the thread
// counts the runtime uses (4 compute threads per classifier context):
//   language identification on 80000 samples (5 s at 16 kHz),
//   end of turn on 128000 samples (8 s).
// Usage: models_runtime_bench [iterations]   (default 20)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "vantro/models/global_model/global_model.hpp"
#include "vantro/models/lang_id/lang_id.hpp"
#include "vantro/models/turn_detector/model.hpp"
#include "vx_log.h"

using namespace vantro::models;
using Clock = std::chrono::steady_clock;

namespace {

// The same input on each run: a 220 Hz sine of amplitude 0.3 plus noise from a xorshift generator
// with a fixed seed. The seed must not be zero, since xorshift never leaves zero.
std::vector<float> signal(size_t n) {
  std::vector<float> x(n);
  uint64_t s = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < n; ++i) {
    s ^= s << 13, s ^= s >> 7, s ^= s << 17;
    // The shift keeps the top 24 bits, so the quotient lies in [0, 1) and the noise in [-0.5,
    // 0.5), or within 0.05 of zero after scaling.
    const float noise = static_cast<float>(s >> 40) / static_cast<float>(1 << 24) - 0.5f;
    x[i] = 0.3f * std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(i) / 16000.0f) + 0.1f * noise;
  }
  return x;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Stops at the first failed call and prints no figures then. The caller must pass at least one
// iteration, because the mean and the median both need a sample.
bool run(const char* name, double audio_s, int iterations, const std::function<bool()>& once) {
  for (int i = 0; i < 2; ++i)
    if (!once()) return false;  // warm-up: graph building and first-touch allocation
  std::vector<double> t;
  for (int i = 0; i < iterations; ++i) {
    const auto start = Clock::now();
    if (!once()) return false;
    t.push_back(ms_since(start));
  }
  // Sorting gives min, median and max by position. With 20 iterations the median is element 10,
  // the upper of the two middle values. A mean of 50 ms on 5 s of audio prints an rtf of 0.0100.
  std::sort(t.begin(), t.end());
  double sum = 0;
  for (double v : t) sum += v;
  const double mean = sum / static_cast<double>(t.size());
  std::printf("%-34s iterations=%d mean=%.2f ms median=%.2f ms min=%.2f ms max=%.2f ms rtf=%.4f\n", name,
              iterations, mean, t[t.size() / 2], t.front(), t.back(), mean / (audio_s * 1000.0));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi returns 0 for text that is not a number, which max raises to 1.
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  ::unsetenv("KAVLO_LANG_ID_MODEL_PATH");  // the embedded image
  vx_log::set_stderr_enabled(0);           // the figures only, not every call's timing line

  auto t0 = Clock::now();
  auto lang = global_lang_id_model();
  if (!lang) {
    std::fprintf(stderr, "lang-id: %s\n", lang.error().display().c_str());
    return 1;
  }
  std::printf("%-34s %.1f ms (%zu labels)\n", "lang-id load (embedded image)", ms_since(t0), (*lang)->labels.size());
  const auto five = signal(80000);
  bool ok = run("lang-id infer, 80000 samples", 5.0, iterations, [&] {
    auto r = lang_id_infer(**lang, five.data(), five.size());
    if (!r) std::fprintf(stderr, "lang-id: %s\n", r.error().display().c_str());
    return r.has_value();
  });

  t0 = Clock::now();
  auto turn = TurnDetector::create();
  if (!turn) {
    std::fprintf(stderr, "smart-turn: %s\n", turn.error().display().c_str());
    return 1;
  }
  std::printf("%-34s %.1f ms\n", "smart-turn load (embedded image)", ms_since(t0));
  const auto eight = signal(128000);
  // One push is enough, because predict() leaves the buffered audio in place.
  turn->push_audio(eight.data(), eight.size());
  // A failed first benchmark skips this one through the short circuit, but the shutdown below
  // still runs.
  ok = ok && run("end of turn predict, 128000 samples", 8.0, iterations, [&] {
    auto r = turn->predict();
    if (!r) std::fprintf(stderr, "smart-turn: %s\n", r.error().display().c_str());
    return r.has_value();
  });

  // Overwriting the result drops the model handle held here before the shutdown starts.
  lang = kavlo::fail("done");
  shutdown_global_models();
  return ok ? 0 : 1;
}
