/*
 * Runs the benchmark on each model and checks names, frame counts, audio time and the relations
 * between the timings, since the timings themselves vary from run to run. A second test covers
 * zero iterations.
 */
#include "vantro/models/benchmark/model_benchmark.hpp"

#include <gtest/gtest.h>

#include "kavlo/testing/log_capture.hpp"

namespace vantro::models {
namespace {

TEST(ModelBenchmark, FramesAudioAndStatisticsPerModel) {
  struct Case {
    BenchmarkKind kind;
    uint32_t iterations;
    const char* name;
    // Frame length times iterations: 1000 frames of 16 ms are 16000 ms. Warm-up frames must not be
    // included.
    std::chrono::milliseconds audio;
    const char* start_line;
  } cases[] = {
      {BenchmarkKind::Vad, 1, "Silero", std::chrono::milliseconds(32), "Starting VAD benchmark (1 iterations)..."},
      {BenchmarkKind::Ns, 1000, "ANS (GTCRN)", std::chrono::milliseconds(16000),
       "Starting GTCRN benchmark (1000 iterations)..."},
      {BenchmarkKind::Aec, 20, "NKF", std::chrono::milliseconds(320), "Starting AEC benchmark (20 iterations)..."},
  };
  for (const auto& c : cases) {
    // Created anew for each case, so the count of the start line covers one run.
    kavlo::testing::LogCapture logs;
    auto r = run_model_benchmark_impl(c.kind, c.iterations);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->model_name, c.name);
    EXPECT_EQ(r->frames_processed, c.iterations);
    EXPECT_EQ(r->total_audio, c.audio);
    EXPECT_GT(r->total_processing.count(), 0);
    EXPECT_GT(r->rtf, 0.0);
    // Both counts are nanoseconds, so their ratio is the real-time factor without conversion.
    EXPECT_NEAR(r->rtf, double(r->total_processing.count()) / double(std::chrono::nanoseconds(c.audio).count()), 1e-12);
    EXPECT_LE(r->min_ms, r->avg_ms);
    EXPECT_LE(r->avg_ms, r->max_ms);
    EXPECT_EQ(logs.count(c.start_line), 1) << c.name;
  }
}

// The warm-up still has to work on the shortest signal, and the averages and minimum must come out
// as 0, not as NaN or infinity.
TEST(ModelBenchmark, ZeroIterationsStillWarmAndReportZeros) {
  for (auto kind : {BenchmarkKind::Vad, BenchmarkKind::Aec, BenchmarkKind::Ns}) {
    auto r = run_model_benchmark_impl(kind, 0);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->frames_processed, 0u);
    EXPECT_EQ(r->total_audio.count(), 0);
    EXPECT_EQ(r->total_processing.count(), 0);
    EXPECT_EQ(r->rtf, 0.0);
    EXPECT_EQ(r->avg_ms, 0.0);
    EXPECT_EQ(r->min_ms, 0.0);
    EXPECT_EQ(r->max_ms, 0.0);
  }
}

}  // namespace
}  // namespace vantro::models
