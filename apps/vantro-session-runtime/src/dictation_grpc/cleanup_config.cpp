/*
 * Returns a copy of the model settings' api_model part, taken inside the read_model_settings
 * callback.
 */
#include "vantro/session_runtime/dictation_grpc/cleanup_config.hpp"

namespace vantro::session_runtime {

std::optional<models::ApiModelCleanupConfig> dictation_llm_api_config() {
  return models::read_model_settings([](const models::ModelSettings& s) { return s.api_model; });
}

}  // namespace vantro::session_runtime
