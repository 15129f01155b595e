// The on-device streaming dictation route: the session queues every
// processed 64 ms frame to the thread "dictation-worker-{session}", which
// cuts speech segments by voice activity (and end of turn), keeps a partial
// transcript of the unconfirmed audio, confirms chunks of at most 15 s and
// recognises each once, and reports Progress updates and one Final.
//
//   auto route = start_streaming_dictation(session_id, engine);
//   push_dictation_frame(*route, frame, seq, vad, audio_seconds);   // never waits
//   ... Finish on route->frames, then read route->updates until Final.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kavlo/base/channel.hpp"
#include "kavlo/base/error.hpp"
#include "vantro/session_runtime/dictation_engine/asr_engine.hpp"
#include "vantro/session_runtime/types/state.hpp"

namespace vantro::session_runtime {

inline constexpr const char* kStreamingTarget = "vantro_voice_engine::dictation::engine::worker";
inline constexpr size_t kStreamingQueueCapacity = 256;
inline constexpr const char* kDictationWorkerDisconnected = "Dictation worker disconnected";

struct StreamingFrame {
  std::vector<float> samples;  // 1024
  double audio_time = 0;
  uint64_t sequence_id = 0;
  float vad_probability = 0;
};
struct StreamingFinish {
  uint64_t sequence_id = 0;
  double audio_time = 0;
};
using StreamingCommand = std::variant<StreamingFrame, StreamingFinish>;

struct StreamingProgress {
  TranscriptState state;
  std::optional<std::string> error;
  std::optional<std::string> detected_language;
};
struct StreamingFinal {
  TranscriptState state;
  std::string text;
  std::optional<std::string> error;
  std::optional<std::string> detected_language;
};
using StreamingUpdate = std::variant<StreamingProgress, StreamingFinal>;

// What the worker asks of an end-of-turn detector.
class EndOfTurnDetector {
 public:
  virtual ~EndOfTurnDetector() = default;
  virtual void push_audio(std::span<const float> samples) = 0;
  virtual kavlo::Result<float> predict() = 0;  // probability that the turn is complete
};
using EndOfTurnFactory = std::function<kavlo::Result<std::unique_ptr<EndOfTurnDetector>>()>;
// The detector over the process-wide smart-turn model.
kavlo::Result<std::unique_ptr<EndOfTurnDetector>> make_model_turn_detector();

struct StreamingDictation {
  kavlo::Sender<StreamingCommand> frames;
  std::shared_ptr<std::atomic<uint64_t>> queued_frames;
  bool frames_lost = false;
  kavlo::Receiver<StreamingUpdate> updates;
  std::optional<StreamingFinal> held_final;
};

// Errors: "failed to spawn dictation worker thread: {}".
kavlo::Result<std::unique_ptr<StreamingDictation>> start_streaming_dictation(
    const std::string& session_id, AsrEngine engine, EndOfTurnFactory turn_detector = make_model_turn_detector);

void push_dictation_frame(StreamingDictation& route, std::span<const float> samples, uint64_t sequence_id,
                          float vad_probability, double audio_time);

// ---- the speech segmenter ----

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

}  // namespace vantro::session_runtime
