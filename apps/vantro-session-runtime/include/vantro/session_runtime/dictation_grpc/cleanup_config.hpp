// The remote transcript-cleanup endpoint as the front end configured it
// with set_dictation_llm_api_config.
#pragma once

#include <optional>

#include "vantro/models/utils/model_settings.hpp"

namespace vantro::session_runtime {

// A detached copy of the configuration (the API key only when one was
// given), or none before any configuration.
std::optional<models::ApiModelCleanupConfig> dictation_llm_api_config();

}  // namespace vantro::session_runtime
