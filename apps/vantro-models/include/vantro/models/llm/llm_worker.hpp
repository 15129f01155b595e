// The local LLM worker: one process-wide thread, "llm-worker", that owns the
// LLM engine and serves requests one at a time, in arrival order.
//
// Callers on any thread either block on a reply (token counts, splitting,
// keeping the tail of a text, preload, batch) or read a stream of
// LlmStreamEvents (chat streams). The engine stays loaded between requests,
// so consecutive prompts sharing a prefix reuse its keys and values.
//
//   auto cfg = resolve_local_llm_config();
//   auto rx = llm_chat_stream(*cfg, system, user, /*short_output=*/false, /*adaptive_context=*/true, cancel);
//   while (auto ev = rx->recv()) { ... LlmPartial / LlmFinal ... }
//   // the channel closes after LlmFinal, or without it on failure or cancel
//
// The worker starts on first use, ends on unload_local_llm_worker (without
// waiting) or stop_llm_worker (waits; run by the ordered model shutdown),
// and also ends when every request sender is gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kavlo/base/channel.hpp"
#include "kavlo/base/error.hpp"
#include "kavlo/base/trace.hpp"
#include "vantro/models/llm/llm_inference.hpp"
#include "vantro/models/llm/llm_stream_event.hpp"
#include "vantro/models/utils/model_settings.hpp"

namespace vantro::models::llm {

template <typename T>
using LlmReply = kavlo::Sender<kavlo::Result<T>>;

struct LlmWorkerRequest {
  struct Preload {
    LocalLlmConfig config;
    LlmReply<std::monostate> reply;
  };
  struct CountChatPromptTokens {
    std::string system_prompt;
    std::string user_prompt;
    LocalLlmConfig config;
    LlmReply<uint64_t> reply;
  };
  struct SplitTextByTokens {
    std::string text;
    LocalLlmConfig config;
    size_t chunk_size = 0;
    LlmReply<std::vector<std::string>> reply;
  };
  struct KeepLastTokens {
    std::string text;
    LocalLlmConfig config;
    size_t limit = 0;
    LlmReply<std::string> reply;
  };
  struct ChatStream {
    std::shared_ptr<kavlo::trace::SpanData> span;  // the caller's current span (may be empty)
    LlmEventSender events;
    std::string system_prompt;
    std::string user_prompt;
    LocalLlmConfig config;
    std::optional<uint32_t> max_tokens_override;
    std::chrono::steady_clock::time_point enqueued_at;
    CancelFlag cancel;
    bool adaptive_context = false;
  };
  struct Batch {
    std::vector<PromptPair> prompts;
    LocalLlmConfig config;
    kavlo::Sender<std::vector<kavlo::Result<std::string>>> reply;
  };
  struct Shutdown {};

  std::variant<Preload, CountChatPromptTokens, SplitTextByTokens, KeepLastTokens, ChatStream, Batch, Shutdown> body;
};

using LlmWorkerSender = kavlo::Sender<LlmWorkerRequest>;

// The worker's request sender, starting the worker when none is running.
// Error: "failed to spawn LLM worker: {}".
kavlo::Result<LlmWorkerSender> llm_worker_handle();

// Blocking senders. Errors besides the worker's own: "LLM worker thread
// unavailable" (request channel closed), "LLM worker thread response failed"
// (no reply).
kavlo::Status llm_preload(const LocalLlmConfig& config);
kavlo::Result<uint64_t> llm_count_chat_prompt_tokens(const LocalLlmConfig& config, std::string_view system_prompt,
                                                     std::string_view user_prompt);
// The text cut into pieces of at most 6000 tokens.
kavlo::Result<std::vector<std::string>> llm_split_text_by_tokens(const LocalLlmConfig& config, std::string_view text);
// The same with a given piece size (0 is refused).
kavlo::Result<std::vector<std::string>> llm_split_text_by_tokens(const LocalLlmConfig& config, std::string_view text,
                                                                 size_t chunk_size);
// The text shortened to its last `limit` tokens (unchanged when it has no more).
kavlo::Result<std::string> llm_keep_last_tokens(const LocalLlmConfig& config, std::string_view text, size_t limit);
// One result per prompt pair; the config's n_seq_max is set to their count.
// Never fails as a whole: a request that cannot be made gives that error for
// every pair.
std::vector<kavlo::Result<std::string>> llm_batch(LocalLlmConfig config, std::vector<PromptPair> prompts);

// Stream senders: return the event receiver at once. `short_output` caps the
// generation at 64 tokens; `adaptive_context` sizes the context to the
// request (8192, 16384 or 32768 tokens).
kavlo::Result<LlmEventReceiver> llm_chat_stream(const LocalLlmConfig& config, std::string_view system_prompt,
                                                std::string_view user_prompt, bool short_output, bool adaptive_context,
                                                CancelFlag cancel);
kavlo::Result<LlmEventReceiver> llm_chat_stream_request(const LocalLlmConfig& config, std::string_view system_prompt,
                                                        std::string_view user_prompt, bool short_output);

// Empties the worker slot and asks the worker to stop, without waiting; the
// next request starts a fresh worker.
void unload_local_llm_worker();
// Empties the worker slot, asks the worker to stop and waits for its thread
// to end. Runs at the LLM step of the ordered model shutdown.
void stop_llm_worker();

// The context size an adaptive request needs: prompt + new tokens + 256,
// rounded up to 8192, 16384 or 32768. Error above 32768.
kavlo::Result<uint32_t> adaptive_context_size(uint64_t prompt_tokens, uint32_t new_tokens);

}  // namespace vantro::models::llm
