// What a streamed LLM request sends its requester: milestones, the growing
// text, the final text with its statistics, or an error. The local worker
// and the remote cleanup client produce the same events.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "kavlo/base/channel.hpp"

namespace vantro::models::llm {

enum class ModelLoadState : int { AlreadyLoaded = 0, LoadedForRequest = 1 };

enum class LlmMilestone { WorkerDequeued, ModelReady, PromptPrepared, PrefillCompleted, FirstTokenGenerated };

struct LlmProgress {
  LlmMilestone milestone = LlmMilestone::WorkerDequeued;
  // ModelReady:
  ModelLoadState model_load_state = ModelLoadState::AlreadyLoaded;
  uint64_t model_load_ms = 0;
  // PromptPrepared:
  uint32_t max_tokens = 0;
  uint32_t context_window_tokens = 0;
  uint64_t prompt_tokens = 0;
  uint64_t reused_prompt_tokens = 0;
};

// The whole text generated so far (not a delta).
struct LlmPartial {
  std::string text;
};

struct LlmFinal {
  std::optional<uint64_t> prompt_tokens;
  std::optional<uint64_t> generated_tokens;
  std::optional<uint64_t> reused_prompt_tokens;
  std::optional<uint64_t> model_load_ms;
  std::optional<uint32_t> max_tokens;
  std::optional<uint32_t> context_window_tokens;
  std::optional<ModelLoadState> model_load_state;
  std::string text;
};

struct LlmError {
  std::string message;
};

using LlmStreamEvent = std::variant<LlmProgress, LlmPartial, LlmFinal, LlmError>;

// Channels of stream events never fill (the worker must not block on a slow
// requester).
inline constexpr std::size_t kUnbounded = SIZE_MAX;
using LlmEventSender = kavlo::Sender<LlmStreamEvent>;
using LlmEventReceiver = kavlo::Receiver<LlmStreamEvent>;

// Set by the requester to stop a stream; the worker only reads it.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
inline CancelFlag make_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }
inline bool is_cancelled(const CancelFlag& flag) { return flag && flag->load(std::memory_order_acquire); }

}  // namespace vantro::models::llm
