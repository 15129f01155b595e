// Counts heap allocations of a benchmark program while armed: it replaces
// malloc, calloc, realloc, posix_memalign and aligned_alloc for the whole
// program (C, C++ and ggml all reach the heap through these), forwarding to
// glibc. Include it in exactly one source file of a program, and only in
// benchmarks. Under AddressSanitizer, which owns these symbols, nothing is
// replaced and KAVLO_COUNTS_ALLOCATIONS stays undefined.
//
//   kavlo::testing::allocations_armed = true;
//   run();
//   kavlo::testing::allocations_armed = false;
//   long n = kavlo::testing::allocations.exchange(0);
//
// measure_calls() times a call with the counter armed:
//   CallCost c = measure_calls(100, 1000, [&] { hop(); });
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <functional>
#include <utility>
#include <vector>

namespace kavlo::testing {
inline std::atomic<bool> allocations_armed{false};
inline std::atomic<long> allocations{0};
inline void count_allocation() {
  if (allocations_armed.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}

struct CallCost {
  double seconds_per_call;      // wall clock
  double cpu_seconds_per_call;  // CPU time of the calling thread (steadier on a shared machine)
  double allocations_per_call;
  std::vector<double> wall_runs, cpu_runs;  // per call, of each timed run
};

inline double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The medians over `runs` timed runs of `calls` calls each, after `warmup`
// calls, with the allocations counted inside the timed loops.
inline CallCost measure_calls(int warmup, int calls, const std::function<void()>& f, int runs = 5) {
  for (int i = 0; i < warmup; ++i) f();
  std::vector<double> wall, cpu;
  long allocs = 0;
  for (int r = 0; r < runs; ++r) {
    allocations = 0;
    allocations_armed = true;
    const double c0 = thread_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) f();
    const auto t1 = std::chrono::steady_clock::now();
    const double c1 = thread_cpu_seconds();
    allocations_armed = false;
    allocs += allocations.load();
    wall.push_back(std::chrono::duration<double>(t1 - t0).count() / calls);
    cpu.push_back((c1 - c0) / calls);
  }
  std::vector<double> wall_runs = wall, cpu_runs = cpu;
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return {wall[wall.size() / 2], cpu[cpu.size() / 2], static_cast<double>(allocs) / (static_cast<double>(runs) * calls),
          std::move(wall_runs), std::move(cpu_runs)};
}

}  // namespace kavlo::testing

#if !defined(__SANITIZE_ADDRESS__)
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void* malloc(size_t n) {
  kavlo::testing::count_allocation();
  return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
  kavlo::testing::count_allocation();
  return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
  kavlo::testing::count_allocation();
  return __libc_realloc(p, n);
}
int posix_memalign(void** out, size_t align, size_t n) {
  kavlo::testing::count_allocation();
  void* p = __libc_memalign(align, n);
  if (!p) return 12;  // ENOMEM
  *out = p;
  return 0;
}
void* aligned_alloc(size_t align, size_t n) {
  kavlo::testing::count_allocation();
  return __libc_memalign(align, n);
}
}
#define KAVLO_COUNTS_ALLOCATIONS 1
#endif
