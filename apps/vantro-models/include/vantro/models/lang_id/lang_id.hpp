// Spoken-language identification over the whisper-style classifier, the
// choice of a language from its logits, and language-code normalisation.
//
// The model is the process-wide lang-id runtime: the image carried inside
// the addon, or the file named by KAVLO_LANG_ID_MODEL_PATH (through the model
// catalog) when that variable is set.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavlo/base/error.hpp"
#include "vantro/models/global_model/global_model.hpp"
#include "whisper_classifier.h"

namespace vantro::models {

struct LangIdRuntime {
  std::vector<std::string> labels;  // one per class, in class order
  mutable std::mutex lock;          // guards the context
  WhisperClassifierContext* context = nullptr;

  LangIdRuntime() = default;
  LangIdRuntime(const LangIdRuntime&) = delete;
  LangIdRuntime& operator=(const LangIdRuntime&) = delete;
  ~LangIdRuntime() { whisper_classifier_context_free(context); }
};

// Where the model image comes from when no override file is configured
// (the embedded image; tests hand in their own).
using ModelImageSource = std::function<std::span<const uint8_t>()>;

// Loads the lang-id model (errors under the context "load lang-id model").
kavlo::Result<std::unique_ptr<LangIdRuntime>> init_lang_id_runtime();
kavlo::Result<std::unique_ptr<LangIdRuntime>> init_lang_id_runtime(const ModelImageSource& image);

// The process-wide holder and its accessor.
GlobalModel<LangIdRuntime>& lang_id_holder();
kavlo::Result<ModelGuard<LangIdRuntime>> global_lang_id_model();

// One raw logit per label for 16 kHz mono samples.
kavlo::Result<std::vector<float>> lang_id_infer(const LangIdRuntime& runtime, const float* pcm, size_t n_samples);

// The logits of several waveforms from one batched classifier call (under
// the runtime's lock). An empty waveform fails the call:
// "lang-id batch input waveform {} is empty" with its index.
kavlo::Result<std::vector<std::vector<float>>> lang_id_infer_batch(const LangIdRuntime& runtime,
                                                                   const std::vector<std::span<const float>>& slices);

// Index of the largest logit (ties: lowest index), over the classes whose
// lower-cased label is in `allowed` when a set is given. None when no class
// takes part or no logit is above minus infinity.
std::optional<size_t> lang_id_logits_to_language(std::span<const float> logits, const std::vector<std::string>& labels,
                                                 const std::set<std::string>* allowed = nullptr);

// The recognisers' code for a language code written by users or other
// components (case-sensitive), or none.
std::optional<std::string_view> normalize_language_code(std::string_view code);

// The classifier's last error of this thread (invalid UTF-8 replaced), or
// "<unavailable>".
std::string whisper_classifier_error_text();

}  // namespace vantro::models
