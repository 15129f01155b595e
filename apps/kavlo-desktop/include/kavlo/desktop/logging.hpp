// Process-wide logging set-up run by the first initialize.
#pragma once

#include <optional>
#include <string>

namespace kavlo::desktop {

// Installs the logging subscriber at `level` ("trace" .. "error", any case;
// absent or unknown: "info"). Reports no failure.
void init_logging(const std::optional<std::string>& level);

}  // namespace kavlo::desktop
