/*
 * Estimates the delay between microphone and system audio and turns it into silence that lines the
 * two channels up. echo_detector_process collects both signals and, at intervals, passes their
 * newest stretch to gcc_phat_delay and the result to assess_echo_correlation. An accepted delay is
 * only recorded in ChannelAlignment; apply_channel_padding must be called to insert the zeros into
 * the queues.
 */
#include "vantro/voice_engine/sync/echo.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "kavlo/base/log.hpp"
#include "vantro/voice_engine/sync/gcc.hpp"

namespace vantro::voice_engine::sync {

namespace {

constexpr const char* kTarget = "vantro_voice_engine::sync::echo";

// Compares before adding, because an unsigned sum that overflowed would wrap to a small count.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

void append_capped(std::vector<float>& history, std::span<const float> block) {
  history.insert(history.end(), block.begin(), block.end());
  if (history.size() > EchoDetector::kHistoryLimit)
    history.erase(history.begin(), history.end() - static_cast<ptrdiff_t>(EchoDetector::kHistoryLimit));
}

void pad_front(std::deque<float>& queue, uint64_t& pending) {
  if (pending == 0) return;
  queue.insert(queue.begin(), static_cast<size_t>(pending), 0.0f);
  // Cleared once inserted, so a second call does not pad the queue again.
  pending = 0;
}

}  // namespace

EchoDetector::EchoDetector() {
  mic_history.reserve(kHistoryLimit);
  sys_history.reserve(kHistoryLimit);
}

void echo_detector_process(EchoDetector& d, ChannelAlignment& a, std::span<const float> mic,
                           std::span<const float> sys) {
  append_capped(d.mic_history, mic);
  append_capped(d.sys_history, sys);
  // Only microphone samples advance the check interval; system audio alone never triggers a check.
  d.samples_since_check += mic.size();
  if (d.samples_since_check < EchoDetector::kCheckInterval) return;
  if (d.mic_history.size() < EchoDetector::kMinHistory || d.sys_history.size() < EchoDetector::kMinHistory) {
    d.samples_since_check = 0;
    return;
  }
  // Takes equal lengths from the newest end of both histories, so the measured lag is relative to
  // their common end.
  const size_t k = std::min(d.mic_history.size(), d.sys_history.size());
  const GccResult r = gcc_phat_delay(std::span<const float>(d.mic_history).last(k),
                                     std::span<const float>(d.sys_history).last(k));
  d.samples_since_check = 0;
  const float tau = r.tau;
  if (!std::isfinite(tau)) {
    KLOG_DEBUG(kTarget, "Echo detector: GCC result is NaN, skipping");
    return;
  }
  if (!assess_echo_correlation(tau, r.correlation)) {
    KLOG_DEBUG(kTarget, fmt::format("Echo detector: No significant echo detected (delay: {:.6f}s)", tau));
    return;
  }
  KLOG_DEBUG(kTarget, fmt::format("Echo detector: Echo detected, tau: {:.6f} seconds", tau));
  // Set even when the delay is too small to correct.
  a.speaker_detected = true;
  if (std::fabs(tau) <= EchoDetector::kDeadZoneSeconds) return;
  // Truncated: the count can be one below the lag that produced tau.
  const auto samples = static_cast<uint64_t>(std::fabs(tau) * kGccSampleRate);
  // A positive tau means the microphone lags the system audio, so zeros in front of the system
  // queue delay it to match; a negative one is the reverse.
  if (tau > 0.0f) {
    KLOG_INFO(kTarget, fmt::format("Echo detector: tau {:.6f}s exceeds threshold {:.6f}s, padding sys with {} zero samples",
                                   tau, EchoDetector::kDeadZoneSeconds, samples));
    a.pending_sys_padding = saturating_add(a.pending_sys_padding, samples);
  } else {
    KLOG_INFO(kTarget, fmt::format("Echo detector: tau {:.6f}s exceeds threshold {:.6f}s, padding mic with {} zero samples",
                                   tau, EchoDetector::kDeadZoneSeconds, samples));
    a.pending_mic_padding = saturating_add(a.pending_mic_padding, samples);
  }
  // The histories still hold audio from before the shift. Keeping them would let the next check
  // measure the same delay and pad for it twice.
  d.mic_history.clear();
  d.sys_history.clear();
  d.samples_since_check = 0;
  KLOG_INFO(kTarget, "Echo detector: Cleared history buffers");
}

void apply_channel_padding(ChannelAlignment& a, std::deque<float>& mic_queue, std::deque<float>& sys_queue) {
  pad_front(mic_queue, a.pending_mic_padding);
  pad_front(sys_queue, a.pending_sys_padding);
}

}  // namespace vantro::voice_engine::sync
