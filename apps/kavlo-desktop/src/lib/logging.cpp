#include "kavlo/desktop/logging.hpp"

#include "vantro/session_runtime/telemetry/telemetry.hpp"

namespace kavlo::desktop {

void init_logging(const std::optional<std::string>& level) {
  // Filter, console and log file, OTLP export and the start-up event; once
  // per process, and it cannot fail.
  std::optional<std::string_view> lvl;
  if (level) lvl = *level;
  vantro::session_runtime::telemetry::init_telemetry(lvl);
}

}  // namespace kavlo::desktop
