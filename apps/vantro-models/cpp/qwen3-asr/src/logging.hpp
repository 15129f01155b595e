// The recogniser's logger ("qwen3-asr") in the library's logging bridge.
#pragma once

#include <spdlog/spdlog.h>

#include "vx_log.h"

namespace qwen3_asr {

inline spdlog::logger* logger() {
  static spdlog::logger* const log = vx_log::get_logger("qwen3-asr");
  return log;
}

}  // namespace qwen3_asr
