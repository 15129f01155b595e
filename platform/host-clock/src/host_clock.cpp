#include "kavlo/platform/host_clock.hpp"

#include <time.h>

namespace kavlo::platform {

uint64_t host_clock_nanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace kavlo::platform
