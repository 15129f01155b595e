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
#include "vantro/voice_engine/asr/speech_segmenter.hpp"

namespace vantro::session_runtime {

// The segmenter and the end-of-turn detector live in the voice engine
// (voice_engine/asr/speech_segmenter.hpp).
using voice_engine::asr::EndOfTurnDetector;
using voice_engine::asr::EndOfTurnFactory;
using voice_engine::asr::make_model_turn_detector;
using voice_engine::asr::SegmenterConfig;
using voice_engine::asr::SegmenterEvent;
using voice_engine::asr::SpeechSegment;
using voice_engine::asr::SpeechSegmenter;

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

}  // namespace vantro::session_runtime
