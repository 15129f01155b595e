/*
 * Measures how fast the voice detector, echo canceller and noise suppressor run on generated noise
 * with a tone, one frame at a time. For the chosen model, run_model_benchmark_impl prepares the
 * signal and the model, then wraps a single model call in a step that takes a sample offset.
 * time_frames drives that step, first untimed to warm up and then timed, and turns the sums into a
 * result. Signal generation and model creation therefore stay out of the figures, and an error
 * from creation or from a step ends the run without a partial result.
 */
#include "vantro/models/benchmark/model_benchmark.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "kavlo/base/log.hpp"
#include "vantro/models/aec/nkf_echo_canceller.hpp"
#include "vantro/models/benchmark/test_signal.hpp"
#include "vantro/models/ns/gtcrn_noise_suppressor.hpp"
#include "vantro/models/vad/silero.hpp"

namespace vantro::models {

namespace {

constexpr const char* kTarget = "vantro_models::benchmark";
// Run before timing, whatever the iteration count, and on the same model instance, so its state
// carries over into the measured frames.
constexpr size_t kWarmUpFrames = 100;

using Clock = std::chrono::steady_clock;
// One frame starting at `offset`; an error only from the VAD.
using FrameStep = std::function<kavlo::Status(size_t offset)>;

struct Labels {
  const char* warm;
  // Used as a runtime format string, so it needs one {} for the count.
  const char* start;  // with the iteration count
};

// signal_len must be greater than frame, or the modulo below divides by zero; signal_length() sees
// to that. The step is called only during this function, so it may capture the caller's locals by
// reference.
kavlo::Result<BenchmarkResult> time_frames(const char* name, const Labels& labels, size_t frame, size_t signal_len,
                                           std::chrono::nanoseconds audio_per_frame, uint32_t iterations,
                                           const FrameStep& step) {
  const size_t span = signal_len - frame;  // the signal holds one frame more than it is stepped over
  KLOG_INFO(kTarget, labels.warm);
  // Wraps round when the signal is short: 20 iterations of 256 samples give a span of 5120, which
  // the 100 warm-up frames cross five times.
  for (size_t k = 0; k < kWarmUpFrames; ++k)
    if (auto st = step((k * frame) % span); !st) return kavlo::fail(std::move(st.error()));
  KLOG_INFO(kTarget, fmt::format(fmt::runtime(labels.start), iterations));
  BenchmarkResult r;
  r.model_name = name;
  // Starting at infinity lets the first frame set the minimum.
  double max_ms = 0, min_ms = std::numeric_limits<double>::infinity();
  for (uint32_t k = 0; k < iterations; ++k) {
    const size_t offset = (size_t(k) * frame) % span;
    const auto t0 = Clock::now();
    auto st = step(offset);
    // The clock is read before the status is checked, so the time covers just the step.
    const auto dt = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0);
    if (!st) return kavlo::fail(std::move(st.error()));
    r.total_processing += dt;
    r.total_audio += audio_per_frame;
    const double ms = double(dt.count()) / 1e6;
    max_ms = std::max(max_ms, ms);
    min_ms = std::min(min_ms, ms);
  }
  r.frames_processed = iterations;
  const double audio_s = double(r.total_audio.count()) / 1e9;
  // Processing time over audio time: 0.32 ms spent on a 32 ms frame gives 0.01, and below 1 is
  // faster than real time. Without iterations there is no audio, and 0 replaces a division by
  // zero.
  r.rtf = audio_s > 0 ? (double(r.total_processing.count()) / 1e9) / audio_s : 0.0;
  r.avg_ms = iterations > 0 ? (double(r.total_processing.count()) / 1e6) / double(iterations) : 0.0;
  r.max_ms = iterations > 0 ? max_ms : 0.0;
  // With no iterations min_ms is still infinity, which must not reach the result.
  r.min_ms = iterations > 0 ? min_ms : 0.0;
  return r;
}

// Zero iterations count as one, since the warm-up needs a span to step over: 0 at 512 gives 1024
// samples, 20 at 256 gives 5376.
size_t signal_length(uint32_t iterations, size_t frame) { return size_t(std::max<uint32_t>(iterations, 1)) * frame + frame; }

}  // namespace

kavlo::Result<BenchmarkResult> run_model_benchmark_impl(BenchmarkKind model, uint32_t iterations) {
  switch (model) {
    case BenchmarkKind::Vad: {
      // 512 samples last 32 ms at 16 kHz, the duration passed below; the two must change together,
      // as must 256 and 16 ms in the other cases.
      constexpr size_t kFrame = 512;
      KLOG_INFO(kTarget, "Initializing VAD model...");
      const auto signal = generate_test_signal(signal_length(iterations, kFrame), 0.1f);
      auto vad = vad::SileroVad::create(1);
      if (!vad) return kavlo::fail(std::move(vad.error()));
      return time_frames("Silero", {"Warming up VAD...", "Starting VAD benchmark ({} iterations)..."},
                         kFrame, signal.size(), std::chrono::milliseconds(32), iterations,
                         [&](size_t at) -> kavlo::Status {
                           auto p = vad->detect_voice(signal.data() + at, kFrame);
                           if (!p) return kavlo::fail(std::move(p.error()));
                           return {};
                         });
    }
    case BenchmarkKind::Aec: {
      constexpr size_t kFrame = 256;
      KLOG_INFO(kTarget, "Initializing AEC model...");
      const auto mic = generate_test_signal(signal_length(iterations, kFrame), 0.05f);
      // A second call draws fresh noise, so the two signals share the tone but not the noise. Both
      // have the same length, which lets one offset serve for both.
      const auto reference = generate_test_signal(signal_length(iterations, kFrame), 0.1f);
      auto aec = aec::NkfEchoCanceller::create();
      if (!aec) return kavlo::fail(std::move(aec.error()));
      std::vector<float> out(kFrame);
      return time_frames("NKF", {"Warming up AEC...", "Starting AEC benchmark ({} iterations)..."}, kFrame,
                         mic.size(), std::chrono::milliseconds(16), iterations, [&](size_t at) -> kavlo::Status {
                           aec::nkf_echo_canceller_process(**aec, std::span(reference).subspan(at, kFrame),
                                                           std::span(mic).subspan(at, kFrame), out);
                           return {};
                         });
    }
    case BenchmarkKind::Ns: {
      constexpr size_t kFrame = 256;
      KLOG_INFO(kTarget, "Initializing GTCRN model...");
      const auto signal = generate_test_signal(signal_length(iterations, kFrame), 0.3f);
      auto ns = ns::GtcrnNoiseSuppressor::create();
      if (!ns) return kavlo::fail(std::move(ns.error()));
      // Allocated once and overwritten by each frame, so no allocation is timed.
      std::vector<float> out(kFrame);
      return time_frames("ANS (GTCRN)", {"Warming up GTCRN...", "Starting GTCRN benchmark ({} iterations)..."},
                         kFrame, signal.size(), std::chrono::milliseconds(16), iterations,
                         [&](size_t at) -> kavlo::Status {
                           ns::gtcrn_noise_suppressor_process(**ns, std::span(signal).subspan(at, kFrame), out);
                           return {};
                         });
    }
  }
  // Reached by a value outside the enumerators handled above.
  return kavlo::fail("unknown benchmark model");
}

}  // namespace vantro::models
