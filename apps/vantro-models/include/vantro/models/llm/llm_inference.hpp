// Generation runs on the worker's engine: one streamed chat completion that
// reuses the KV cache of the previous prompt's shared prefix, or a batch of
// independent prompts in lock-step, one KV sequence each.
//
// Both use the same fixed sampling chain: top-k 20, min-p 0.05, top-p 0.8,
// temperature 0.7, repetition penalties over the last 64 tokens (repeat
// 1.15, frequency 0, presence 1.5), then a random draw with a fresh seed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavlo/base/error.hpp"
#include "vantro/models/llm/llm_engine.hpp"
#include "vantro/models/llm/llm_stream_event.hpp"

namespace vantro::models::llm {

// Whole milliseconds from `from` to now (0 when negative).
inline uint64_t ms_since(std::chrono::steady_clock::time_point from) {
  const auto d = std::chrono::steady_clock::now() - from;
  return d.count() <= 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The error of a cancelled request: "LLM request cancelled".
kavlo::Error llm_request_cancelled();
bool is_llm_request_cancelled(const kavlo::Error& e);

struct StreamInferenceOutput {
  std::string text;
  uint64_t prompt_tokens = 0;  // after head truncation
  uint64_t generated_tokens = 0;
  uint64_t reused_prompt_tokens = 0;
  uint32_t context_window_tokens = 0;
};

// Streams a completion of [system, user] on the engine's context, sending
// PromptPrepared, PrefillCompleted, FirstTokenGenerated and a Partial every
// fourth token when the text changed. `cancel` is polled between steps.
kavlo::Result<StreamInferenceOutput> run_stream_inference(LlmEngine* engine, const LlmEventSender& events,
                                                          std::string_view system_prompt, std::string_view user_prompt,
                                                          std::optional<uint32_t> max_tokens_override,
                                                          const CancelFlag& cancel);

struct PromptPair {
  std::string system_prompt;
  std::string user_prompt;
};

// One result per prompt pair, in order: the generated text (trimmed) or an
// error. Loads the engine with `config` (whose n_seq_max is the pair count).
std::vector<kavlo::Result<std::string>> run_batch_inference(LlmEngineSlot& slot, const std::vector<PromptPair>& prompts,
                                                            const LocalLlmConfig& config);

}  // namespace vantro::models::llm
