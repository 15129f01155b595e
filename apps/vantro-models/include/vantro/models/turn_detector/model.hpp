// End-of-turn detection: the probability that a speaker has finished, from
// the last 8 seconds of one audio stream, by the "smart-turn" whisper-style
// classifier carried inside the addon.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "kavlo/base/error.hpp"
#include "vantro/models/global_model/global_model.hpp"
#include "whisper_classifier.h"

namespace vantro::models {

struct SmartTurnRuntime {
  mutable std::mutex lock;  // guards the context
  WhisperClassifierContext* context = nullptr;
  int32_t sample_rate = 0;

  SmartTurnRuntime() = default;
  SmartTurnRuntime(const SmartTurnRuntime&) = delete;
  SmartTurnRuntime& operator=(const SmartTurnRuntime&) = delete;
  ~SmartTurnRuntime() { whisper_classifier_context_free(context); }
};

// Loads the smart-turn model from the embedded image (or `image`).
kavlo::Result<std::unique_ptr<SmartTurnRuntime>> init_smart_turn_runtime();
kavlo::Result<std::unique_ptr<SmartTurnRuntime>> init_smart_turn_runtime(
    const std::function<std::span<const uint8_t>()>& image);

GlobalModel<SmartTurnRuntime>& smart_turn_holder();
kavlo::Result<ModelGuard<SmartTurnRuntime>> global_smart_turn_model();

// Keeps the most recent audio of one stream and answers with the
// probability that the turn is complete. Belongs to one thread; holds no
// model reference between calls.
class TurnDetector {
 public:
  // Errors: the holder's (the model failed to load, or shutdown has begun),
  // or "turn detector invalid window configuration".
  static kavlo::Result<TurnDetector> create();
  static kavlo::Result<TurnDetector> create(GlobalModel<SmartTurnRuntime>& holder);

  // Appends 16 kHz mono audio; the oldest audio beyond the window is dropped
  // (a single push longer than the window is kept whole until the next one).
  void push_audio(const float* samples, size_t n);
  // Probability in [0, 1] over the last window (silence in front when the
  // history is shorter). Does not consume audio.
  kavlo::Result<float> predict();

  size_t buffered() const { return size_; }
  uint64_t max_samples() const { return max_samples_; }
  // The window predict() would classify now.
  std::vector<float> window() const;

 private:
  TurnDetector(GlobalModel<SmartTurnRuntime>& holder, uint64_t sample_rate);
  GlobalModel<SmartTurnRuntime>* holder_;
  // The recent samples, oldest first, as a ring allocated once at the window
  // size (it grows only for a single push longer than the window).
  std::vector<float> ring_;
  size_t head_ = 0;
  size_t size_ = 0;
  uint64_t max_samples_;
  uint64_t sample_rate_;
};

}  // namespace vantro::models
