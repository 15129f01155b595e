// The local LLM engine: one GGUF model loaded with llama.cpp, at most one
// inference context on it, the model's own chat template rendered into a
// prompt, and the tokenizer operations the worker needs.
//
// Only the LLM worker thread touches an engine, so nothing here locks. The
// model and context stay alive between requests and are rebuilt only when a
// request asks for a different model, GPU layer count, context size, thread
// count or sequence count; the kept context is what lets streamed inference
// reuse the keys and values of a shared prompt prefix.
//
// Prompt text keeps its provenance: the chat template's own text (its turn
// markers) is tokenized with special tokens parsed, while the messages'
// contents (transcripts, screen text, notes) never are, so a user who types
// or dictates "<|im_start|>" gets those characters, not a control token.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavlo/base/error.hpp"
#include "vantro/models/utils/model_settings.hpp"

struct llama_model;
struct llama_context;
struct llama_vocab;
struct llama_batch;
struct ggml_threadpool;

namespace vantro::models::llm {

using LlmToken = int32_t;

inline constexpr const char* kLlmTarget = "vantro_models::llm";
inline constexpr const char* kLlmDebugTarget = "vantro_voice_engine::llm_debug";

struct ChatMessage {
  std::string role;
  std::string content;
};

// One piece of rendered prompt text: `is_input` when it came from a
// message's content rather than from the template.
struct PromptPart {
  bool is_input = false;
  std::string text;
};

struct RenderedPrompt {
  std::vector<PromptPart> parts;
  // All parts joined.
  std::string text() const;
};

enum class ModelLoadOutcome { FreshlyLoaded, ContextRebuilt, Reused };

struct LlamaModelFree {
  void operator()(llama_model* m) const;
};
struct LlamaContextFree {
  void operator()(llama_context* c) const;
};
struct LlamaThreadpoolFree {
  void operator()(ggml_threadpool* p) const;
};

struct LlmContextState {
  // The config of the request that created or last reused the context.
  LocalLlmConfig config;
  // The threads of the context's graphs; declared before `handle` so that
  // the context is freed first.
  std::unique_ptr<ggml_threadpool, LlamaThreadpoolFree> threads;
  std::unique_ptr<llama_context, LlamaContextFree> handle;
  // The tokens whose keys and values sequence 0 of the context memory holds.
  std::vector<LlmToken> cached_tokens;
  uint32_t n_ctx = 0;
  int32_t n_threads = 0;
  uint32_t n_seq_max = 1;
};

struct LlmEngine {
  std::string model_path;
  uint32_t n_gpu_layers = 0;
  // The model's chat template as llama.cpp returned it (without the NUL).
  std::string chat_template;
  // Tensors in the model file: llama.cpp sizes its graphs by them.
  size_t n_tensors = 0;
  // Declared before `context` so that the context is freed first.
  std::unique_ptr<llama_model, LlamaModelFree> model;
  std::optional<LlmContextState> context;

  const llama_vocab* vocab() const;
};

using LlmEngineSlot = std::unique_ptr<LlmEngine>;

// Initialises llama.cpp once per process and routes its and ggml's log
// output into the structured log.
void llama_backend_init_once();

// Makes sure the slot holds the model of `config` and, with `with_context`,
// a context of its size, threads and sequence count. A failed model load
// leaves the slot empty; a failed context creation leaves the model loaded
// without a context.
kavlo::Result<ModelLoadOutcome> load_llm_model(LlmEngineSlot& slot, const LocalLlmConfig& config, bool with_context);

// Replaces the engine's context with a new one for `config`.
kavlo::Status create_llm_context(LlmEngine& engine, const LocalLlmConfig& config);

// Renders the messages with the chat template (generation prompt on,
// thinking off), keeping which text came from the messages.
kavlo::Result<RenderedPrompt> render_chat_template_source(const llama_model* model, std::string_view chat_template,
                                                           const std::vector<ChatMessage>& messages);

// The chat prompt of [system, user] rendered with the engine's template and
// tokenized as inference feeds it.
kavlo::Result<std::vector<LlmToken>> tokenize_chat_prompt(const LlmEngine& engine, std::string_view system_prompt,
                                                          std::string_view user_prompt);
// Rendered text in chat-prompt mode: the model's BOS (and EOS) as its
// metadata asks, template text with special tokens parsed, message content
// as plain text.
kavlo::Result<std::vector<LlmToken>> tokenize_prompt(const llama_model* model, const RenderedPrompt& prompt);
// Plain text: no special tokens added, and special-token text stays text.
kavlo::Result<std::vector<LlmToken>> tokenize_plain_text(const llama_model* model, std::string_view text);

kavlo::Result<uint64_t> count_chat_prompt_tokens(const LlmEngine& engine, std::string_view system_prompt,
                                                 std::string_view user_prompt);

// The bytes of the tokens' pieces, special tokens not rendered. A control
// token (empty piece) or a token that cannot be converted is an error.
kavlo::Result<std::string> detokenize_bytes(const llama_model* model, const std::vector<LlmToken>& tokens);
// The text of the tokens up to the last complete UTF-8 character: bytes of a
// character that the last tokens leave unfinished are held back, never cut
// into the text (ill-formed bytes elsewhere become U+FFFD).
kavlo::Result<std::string> detokenize_tokens(const llama_model* model, const std::vector<LlmToken>& tokens);

// Length of the longest prefix of `bytes` that does not end inside a
// multi-byte UTF-8 character.
size_t utf8_complete_prefix(std::string_view bytes);
// `bytes` up to utf8_complete_prefix, with ill-formed sequences replaced.
std::string utf8_text_from_bytes(std::string bytes);

// Available system memory in MiB as decimal text, "unknown" when it cannot
// be read.
std::string available_memory_mb_text();

// "Decode Error 1: NoKvCacheSlot", "Decode Error -1: n_tokens == 0",
// otherwise "Decode Error {status}: unknown".
kavlo::Error decode_error(int32_t status);

// llama_decode on the process's compute thread (the speech models' one
// OpenMP team), or -2 (the library's allocation failure) without calling it
// when the compute threads' stacks cannot be had.
int32_t llm_decode(llama_context* ctx, const llama_batch& batch);

}  // namespace vantro::models::llm
