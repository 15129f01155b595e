// Process-wide model settings (local LLM switches and sizes) and the local
// LLM configuration derived from them.
//
// The settings are read from the environment once, on first access; only the
// API cleanup model, the local LLM profile and the enabled switch change
// afterwards (through the addon's setters). Access goes through a
// reader-writer lock: readers copy what they need inside the callback.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "kavlo/base/error.hpp"

namespace vantro::models {

enum class LocalLlmProfile { Quality, Efficient };

struct ApiModelCleanupConfig {
  std::string base_url;                // "baseUrl"
  std::string model;                   // "model"
  std::optional<std::string> api_key;  // "apiKey"
  bool operator==(const ApiModelCleanupConfig&) const = default;
};

struct ModelSettings {
  std::optional<std::string> llm_model_path;  // KAVLO_LLM_MODEL_PATH
  std::optional<ApiModelCleanupConfig> api_model;
  uint32_t llm_n_ctx = 32768;        // KAVLO_LLM_N_CTX
  int32_t llm_n_threads = 16;        // KAVLO_LLM_N_THREADS (at most INT32_MAX)
  uint32_t llm_n_gpu_layers = 999;   // KAVLO_LLM_N_GPU_LAYERS
  uint32_t llm_max_tokens = 4096;    // KAVLO_LLM_MAX_TOKENS
  LocalLlmProfile local_llm_profile = LocalLlmProfile::Quality;
  bool local_llm_enabled = true;
};

// Reads the environment into a fresh settings record; never fails.
ModelSettings load_model_env_config();

// Runs `fn` under the read lock of the process-wide settings (created on
// first access) and returns its result.
template <typename F>
auto read_model_settings(F&& fn) -> decltype(fn(std::declval<const ModelSettings&>()));
// Runs `fn` under the write lock.
void write_model_settings(const std::function<void(ModelSettings&)>& fn);

// The setters behind the addon's settings entries.
void set_local_llm_profile(LocalLlmProfile profile);
void set_local_llm_enabled(bool enabled);
void set_api_model_cleanup_config(std::optional<ApiModelCleanupConfig> config);

struct LocalLlmConfig {
  std::string model_path;
  uint32_t n_ctx = 0;
  int32_t n_threads = 0;
  uint32_t n_gpu_layers = 0;
  uint32_t max_tokens = 0;
  // Parallel sequences of the LLM context: 1 as resolved; the batch sender
  // overwrites it with the number of prompts.
  uint32_t n_seq_max = 1;
};

// The configuration with which the LLM worker loads its model. Errors:
// "Local LLM is disabled by app policy", "LLM model path is not configured".
kavlo::Result<LocalLlmConfig> resolve_local_llm_config();
// The same over a given settings record (the caller holds whatever lock
// guards it).
kavlo::Result<LocalLlmConfig> resolve_local_llm_config(const ModelSettings& settings);

namespace detail {
void with_settings_read(const std::function<void(const ModelSettings&)>& fn);
}

template <typename F>
auto read_model_settings(F&& fn) -> decltype(fn(std::declval<const ModelSettings&>())) {
  using R = decltype(fn(std::declval<const ModelSettings&>()));
  if constexpr (std::is_void_v<R>) {
    detail::with_settings_read([&](const ModelSettings& s) { fn(s); });
  } else {
    std::optional<R> out;
    detail::with_settings_read([&](const ModelSettings& s) { out.emplace(fn(s)); });
    return std::move(*out);
  }
}

}  // namespace vantro::models
