// The recogniser's logger ("parakeet") in the library's logging bridge.
#pragma once

#include <spdlog/spdlog.h>

#include "vx_log.h"

namespace parakeet {

inline spdlog::logger* logger() {
  static spdlog::logger* const log = vx_log::get_logger("parakeet");
  return log;
}

}  // namespace parakeet
