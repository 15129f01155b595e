// The real-time benchmark of the three small audio models: Silero VAD
// (512-sample frames, 32 ms), NKF echo cancellation and GTCRN noise
// suppression (256-sample frames, 16 ms). Each run builds its own model,
// warms it with 100 untimed frames of synthetic audio and then times every
// frame of `iterations`.
//
//   auto r = run_model_benchmark_impl(BenchmarkKind::Vad, 1000);
//   r->rtf;   // processing time over audio time
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "kavlo/base/error.hpp"

namespace vantro::models {

enum class BenchmarkKind : uint8_t { Vad, Aec, Ns };

struct BenchmarkResult {
  std::string model_name;  // "Silero", "NKF" or "ANS (GTCRN)"
  std::chrono::nanoseconds total_processing{0};
  std::chrono::nanoseconds total_audio{0};
  uint64_t frames_processed = 0;
  double rtf = 0;     // 0 when total_audio is 0
  double avg_ms = 0;  // 0 with no frames, as are max and min
  double max_ms = 0;
  double min_ms = 0;
};

// Errors: the model's construction error, or a VAD detection error.
kavlo::Result<BenchmarkResult> run_model_benchmark_impl(BenchmarkKind model, uint32_t iterations);

}  // namespace vantro::models
