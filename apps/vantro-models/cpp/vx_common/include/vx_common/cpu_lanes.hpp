// The one place that picks the vector form of the library's float kernels:
// every kernel with AVX-512, AVX2 and plain forms asks here which one to
// run, so a CPU (or a test) chooses all of them alike.
#pragma once

namespace vx_common {

// The widest vector form this CPU runs, in floats: 16 (AVX-512F), 8 (AVX2
// with FMA) or 1 (plain). With `needs_f16c` a kernel that also converts to
// and from half precision gets its 8-lane form only where F16C is there too
// (AVX-512F brings its own conversions). Test builds can lower the answer
// (set_float_lanes_for_testing).
int cpu_float_lanes(bool needs_f16c = false);

// Test hook: the widest form any kernel may take from now on (16, 8 or 1;
// 0: the widest the CPU runs). Process-wide; defined only in test builds
// (KAVLO_TEST_HOOKS).
void set_float_lanes_for_testing(int lanes);

}  // namespace vx_common
