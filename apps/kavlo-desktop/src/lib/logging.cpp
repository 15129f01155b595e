#include "kavlo/desktop/logging.hpp"

#include "vantro/models/telemetry_bridge/telemetry_bridge.hpp"
#include "vantro/session_runtime/telemetry/telemetry.hpp"

namespace kavlo::desktop {

void init_logging(const std::optional<std::string>& level) {
  // Filter, console and log file, OTLP export and the start-up event; once
  // per process, and it cannot fail.
  std::optional<std::string_view> lvl;
  if (level) lvl = *level;
  // The model library's logs and inference metrics join the same pipeline.
  vantro::session_runtime::telemetry::init_telemetry(
      lvl, [] { vantro::models::telemetry_bridge::install_cpp_telemetry_bridge(); });
}

}  // namespace kavlo::desktop
