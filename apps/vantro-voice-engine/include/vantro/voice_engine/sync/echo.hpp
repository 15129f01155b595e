// Echo detection between the microphone and the system audio of a
// recording, and the alignment it asks for.
//
// The detector keeps the last 2.048 s of both (aligned) channels, and every
// 8000 microphone samples, once both hold at least 16000, estimates their
// delay with GCC-PHAT. A real echo switches echo cancellation on for good
// (`speaker_detected`) and, beyond a 1 ms dead zone, asks for the leading
// channel to be delayed by inserted silence (the pending padding, consumed
// by apply_channel_padding at the start of the next block).
//
//   EchoDetector echo;
//   ChannelAlignment align{.speaker_detected = speaker_output};
//   // per block of 2048 + 2048 aligned samples:
//   apply_channel_padding(align, mic_queue, sys_queue);
//   ... take the block from the queues ...
//   echo_detector_process(echo, align, mic_block, sys_block);
//
// One owner, one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace vantro::voice_engine::sync {

struct ChannelAlignment {
  // Zero samples to insert in front of each queue before the next block;
  // they add up, saturating.
  uint64_t pending_mic_padding = 0;
  uint64_t pending_sys_padding = 0;
  // Once true, stays true: echo cancellation runs from then on.
  bool speaker_detected = false;
};

class EchoDetector {
 public:
  static constexpr size_t kHistoryLimit = 32768;
  static constexpr size_t kMinHistory = 16000;
  static constexpr uint64_t kCheckInterval = 8000;
  static constexpr float kDeadZoneSeconds = 0.001f;

  EchoDetector();

  std::vector<float> mic_history;
  std::vector<float> sys_history;
  uint64_t samples_since_check = 0;
};

// The echo detection step for one block pair (after padding).
void echo_detector_process(EchoDetector& detector, ChannelAlignment& alignment, std::span<const float> mic,
                           std::span<const float> sys);

// The padding step: inserts the pending zeros at the front of each queue
// and clears the counters.
void apply_channel_padding(ChannelAlignment& alignment, std::deque<float>& mic_queue, std::deque<float>& sys_queue);

}  // namespace vantro::voice_engine::sync
