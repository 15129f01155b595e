// Timing checks of system audio chunks: sequence numbers, the sample-time
// advance against the frames decoded, and the host-clock advance against the
// sample time. They only diagnose (log); the track keeps its declared stream
// description and still hands the chunk out. Repeated sample-time
// inconsistencies fold into one summary per 5 s burst.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kavlo/base/clock.hpp"
#include "kavlo/base/error.hpp"
#include "kavlo/desktop/record/system/ioproc.hpp"

namespace kavlo::desktop::record::system {

inline constexpr const char* kValidationTarget = "kavlo_desktop::record::system::validation";

inline constexpr double kSampleTimeRelThreshold = 0.015;
inline constexpr double kSampleTimeAbsThreshold = 1.0;
inline constexpr double kHostTimeRelThreshold = 0.015;
inline constexpr double kRateRelThreshold = 0.1;
inline constexpr double kDilationRatioTolerance = 0.1;
inline constexpr double kDilationMinShare = 0.9;
inline constexpr uint64_t kDilationMinChunks = 200;
inline constexpr uint64_t kBurstWindowNs = 5'000'000'000;

inline constexpr const char* kSampleTimeInconsistency = "sample_time_inconsistency";
inline constexpr const char* kRetainedContinued = "retained_continued";

// The previous chunk as the validator remembers it.
struct ChunkTimingRecord {
  uint64_t index = 0;
  uint64_t pcm_len = 0;
  uint64_t host_time_ns = 0;
  double sample_time = 0;
  double rate_scalar = 0;
  uint32_t expected_rate = 0;
  uint32_t flags = 0;
};

struct FrameRateDilationStats {
  uint64_t observed_chunks = 0;
  uint64_t dilated_chunks = 0;
  double max_ratio = 0;
  bool reported = false;
};

struct TimingBurstSummary {
  std::string error_type;
  std::string recovery_outcome;
  uint64_t suppressed_count = 0;
  uint64_t first_ns = 0;
  uint64_t last_ns = 0;
  double max_metric = 0;
};

struct TimingBurstTracker {
  uint64_t window_ns = kBurstWindowNs;
  std::optional<std::string> error_type;  // absent: no burst open
  std::string recovery_outcome;
  uint64_t window_start_ns = 0;
  uint64_t first_ns = 0;
  uint64_t last_ns = 0;
  uint64_t suppressed_count = 0;
  double max_metric = 0;
};

struct TimingAnomalyOutcome {
  bool suppressed = false;
  // The burst this event closed, when it had folded at least one event.
  std::optional<TimingBurstSummary> closed;
};

// Folds a sample-time inconsistency into the open burst (within its window)
// or opens a new one. Logs nothing.
TimingAnomalyOutcome record_timing_anomaly(TimingBurstTracker& tracker, uint64_t now_ns, double metric);

// Closes the open burst and logs its summary when it folded any event.
void flush_timing_burst(TimingBurstTracker& tracker, std::string_view source);

// Logs the dilation error once, when at least 90 % of at least 200 compared
// chunks delivered a frame count more than 10 % off their sample-time advance.
void report_frame_rate_dilation(FrameRateDilationStats& stats, std::string_view source);

// One per track.
struct SystemTimingValidator {
  explicit SystemTimingValidator(kavlo::Clock& c = kavlo::Clock::real()) : clock(&c) {}
  kavlo::Clock* clock;
  std::optional<ChunkTimingRecord> previous;
  std::optional<kavlo::Clock::TimePoint> start;
  FrameRateDilationStats dilation;
  TimingBurstTracker burst;
};

// Passes, or fails with the name of the failed check as the message (the log
// record has been written by then). Every failure forgets the previous chunk.
kavlo::Status validate_system_chunk_timing(SystemTimingValidator& state, const IoProcPacket& packet, uint64_t pcm_len,
                                           uint32_t expected_rate, std::string_view source);

}  // namespace kavlo::desktop::record::system
