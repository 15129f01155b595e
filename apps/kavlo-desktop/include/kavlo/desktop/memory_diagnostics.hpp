// The machine's memory state for get_system_memory_diagnostics, with the
// validity rules applied to the host's readings: a value is absent (null in
// JS) when its reading failed, returned the wrong size, overflowed or
// reached 2^53 (where JS numbers stop being exact).
#pragma once

#include <cstdint>
#include <optional>

#include "kavlo/platform/host_memory.hpp"

namespace kavlo::desktop {

struct MemoryDiagnostics {
  std::optional<uint32_t> pressure_level;
  std::optional<double> total_bytes, free_bytes, swap_used_bytes, pageins_bytes, swapins_bytes, swapouts_bytes;
};

MemoryDiagnostics memory_diagnostics_from(const platform::HostMemoryReadings& readings);

}  // namespace kavlo::desktop
