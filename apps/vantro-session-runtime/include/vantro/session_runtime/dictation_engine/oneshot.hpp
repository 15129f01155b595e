// The on-device oneshot dictation route: voiced frames are queued to the
// thread "oneshot-dictation-{session}", which recognises full 30 s pieces as
// they fill up and the rest at Finish, and answers once with the joined text.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kavlo/base/channel.hpp"
#include "kavlo/base/error.hpp"
#include "vantro/session_runtime/dictation_engine/asr_engine.hpp"
#include "vantro/session_runtime/types/state.hpp"  // AsrFinalizationMetrics

namespace vantro::session_runtime {

inline constexpr const char* kOneshotTarget = "vantro_voice_engine::dictation::engine::oneshot";
inline constexpr size_t kOneshotQueueCapacity = 1000;
inline constexpr size_t kOneshotMaxSegmentSamples = 480000;

struct OneshotResult {
  std::optional<AsrFinalizationMetrics> metrics;
  std::string text;
  std::optional<std::string> detected_language;
  std::optional<AsrError> error;
};

struct OneshotFrame {
  float vad_probability = 0;
  std::vector<float> samples;
};
struct OneshotFinish {
  std::chrono::steady_clock::time_point requested_at;
  kavlo::Sender<OneshotResult> reply;
};
using OneshotCommand = std::variant<OneshotFrame, OneshotFinish>;

class OneshotDictation {
 public:
  OneshotDictation(kavlo::Sender<OneshotCommand> sender, std::string session_id, AsrEngine engine,
                   std::shared_ptr<std::atomic<bool>> cancelled)
      : sender(std::move(sender)), session_id(std::move(session_id)), engine(std::move(engine)),
        cancelled(std::move(cancelled)) {}
  // Sets `cancelled`; the worker runs on, detached, and ends by itself.
  ~OneshotDictation() { cancelled->store(true, std::memory_order_release); }
  OneshotDictation(const OneshotDictation&) = delete;
  OneshotDictation& operator=(const OneshotDictation&) = delete;

  kavlo::Sender<OneshotCommand> sender;
  std::string session_id;
  AsrEngine engine;
  std::shared_ptr<std::atomic<bool>> cancelled;
  std::atomic<bool> frames_lost{false};
};

// Errors: "failed to spawn oneshot dictation worker thread".
kavlo::Result<std::unique_ptr<OneshotDictation>> start_oneshot_dictation(const std::string& session_id, AsrEngine engine);
void oneshot_push_voiced_frame(OneshotDictation& route, std::span<const float> samples, float vad_probability);
// Sends Finish (waiting for room) and waits for the answer; an error when
// the worker is gone.
kavlo::Result<OneshotResult> oneshot_finish(OneshotDictation& route);

}  // namespace vantro::session_runtime
