/*
 * Checks the timing of system audio chunks one after another and turns an implausible chunk into a
 * failed status plus a log entry. The state passed in carries everything between calls: the last
 * accepted chunk, the clock start, the dilation statistics and the open burst of sample time
 * anomalies. A chunk is compared with the last accepted one by index, then by sample time and host
 * time, or by host time alone when sample times are missing. A failed check drops the remembered
 * chunk, so the next one becomes a new baseline. Repeated sample time anomalies within one window
 * are counted and summarised later instead of being logged one by one.
 */
#include "kavlo/desktop/record/system/validation.hpp"

#include <cmath>
#include <vector>

#include "kavlo/base/log.hpp"

namespace kavlo::desktop::record::system {

namespace {

// A time stamp value is only meaningful when its bit is set in the flags that came with it, so the
// checks below test these bits first.
constexpr uint32_t kSampleTimeValid = ca::kAudioTimeStampSampleTimeValid;
constexpr uint32_t kHostTimeValid = ca::kAudioTimeStampHostTimeValid;
constexpr uint32_t kRateScalarValid = ca::kAudioTimeStampRateScalarValid;

// Rejects NaN and the infinities as well as zero and negative values, so a result that passes can
// be used as a divisor.
bool finite_positive(double v) { return std::isfinite(v) && v > 0; }

// Puts source and error_type ahead of the caller's fields. The list is taken by value because its
// entries are moved out.
std::vector<kavlo::log::Field> with_source(std::string_view source, const char* error_type,
                                           std::vector<kavlo::log::Field> more) {
  std::vector<kavlo::log::Field> f{{"source", source}, {"error_type", error_type}};
  for (auto& m : more) f.push_back(std::move(m));
  return f;
}

// Reached in two ways: from flush_timing_burst when a burst ends, and from the validator when a
// new anomaly closes an expired window.
void log_burst_summary(const TimingBurstSummary& s, std::string_view source) {
  KLOG_WARN(kValidationTarget, "Audio timing diagnostic burst summary (recovered; suppressed duplicate detail)",
            {{"source", source},
             {"error_type", s.error_type},
             {"recovery_outcome", s.recovery_outcome},
             {"suppressed_count", s.suppressed_count},
             {"first_ns", s.first_ns},
             {"last_ns", s.last_ns},
             {"max_metric", s.max_metric}});
}

kavlo::Status fail_check(SystemTimingValidator& state, const char* message) {
  // Without a previous chunk the next call only stores its chunk and compares nothing, so one bad
  // chunk is not also measured against its successor. The burst, the dilation counts and the start
  // time stay as they are.
  state.previous.reset();
  return kavlo::fail(message);
}

}  // namespace

// Decides whether an anomaly is logged or only counted. The window is fixed from its first anomaly
// and is not extended by later ones. If window_ns were 10 s, anomalies at 0, 4 and 12 s would
// give: logged, suppressed, then logged again together with a closed summary whose
// suppressed_count is 1.
TimingAnomalyOutcome record_timing_anomaly(TimingBurstTracker& t, uint64_t now_ns, double metric) {
  if (t.error_type && *t.error_type == kSampleTimeInconsistency && t.recovery_outcome == kRetainedContinued) {
    // The subtraction is unsigned, so a time at or before the window start is clamped to 0 and
    // counts as inside the window.
    const uint64_t since = now_ns > t.window_start_ns ? now_ns - t.window_start_ns : 0;
    if (since < t.window_ns) {
      t.suppressed_count += 1;
      t.last_ns = std::max(t.last_ns, now_ns);
      t.max_metric = std::max(t.max_metric, metric);
      return {true, std::nullopt};
    }
  }
  TimingAnomalyOutcome out;
  // Has to run before the assignments below overwrite the old burst. A burst with nothing
  // suppressed gives no summary, since its single anomaly was already logged in full.
  if (t.error_type && t.suppressed_count > 0)
    out.closed = TimingBurstSummary{*t.error_type, t.recovery_outcome, t.suppressed_count,
                                    t.first_ns,    t.last_ns,          t.max_metric};
  t.error_type = kSampleTimeInconsistency;
  t.recovery_outcome = kRetainedContinued;
  t.window_start_ns = t.first_ns = t.last_ns = now_ns;
  // The opening anomaly is logged by the caller and so is not counted here, but its metric is the
  // starting point for the maximum.
  t.suppressed_count = 0;
  t.max_metric = metric;
  return out;
}

void flush_timing_burst(TimingBurstTracker& t, std::string_view source) {
  // Taking the type out marks the burst as closed, so a second flush does nothing. The other
  // fields keep old values until the next anomaly overwrites them.
  auto type = std::exchange(t.error_type, std::nullopt);
  if (type && t.suppressed_count > 0)
    log_burst_summary({*type, t.recovery_outcome, t.suppressed_count, t.first_ns, t.last_ns, t.max_metric}, source);
}

void report_frame_rate_dilation(FrameRateDilationStats& s, std::string_view source) {
  // Reports at most once per stats object. The minimum has to be at least 1: with zero observed
  // chunks the share below would be 0/0, and NaN is not less than the limit.
  if (s.reported || s.observed_chunks < kDilationMinChunks) return;
  if (double(s.dilated_chunks) / double(s.observed_chunks) < kDilationMinShare) return;
  const double k = std::round(s.max_ratio);
  s.reported = true;
  auto fields = with_source(source, "track_frame_rate_dilation",
                            {{"observed_chunks", s.observed_chunks},
                             {"dilated_chunks", s.dilated_chunks},
                             {"max_ratio", s.max_ratio}});
  // The extra field appears only when the largest ratio is close to a whole number from 2 upwards:
  // 2.0 gives integer_ratio 2, while 1.0 gives none. The upper limit keeps the cast within
  // uint32_t.
  if (k >= 2 && std::fabs(s.max_ratio - k) <= kDilationRatioTolerance && k <= 4294967295.0)
    fields.emplace_back("integer_ratio", static_cast<uint32_t>(k));
  KLOG_ERROR(kValidationTarget,
             "Delivered frame count does not match captured frames; this track's timeline is running at the wrong "
             "rate and its content will fall behind the other track without bound",
             std::move(fields));
}

kavlo::Status validate_system_chunk_timing(SystemTimingValidator& state, const IoProcPacket& packet, uint64_t n,
                                           uint32_t expected_rate, std::string_view source) {
  // 1. Time since the first call.
  const auto now = state.clock->now();
  if (!state.start) state.start = now;
  // Measured from the first call on the state's own clock, not from the packet's time stamps, so
  // the burst window still works when those are wrong.
  const uint64_t now_ns = now > *state.start ? uint64_t((now - *state.start).count()) : 0;

  const ChunkTimingRecord cur{packet.index,          n, packet.host_time_ns, packet.input_sample_time,
                              packet.input_rate_scalar, expected_rate, packet.input_flags};
  const double s = cur.sample_time;
  const uint64_t h = cur.host_time_ns;

  // 2-3. Frame-rate dilation statistics.
  if (state.previous && (state.previous->flags & kSampleTimeValid) && (cur.flags & kSampleTimeValid)) {
    // The ratio is frames delivered per frame of sample time: 480 frames over an advance of 240
    // give 2.0. This runs before the checks, so chunks that are rejected further down are counted
    // too.
    const double d = s - state.previous->sample_time;
    if (finite_positive(d)) {
      const double ratio = double(n) / d;
      if (std::isfinite(ratio)) {
        auto& st = state.dilation;
        st.observed_chunks += 1;
        if (std::fabs(ratio - 1.0) > kDilationRatioTolerance) st.dilated_chunks += 1;
        if (ratio > st.max_ratio) st.max_ratio = ratio;
      }
    }
  }
  report_frame_rate_dilation(state.dilation, source);

  // 4. The first chunk (and the first after a failure) is only remembered.
  if (!state.previous) {
    // Returns without flushing the burst. After an anomaly the following chunk lands here, and the
    // burst stays open so that an anomaly on the chunk after it can still be suppressed.
    state.previous = cur;
    return {};
  }
  // A copy, because fail_check clears state.previous.
  const ChunkTimingRecord p = *state.previous;

  // 5. Sequence.
  const uint64_t expected_index = p.index + 1;
  if (cur.index != expected_index) {
    flush_timing_burst(state.burst, source);
    // A repeated index fails just like a gap. The difference wraps as unsigned and is then read as
    // signed: with 6 expected, index 5 gives -1 and index 8 gives 2.
    KLOG_ERROR(kValidationTarget, "Audio chunk index out of order",
               with_source(source, "index_out_of_order",
                           {{"expected_index", expected_index},
                            {"current_index", cur.index},
                            {"index_difference", static_cast<int64_t>(cur.index - expected_index)}}));
    return fail_check(state, "Audio chunk index out of order");
  }

  if ((p.flags & kSampleTimeValid) && (cur.flags & kSampleTimeValid)) {
    // 6.1
    const double d = s - p.sample_time;
    // An unchanged sample time gives 0 and fails here as well.
    if (!finite_positive(d)) {
      flush_timing_burst(state.burst, source);
      KLOG_ERROR(kValidationTarget, "Audio chunk sample time went backwards",
                 with_source(source, "sample_time_backwards",
                             {{"previous_sample_time", p.sample_time}, {"current_sample_time", s}}));
      return fail_check(state, "Audio chunk sample time went backwards");
    }
    // 6.2 Which chunk's length the advance matches.
    const double m = std::max(d, 1.0);
    // The advance may fit the length of either chunk, and the closer one is used. With a previous
    // length of 480, a current length of 512 and an advance of 512, the errors are 32 and 0, so
    // the current chunk matches. A tie goes to the previous one.
    const double e_prev = std::fabs(d - double(p.pcm_len));
    const double e_cur = std::fabs(d - double(n));
    const double rel_prev = e_prev / m;
    const double rel_cur = e_cur / m;
    const bool take_current = rel_prev > rel_cur;
    const char* matched = take_current ? "current" : "previous";
    const double abs_err = take_current ? e_cur : e_prev;
    const double rel_err = take_current ? rel_cur : rel_prev;
    // 6.3
    if (abs_err > kSampleTimeAbsThreshold && rel_err > kSampleTimeRelThreshold) {
      auto outcome = record_timing_anomaly(state.burst, now_ns, rel_err);
      // Suppression affects only the log; the chunk fails either way. An expired burst is
      // summarised before the new warning, which keeps the log in order.
      if (!outcome.suppressed) {
        if (outcome.closed) log_burst_summary(*outcome.closed, source);
        KLOG_WARN(kValidationTarget, "Audio chunk sample time inconsistency detected",
                  with_source(source, kSampleTimeInconsistency,
                              {{"recovery_outcome", kRetainedContinued},
                               {"delta_frames", d},
                               {"previous_pcm_len", p.pcm_len},
                               {"current_pcm_len", n},
                               {"matched_chunk", matched},
                               {"frame_abs_error", abs_err},
                               {"frame_rel_error", rel_err},
                               {"rel_threshold", kSampleTimeRelThreshold},
                               {"abs_threshold", kSampleTimeAbsThreshold}}));
      }
      return fail_check(state, "Audio chunk sample time inconsistency detected");
    }
    // 6.4 Host clock against sample time.
    if ((p.flags & kHostTimeValid) && (cur.flags & kHostTimeValid)) {
      // Equal times fail too, which keeps the unsigned difference below from wrapping or being
      // zero when it is used as a divisor.
      if (h <= p.host_time_ns) {
        flush_timing_burst(state.burst, source);
        KLOG_ERROR(kValidationTarget, "Audio chunk host time went backwards",
                   with_source(source, "timestamp_backwards",
                               {{"previous_host_time_ns", p.host_time_ns}, {"current_host_time_ns", h}}));
        return fail_check(state, "Audio chunk host time went backwards");
      }
      const uint64_t delta_ns = h - p.host_time_ns;
      // Frames per nanosecond scaled to seconds: 480 frames in 10,000,000 ns are 48000 Hz.
      const double observed_rate = d / double(delta_ns) * 1e9;
      double sum = 0;
      int valid = 0;
      // Averages whichever of the two rate scalars are usable and falls back to 1.0 if neither is.
      // A single valid scalar of 1.002 turns a nominal 48000 into an expected 48096.
      for (const auto* r : {&p, &cur}) {
        if ((r->flags & kRateScalarValid) && finite_positive(r->rate_scalar)) {
          sum += r->rate_scalar;
          ++valid;
        }
      }
      const double rate_scalar = valid ? sum / valid : 1.0;
      const double expected = rate_scalar * double(expected_rate);
      const double rate_rel_error = std::fabs(observed_rate - expected) / std::max(expected, 1.0);
      if (rate_rel_error > kRateRelThreshold) {
        flush_timing_burst(state.burst, source);
        KLOG_ERROR(kValidationTarget, "Audio chunk host/sample time rate mismatch detected",
                   with_source(source, "sample_host_time_rate_mismatch",
                               {{"delta_frames", d},
                                {"delta_ns", delta_ns},
                                {"observed_rate", observed_rate},
                                {"expected_rate", expected},
                                {"expected_nominal_rate", expected_rate},
                                {"rate_scalar", rate_scalar},
                                {"rate_rel_error", rate_rel_error},
                                {"threshold", kRateRelThreshold}}));
        return fail_check(state, "Audio chunk host/sample time rate mismatch detected");
      }
    }
  } else {
    // 7. Without sample times: the host clock against the decoded lengths.
    flush_timing_burst(state.burst, source);
    // Guards the division by delta_ns below, as in the branch with sample times.
    if (h <= p.host_time_ns) {
      KLOG_ERROR(kValidationTarget, "Audio chunk host time went backwards",
                 with_source(source, "timestamp_backwards",
                             {{"previous_host_time_ns", p.host_time_ns}, {"current_host_time_ns", h}}));
      return fail_check(state, "Audio chunk host time went backwards");
    }
    const uint64_t delta_ns = h - p.host_time_ns;
    const double r = double(expected_rate);
    // Either length may explain the elapsed time. Over 10,000,000 ns, lengths of 480 and 512 give
    // 48000 and 51200 Hz; at an expected 48000 the previous chunk wins with an error of 0.
    const double rate_prev = double(p.pcm_len) / double(delta_ns) * 1e9;
    const double rate_cur = double(n) / double(delta_ns) * 1e9;
    const double rel_prev = std::fabs(rate_prev - r) / std::max(r, 1.0);
    const double rel_cur = std::fabs(rate_cur - r) / std::max(r, 1.0);
    const bool take_current = rel_cur < rel_prev;
    const double rel = take_current ? rel_cur : rel_prev;
    if (rel > kHostTimeRelThreshold) {
      KLOG_ERROR(kValidationTarget, "Audio chunk host time inconsistency detected",
                 with_source(source, "timestamp_inconsistency",
                             {{"delta_ns", delta_ns},
                              {"previous_pcm_len", p.pcm_len},
                              {"current_pcm_len", n},
                              {"matched_chunk", take_current ? "current" : "previous"},
                              {"rate_hat", take_current ? rate_cur : rate_prev},
                              {"expected_rate", expected_rate},
                              {"rel_error", rel},
                              {"threshold", kHostTimeRelThreshold}}));
      return fail_check(state, "Audio chunk host time inconsistency detected");
    }
  }

  // 8. Pass.
  flush_timing_burst(state.burst, source);
  // Reached only when no check failed, so the baseline is replaced only by a chunk that passed or
  // by the first one after a reset.
  state.previous = cur;
  return {};
}

}  // namespace kavlo::desktop::record::system
