#include "vantro/models/utils/model_settings.hpp"

#include <climits>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "vantro/models/utils/model_catalog.hpp"
#include "vantro/models/utils/text.hpp"

namespace vantro::models {
namespace {

struct SettingsCell {
  std::shared_mutex mu;
  ModelSettings settings = load_model_env_config();
};

// Created exactly once, on first access, even when threads race for it.
SettingsCell& cell() {
  static SettingsCell c;
  return c;
}

}  // namespace

ModelSettings load_model_env_config() {
  ModelSettings s;
  s.llm_model_path = env_text("KAVLO_LLM_MODEL_PATH");
  s.llm_n_ctx = env_u32("KAVLO_LLM_N_CTX", 32768);
  const uint32_t threads = env_u32("KAVLO_LLM_N_THREADS", 16);
  s.llm_n_threads = threads > static_cast<uint32_t>(INT32_MAX) ? 16 : static_cast<int32_t>(threads);
  s.llm_n_gpu_layers = env_u32("KAVLO_LLM_N_GPU_LAYERS", 999);
  s.llm_max_tokens = env_u32("KAVLO_LLM_MAX_TOKENS", 4096);
  return s;
}

namespace detail {
void with_settings_read(const std::function<void(const ModelSettings&)>& fn) {
  SettingsCell& c = cell();
  std::shared_lock lk(c.mu);
  fn(c.settings);
}
}  // namespace detail

void write_model_settings(const std::function<void(ModelSettings&)>& fn) {
  SettingsCell& c = cell();
  std::unique_lock lk(c.mu);
  fn(c.settings);
}

void set_local_llm_profile(LocalLlmProfile profile) {
  write_model_settings([&](ModelSettings& s) { s.local_llm_profile = profile; });
}

void set_local_llm_enabled(bool enabled) {
  write_model_settings([&](ModelSettings& s) { s.local_llm_enabled = enabled; });
}

void set_api_model_cleanup_config(std::optional<ApiModelCleanupConfig> config) {
  write_model_settings([&](ModelSettings& s) { s.api_model = std::move(config); });
}

namespace {

// Steps that read the settings (run under the read lock by the caller).
kavlo::Result<LocalLlmConfig> resolve_from_settings(const ModelSettings& s) {
  if (!s.local_llm_enabled) return kavlo::fail("Local LLM is disabled by app policy");
  LocalLlmConfig out;
  if (s.llm_model_path) {
    out.model_path = *s.llm_model_path;
  } else {
    const ModelCatalogEntry& entry =
        s.local_llm_profile == LocalLlmProfile::Efficient ? catalog::kLlmEfficient : catalog::kLlm;
    auto path = resolve_model_path(entry);
    // The resolver's own message is not passed on.
    if (!path) return kavlo::fail("LLM model path is not configured");
    out.model_path = std::move(*path);
  }
  out.n_ctx = s.llm_n_ctx;
  out.n_threads = s.llm_n_threads;
  out.n_gpu_layers = s.llm_n_gpu_layers;
  out.max_tokens = s.llm_max_tokens;
  out.n_seq_max = 1;
  return out;
}

// The canonical absolute form when the file system can give one; a path
// with a NUL byte, or one that cannot be resolved, stays as it is.
void canonicalize(LocalLlmConfig& c) {
  if (c.model_path.find('\0') != std::string::npos) return;
  std::error_code ec;
  auto canonical = std::filesystem::canonical(c.model_path, ec);
  if (!ec) c.model_path = canonical.string();
}

}  // namespace

kavlo::Result<LocalLlmConfig> resolve_local_llm_config(const ModelSettings& settings) {
  auto out = resolve_from_settings(settings);
  if (out) canonicalize(*out);
  return out;
}

kavlo::Result<LocalLlmConfig> resolve_local_llm_config() {
  // The registry search runs under the read lock; writers wait for it.
  kavlo::Result<LocalLlmConfig> out = kavlo::fail("");
  detail::with_settings_read([&](const ModelSettings& s) { out = resolve_from_settings(s); });
  if (out) canonicalize(*out);
  return out;
}

}  // namespace vantro::models
