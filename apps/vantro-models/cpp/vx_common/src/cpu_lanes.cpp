/*
 * Tells vector code how many floats to handle at once: 16, 8 or 1 by the CPU's features, lowered
 * to a process-wide limit that test builds can set.
 */
#include "vx_common/cpu_lanes.hpp"

#include <algorithm>
#include <atomic>

#include "vx_common/linear.hpp"

namespace vx_common {

namespace {
std::atomic<int> g_lanes_limit{0};  // test builds: the widest form allowed (0: any)
}  // namespace

int cpu_float_lanes(bool needs_f16c) {
  int widest = 1;
#if defined(__x86_64__)
  static const bool f16c = __builtin_cpu_supports("f16c");
  if (cpu_has_avx512())
    widest = 16;
  else if (cpu_has_avx2_fma() && (!needs_f16c || f16c))
    widest = 8;
#else
  (void)needs_f16c;
#endif
  const int limit = g_lanes_limit.load(std::memory_order_relaxed);
  // The limit can only lower the result: 16 lanes with a limit of 8 give 8.
  return limit > 0 ? std::min(widest, limit) : widest;
}

#ifdef KAVLO_TEST_HOOKS
void set_float_lanes_for_testing(int lanes) { g_lanes_limit.store(lanes, std::memory_order_relaxed); }
#endif

}  // namespace vx_common
