// The speech segmenter that cuts a stream of 1024-sample frames into spoken
// segments from their voice probabilities (and an end-of-turn signal), and
// the end-of-turn detector it listens to. Live dictation and the meeting
// engine segment with it.
//
//   SpeechSegmenter seg(SegmenterConfig{});
//   SegmenterEvent ev = seg.step(frame, turn_end, vad_probability);
//   if (ev.kind == SegmenterEvent::Kind::SegmentEnded) transcribe(ev.segment.samples);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kavlo/base/error.hpp"

namespace vantro::voice_engine::asr {

// What the segmenting callers ask of an end-of-turn detector.
class EndOfTurnDetector {
 public:
  virtual ~EndOfTurnDetector() = default;
  virtual void push_audio(std::span<const float> samples) = 0;
  virtual kavlo::Result<float> predict() = 0;  // probability that the turn is complete
};
using EndOfTurnFactory = std::function<kavlo::Result<std::unique_ptr<EndOfTurnDetector>>()>;
// The detector over the process-wide smart-turn model.
kavlo::Result<std::unique_ptr<EndOfTurnDetector>> make_model_turn_detector();

struct SegmenterConfig {
  uint32_t min_speech_ms = 50;
  uint32_t end_silence_ms = 3000;
  uint32_t speech_pad_ms = 0;
  size_t pre_roll_samples = 480;
  size_t min_segment_samples = 4000;
  float threshold = 0.5f;
  float release_threshold = 0.35f;
};

struct SpeechSegment {
  std::vector<float> samples;
  std::vector<float> scores;
};

struct SegmenterEvent {
  enum class Kind { Nothing, SpeechStarted, SegmentEnded } kind = Kind::Nothing;
  SpeechSegment segment;  // SegmentEnded
};

class SpeechSegmenter {
 public:
  explicit SpeechSegmenter(SegmenterConfig config = {}) : config_(config) {}
  SegmenterEvent step(std::span<const float> frame, bool turn_end, float p);
  // Cuts the segment in progress when it holds more than `limit` samples.
  std::optional<SpeechSegment> force_cut(size_t limit);
  // Takes the segment in progress out (at the end of input).
  std::optional<SpeechSegment> take();
  bool in_speech() const { return in_speech_; }
  size_t segment_len() const { return segment_samples_.size(); }
  const std::vector<float>& segment_samples() const { return segment_samples_; }
  // Samples before the next frame that a segment starting with it would
  // hold: the pre-roll and the onset frames not yet confirmed.
  size_t lead_samples() const { return pre_roll_.size() + onset_samples_.size(); }

 private:
  void reset();
  SegmenterConfig config_;
  std::vector<float> pre_roll_;
  std::vector<float> onset_samples_, onset_scores_;
  uint32_t onset_ms_ = 0;
  std::vector<float> segment_samples_, segment_scores_;
  uint32_t silent_frames_ = 0, silence_ms_ = 0;
  bool in_speech_ = false;
};

}  // namespace vantro::voice_engine::asr
