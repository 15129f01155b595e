// Process-wide logging set-up run by the first initialize.
#pragma once

#include <optional>
#include <string>

namespace kavlo::desktop {

// Sets up logging and telemetry at `level` (lower-cased; absent: "info")
// through init_telemetry: the first call of the process does it, later
// calls change nothing. Reports no failure.
void init_logging(const std::optional<std::string>& level);

}  // namespace kavlo::desktop
