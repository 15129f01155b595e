// The host's monotonic clock (mach absolute time scaled by its timebase on
// macOS; CLOCK_MONOTONIC here).
#pragma once

#include <cstdint>

namespace kavlo::platform {

// Nanoseconds of the monotonic clock since an arbitrary origin.
uint64_t host_clock_nanos();

}  // namespace kavlo::platform
