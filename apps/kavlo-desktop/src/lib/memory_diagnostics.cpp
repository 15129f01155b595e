/*
 * Turns raw host memory readings into diagnostics, leaving a field unset when its reading failed,
 * has an unexpected size or is too large.
 */
#include "kavlo/desktop/memory_diagnostics.hpp"

namespace kavlo::desktop {

namespace {

constexpr uint64_t kExactLimit = uint64_t(1) << 53;

// From 2^53 on, neighbouring integers can share a double: 2^53 + 1 rounds to 2^53, so the limit
// itself is refused too.
std::optional<double> exact(uint64_t v) {
  if (v >= kExactLimit) return std::nullopt;
  return double(v);
}

std::optional<double> sysctl_value(const platform::SysctlReading& r, size_t bytes) {
  if (!r.ok || r.bytes != bytes) return std::nullopt;
  return exact(r.value);
}

std::optional<double> pages(uint64_t count, uint64_t page_size) {
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, page_size, &bytes)) return std::nullopt;
  return exact(bytes);
}

}  // namespace

MemoryDiagnostics memory_diagnostics_from(const platform::HostMemoryReadings& r) {
  MemoryDiagnostics d;
  if (r.pressure_level.ok && r.pressure_level.bytes == 4) d.pressure_level = static_cast<uint32_t>(r.pressure_level.value);
  d.total_bytes = sysctl_value(r.memsize, 8);
  d.swap_used_bytes = sysctl_value(r.swap_used, 32);
  const auto& vm = r.vm_statistics;
  // The four page-based fields are filled only from a long enough reading and a positive page
  // size, which also keeps the unsigned cast below from wrapping.
  if (vm.ok && vm.words >= 38 && r.page_size > 0) {
    const auto page = static_cast<uint64_t>(r.page_size);
    d.free_bytes = pages(vm.free_count, page);
    d.pageins_bytes = pages(vm.pageins, page);
    d.swapins_bytes = pages(vm.swapins, page);
    d.swapouts_bytes = pages(vm.swapouts, page);
  }
  return d;
}

}  // namespace kavlo::desktop
