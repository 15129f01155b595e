// The host's memory readings as the memory-diagnostics call consumes them:
// the sysctls "kern.memorystatus_vm_pressure_level" (4 bytes), "hw.memsize"
// (8 bytes) and "vm.swapusage" (a 32-byte record whose used field is kept),
// the host's 64-bit virtual-memory statistics (free, page-in, swap-in and
// swap-out counts, 38 or more 32-bit words) and the page size. Each reading
// says whether the call succeeded and how much it returned; judging that is
// the caller's business.
//
// This build reads Linux's /proc: MemTotal, SwapTotal - SwapFree and
// MemFree of /proc/meminfo; pgpgin (KiB, turned into pages), pswpin and
// pswpout of /proc/vmstat; and the memory pressure stall of
// /proc/pressure/memory ("some avg10" of 10% or more is the warning level 2,
// 50% or more the critical level 4, else the normal level 1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kavlo::platform {

struct SysctlReading {
  bool ok = false;
  size_t bytes = 0;  // bytes the call returned
  uint64_t value = 0;
};

struct VmStatisticsReading {
  bool ok = false;
  uint32_t words = 0;  // 32-bit words the call returned
  uint64_t free_count = 0, pageins = 0, swapins = 0, swapouts = 0;
};

struct HostMemoryReadings {
  SysctlReading pressure_level;
  SysctlReading memsize;
  SysctlReading swap_used;
  VmStatisticsReading vm_statistics;
  int64_t page_size = 0;
};

HostMemoryReadings read_host_memory();

// The readings from the texts of /proc/meminfo, /proc/vmstat and
// /proc/pressure/memory (absent when unreadable; an empty text counts as
// unreadable).
HostMemoryReadings parse_host_memory(std::string_view meminfo, std::string_view vmstat,
                                     std::optional<std::string_view> pressure, int64_t page_size);

}  // namespace kavlo::platform
