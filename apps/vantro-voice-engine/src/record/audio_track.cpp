/*
 * Names chunk-sequence faults and detects them. ChunkConsistencyWindow::check takes one chunk's
 * timestamp, index, sample count and rate, compares it with the newest stamp in window_, then
 * compares the sample rate implied by the whole window with the declared one. A fault comes back
 * as an AudioChunkConsistencyError, and TrackError holds either that or a general kavlo::Error and
 * renders both for callers. The window persists between calls, so chunks have to be passed in
 * capture order.
 */
#include "vantro/voice_engine/record/audio_track.hpp"

#include <cmath>

#include <fmt/format.h>

#include "kavlo/base/log.hpp"

namespace vantro::voice_engine {

const char* chunk_consistency_message(ChunkConsistencyKind k) {
  switch (k) {
    case ChunkConsistencyKind::IndexOutOfOrder: return "Audio chunk index out of order";
    case ChunkConsistencyKind::TimestampBackwards: return "Audio chunk timestamp went backwards";
    case ChunkConsistencyKind::TimestampZeroDelta: return "Audio chunk timestamp delta is zero";
    case ChunkConsistencyKind::TimestampInconsistency: return "Audio chunk timestamp inconsistency detected";
  }
  // The switch has no default, so a value outside the four enumerators ends here with an empty
  // string.
  return "";
}

const char* chunk_consistency_variant(ChunkConsistencyKind k) {
  switch (k) {
    case ChunkConsistencyKind::IndexOutOfOrder: return "IndexOutOfOrder";
    case ChunkConsistencyKind::TimestampBackwards: return "TimestampBackwards";
    case ChunkConsistencyKind::TimestampZeroDelta: return "TimestampZeroDelta";
    case ChunkConsistencyKind::TimestampInconsistency: return "TimestampInconsistency";
  }
  return "";
}

// These codes name the kind, while check() logs a finer error_type: its window-wide tests add a
// _window suffix but return the same TimestampBackwards or TimestampZeroDelta kind.
const char* chunk_consistency_code(ChunkConsistencyKind k) {
  switch (k) {
    case ChunkConsistencyKind::IndexOutOfOrder: return "index_out_of_order";
    case ChunkConsistencyKind::TimestampBackwards: return "timestamp_backwards";
    case ChunkConsistencyKind::TimestampZeroDelta: return "timestamp_zero_delta";
    case ChunkConsistencyKind::TimestampInconsistency: return "timestamp_inconsistency";
  }
  return "";
}

std::string AudioChunkConsistencyError::debug() const {
  // Doubled braces are fmt's escape for one literal brace.
  return fmt::format("AudioChunkConsistencyError {{ kind: {}, dropped_samples: {}, sample_rate: {} }}",
                     chunk_consistency_variant(kind), dropped_samples, sample_rate);
}

std::string TrackError::display() const {
  if (auto* c = consistency()) return c->message();
  // Relies on consistency() being null only when v_ holds a kavlo::Error; std::get throws
  // std::bad_variant_access otherwise.
  return std::get<kavlo::Error>(v_).display();
}

kavlo::Error TrackError::to_error() const {
  // Only a consistency fault gets the audio_chunk_consistency tag here; an error already held is
  // returned as it is.
  if (auto* c = consistency()) return kavlo::Error(c->message(), "audio_chunk_consistency");
  return std::get<kavlo::Error>(v_);
}

}  // namespace vantro::voice_engine

namespace vantro::voice_engine::record {

// Returns nullopt when the chunk is accepted. Neighbour tests run first, then the window is
// trimmed, then the rate implied by its stamps is tested.
std::optional<AudioChunkConsistencyError> ChunkConsistencyWindow::check(uint64_t t, uint64_t i, uint64_t n,
                                                                        uint32_t rate) {
  // A rejection counts the whole chunk as dropped, so n goes in as dropped_samples.
  auto reject = [&](ChunkConsistencyKind k) { return AudioChunkConsistencyError{k, n, rate}; };
  // With an empty window there is nothing to compare against, so the first chunk sets the baseline
  // with whatever index and timestamp it has.
  if (!window_.empty()) {
    const ChunkStamp p = window_.back();
    uint64_t expected = p.index + 1;
    // Catches gaps and repeats alike. After index 5, a 7 logs a difference of 1, and a second 5
    // wraps in unsigned arithmetic and logs -1 after the cast.
    if (i != expected) {
      KLOG_ERROR(kRecordTarget, "Audio chunk index out of order",
                 {{"source", "Microphone"},
                  {"error_type", "index_out_of_order"},
                  {"expected_index", expected},
                  {"current_index", i},
                  {"index_difference", int64_t(i - expected)}});
      // The rejected chunk is not stored, so the next one meets an empty window and starts a new
      // baseline. Keeping the old stamps would make every later chunk fail after a single gap.
      window_.clear();
      return reject(ChunkConsistencyKind::IndexOutOfOrder);
    }
    // Equal timestamps pass here; they are rejected further down only if the whole window spans
    // zero time.
    if (t < p.timestamp_ns) {
      KLOG_ERROR(kRecordTarget, "Audio chunk timestamp went backwards",
                 {{"source", "Microphone"},
                  {"error_type", "timestamp_backwards"},
                  {"prev_ts", p.timestamp_ns},
                  {"current_ts", t}});
      window_.clear();
      return reject(ChunkConsistencyKind::TimestampBackwards);
    }
  }
  // Stored before the window-wide tests, so a chunk rejected by those still serves as the
  // predecessor for the next index check.
  window_.push_back({t, i, n});
  while (window_.size() > kWindowMaxLen) window_.pop_front();
  // The first condition keeps the unsigned subtraction from wrapping. With one stamp left the span
  // is 0, which ends the loop.
  while (window_.back().timestamp_ns >= window_.front().timestamp_ns &&
         window_.back().timestamp_ns - window_.front().timestamp_ns > kWindowMaxSpanNs)
    window_.pop_front();
  if (window_.size() == 1) return std::nullopt;

  const uint64_t s = window_.front().timestamp_ns;
  const uint64_t e = window_.back().timestamp_ns;
  const uint64_t len = window_.size();
  if (e < s) {
    KLOG_ERROR(kRecordTarget, "Audio chunk timestamp went backwards (window)",
               {{"source", "Microphone"}, {"error_type", "timestamp_backwards_window"}, {"start_ts", s}, {"end_ts", e}});
    return reject(ChunkConsistencyKind::TimestampBackwards);
  }
  // Also protects the divisions by d below.
  if (e == s) {
    KLOG_ERROR(kRecordTarget, "Audio chunk timestamp delta is zero (window)",
               {{"source", "Microphone"},
                {"error_type", "timestamp_zero_delta_window"},
                {"start_ts", s},
                {"end_ts", e},
                {"window_len", len}});
    return reject(ChunkConsistencyKind::TimestampZeroDelta);
  }

  const double d = double(e - s);
  const double r = double(rate);
  uint64_t total = 0;
  for (const auto& c : window_) total += c.samples;
  // N stamps bound only N-1 intervals, so one chunk must be left out: the last if stamps mark
  // chunk starts, the first if they mark ends. For 480 then 960 samples stamped 10 ms apart, the
  // estimates are 48000 and 96000 Hz.
  const uint64_t sum_excluding_last = total - window_.back().samples;
  const uint64_t sum_excluding_first = total - window_.front().samples;
  const double rate_hat_prev = double(sum_excluding_last) / d * 1e9;
  const double rate_hat_curr = double(sum_excluding_first) / d * 1e9;
  // With a rate of 0, a window holding no samples gives 0/0, while a nonzero estimate gives an
  // infinite error and is rejected.
  const double rel_err_prev = std::abs(rate_hat_prev - r) / r;
  const double rel_err_curr = std::abs(rate_hat_curr - r) / r;
  double rel_err = rel_err_prev, rate_hat = rate_hat_prev;
  // The better-fitting estimate is judged, so a chunk passes if either reading of the stamps
  // agrees with the rate. In the example above at 48000 Hz the errors are 0 and 1, and 0 is used.
  if (rel_err_prev > rel_err_curr) {
    rel_err = rel_err_curr;
    rate_hat = rate_hat_curr;
  }
  if (rel_err > kThreshold) {  // NaN compares false: not an inconsistency
    KLOG_ERROR(kRecordTarget, "Audio chunk timestamp inconsistency detected",
               {{"source", "Microphone"},
                {"error_type", "timestamp_inconsistency"},
                {"sample_rate_expected", rate},
                {"rate_hat", rate_hat},
                {"rate_hat_prev", rate_hat_prev},
                {"rate_hat_curr", rate_hat_curr},
                {"rel_err", rel_err},
                {"rel_err_prev", rel_err_prev},
                {"rel_err_curr", rel_err_curr},
                {"threshold", kThreshold},
                {"window_len", len},
                {"window_delta_ns", e - s},
                {"sum_excluding_last", sum_excluding_last},
                {"sum_excluding_first", sum_excluding_first},
                {"first_index", window_.front().index},
                {"last_index", window_.back().index}});
    return reject(ChunkConsistencyKind::TimestampInconsistency);
  }
  return std::nullopt;
}

}  // namespace vantro::voice_engine::record
