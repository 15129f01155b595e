// Qwen3-ASR recognition in the model runtime: the process-wide runtime record
// (library handle, default settings, the prompt tokenizer read from the model
// file), its initialisation, and transcription of one waveform to text.
//
//   auto rt = global_qwen3_asr_model();   // ModelGuard, or the load error
//   auto text = qwen3_asr_transcribe_pcm(**rt, pcm, n, "english", hot_words_prompt, &ctx);
//
// qwen3_asr_transcribe_pcm takes the runtime's lock itself (after encoding
// the prompt, which needs no lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavlo/base/error.hpp"
#include "qwen3_asr.h"
#include "vantro/models/global_model/global_model.hpp"
#include "vantro/models/utils/bpe_tokenizer.hpp"

namespace vantro::models {

struct Qwen3AsrRuntime {
  std::optional<BpeTokenizer> tokenizer;  // from "tokenizer.huggingface.json", when usable
  // Default transcription settings.
  int32_t max_tokens = 4096;
  int32_t reserved = 4;
  bool verbose = false;
  bool print_timing = true;
  std::optional<std::string> language;
  std::vector<int32_t> prompt_tokens;
  mutable std::mutex lock;  // serialises every call on the handle
  qwen3_asr_handle* handle = nullptr;

  Qwen3AsrRuntime() = default;
  Qwen3AsrRuntime(const Qwen3AsrRuntime&) = delete;
  Qwen3AsrRuntime& operator=(const Qwen3AsrRuntime&) = delete;
  // Frees the handle, then the settings and the tokenizer.
  ~Qwen3AsrRuntime();
};

// Finds the model (catalog entry qwen3-asr), loads it and its tokenizer.
// Errors under "load Qwen3 ASR".
kavlo::Result<std::unique_ptr<Qwen3AsrRuntime>> init_qwen3_asr_runtime();

// The process-wide holder and its accessor.
GlobalModel<Qwen3AsrRuntime>& qwen3_asr_holder();
kavlo::Result<ModelGuard<Qwen3AsrRuntime>> global_qwen3_asr_model();

// For the logs of one call only.
struct Qwen3InferenceContext {
  std::optional<std::string> session_id;
  std::optional<std::string> inference_surface;
  std::optional<double> audio_seconds;
};

// The per-call token limit: 25 tokens per second of audio plus 64, capped at
// `max_tokens`, at least 1.
int32_t qwen3_token_limit(size_t n_samples, int32_t max_tokens);

inline constexpr const char* kQwen3RecognitionStopped = "recognition stopped: its caller no longer wants the text";

// Text of 16 kHz mono samples, the model's language tag stripped. An empty
// prompt is no prompt. Under a kavlo::StopRequestScope of the calling thread
// the recognition gives up between its steps once the scope asks to stop,
// failing with kQwen3RecognitionStopped.
kavlo::Result<std::string> qwen3_asr_transcribe_pcm(const Qwen3AsrRuntime& runtime, const float* pcm,
                                                    size_t n_samples, std::optional<std::string_view> language,
                                                    std::optional<std::string_view> prompt,
                                                    const Qwen3InferenceContext* context = nullptr);

// One text per slice from one lock-step batched recognition (under the
// runtime's lock); non-finite samples are recognised as 0. Fails as a whole:
// "batch element {} returned null text" when the library leaves a slot empty.
kavlo::Result<std::vector<std::string>> qwen3_asr_transcribe_batch_pcm(const Qwen3AsrRuntime& runtime,
                                                                   const std::vector<std::span<const float>>& slices,
                                                                   std::optional<std::string_view> language,
                                                                   std::optional<std::string_view> prompt);

// The token ids of a prompt prefix (no special tokens added).
kavlo::Result<std::vector<int32_t>> encode_qwen3_prompt_prefix(const Qwen3AsrRuntime& runtime, std::string_view text);

// Copies a text returned by the library (invalid UTF-8 replaced) and frees it.
std::string qwen3_asr_result_text_to_string(char* text);

struct Qwen3LanguagePrefix {
  std::string text;
  std::optional<std::string> language;
};
// Splits "language <name><text>" into the text and the language name.
Qwen3LanguagePrefix parse_qwen3_language_prefix(std::string_view text);

}  // namespace vantro::models
