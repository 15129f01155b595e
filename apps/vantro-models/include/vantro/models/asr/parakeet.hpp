// Parakeet-TDT recognition in the model runtime: the process-wide runtime
// record (library context, SentencePiece tokenizer, token list), its
// initialisation, device settings from the environment, hot-word boosts
// cached per hot-word set, and transcription of one waveform to text.
//
// Callers take the runtime's lock around both operations:
//
//   auto rt = global_parakeet_model();            // ModelGuard, or the load error
//   std::lock_guard lk((*rt)->lock);
//   auto boost = parakeet_hotword_boost(*hotwords, **rt);
//   auto text = parakeet_transcribe((*rt)->context, *(*rt)->tokenizer, pcm, n, boost.get());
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
#include "parakeet.h"
#include "vantro/models/global_model/global_model.hpp"
#include "vantro/models/utils/tokenizers.hpp"

namespace vantro::models {

// Where one stage of the recogniser runs.
struct ParakeetDevice {
  enum class Kind { Cpu, Gpu };
  Kind kind = Kind::Cpu;
  int32_t device_idx = 0;  // index among GPU devices (Gpu only)

  static ParakeetDevice cpu() { return {Kind::Cpu, 0}; }
  static ParakeetDevice gpu(int32_t idx) { return {Kind::Gpu, idx}; }
  bool operator==(const ParakeetDevice&) const = default;
  // "Cpu" or "Gpu { device_idx: N }".
  std::string to_string() const;
};

// KAVLO_PARAKEET_{role}_DEVICE ("cpu" or "gpu", trimmed, any letter case)
// and, for "gpu", KAVLO_PARAKEET_{role}_GPU_DEVICE_IDX (a signed 32-bit
// decimal, not trimmed; unset means 0). Unset or not UTF-8: `fallback`.
// role is "ENCODER" or "DECODER".
kavlo::Result<ParakeetDevice> parakeet_device_config_from_env(std::string_view role, ParakeetDevice fallback);

// The library configuration for a model file and the two devices.
pkt_config parakeet_pkt_config(const char* model_path, ParakeetDevice encoder, ParakeetDevice decoder);

struct ParakeetRuntime {
  mutable std::mutex lock;  // serialises every call on the context
  std::vector<std::string> tokens;  // "tokenizer.ggml.tokens": index = token id
  pkt_context* context = nullptr;
  std::unique_ptr<SentencePieceTokenizer> tokenizer;

  ParakeetRuntime() = default;
  ParakeetRuntime(const ParakeetRuntime&) = delete;
  ParakeetRuntime& operator=(const ParakeetRuntime&) = delete;
  // Frees the context, then the tokenizer, then the token list.
  ~ParakeetRuntime();
};

// Finds the model (catalog entry parakeet-tdt), reads the device settings,
// loads the library context and the tokenizer. Errors under "load Parakeet".
kavlo::Result<std::unique_ptr<ParakeetRuntime>> init_parakeet_runtime();

// The process-wide holder and its accessor.
GlobalModel<ParakeetRuntime>& parakeet_holder();
kavlo::Result<ModelGuard<ParakeetRuntime>> global_parakeet_model();

// A dictation's hot words and the boost built from them (at most once with
// success). Created anew whenever the words change; shared by reference.
struct ParakeetHotwords {
  std::vector<std::string> words;
  pkt_hotword_boost_params boost_params{};
  std::mutex lock;  // guards cached_boost
  std::shared_ptr<const pkt_hotword_boost> cached_boost;
};

// The set's boost, built on first use with the runtime's tokenizer and
// context. Never fails: a failed build is logged (WARN) and gives no boost,
// and the next call tries again. The caller holds the runtime's lock.
std::shared_ptr<const pkt_hotword_boost> parakeet_hotword_boost(ParakeetHotwords& set, const ParakeetRuntime& runtime);

// Text of 16 kHz mono samples, boosted when `boost` is given. The caller
// holds the runtime's lock. The text is returned as decoded (not trimmed).
kavlo::Result<std::string> parakeet_transcribe(pkt_context* context, const SentencePieceTokenizer& tokenizer,
                                               const float* pcm, size_t n_samples,
                                               const pkt_hotword_boost* boost);

// One text per slice: one encoder run for all of them, then one decoding
// each, all with `boost` (may be null). The caller holds the runtime's lock.
// Texts as decoded (not trimmed).
kavlo::Result<std::vector<std::string>> parakeet_transcribe_batch(pkt_context* context,
                                                                  const SentencePieceTokenizer& tokenizer,
                                                                  const std::vector<std::span<const float>>& slices,
                                                                  const pkt_hotword_boost* boost);

// The library's last error of this thread (invalid UTF-8 replaced), or none.
std::optional<std::string> parakeet_last_error();

}  // namespace vantro::models
