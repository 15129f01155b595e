#include "vx_common/thread_pool.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

#include "openmp_wait.h"

namespace vx_common {

namespace {

// The OpenMP runtime, loaded before this code, has read its wait setting:
// it leaves the environment, which child processes inherit.
[[maybe_unused]] const int g_openmp_env_restored = kavlo_openmp_wait_restore_env();

int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? static_cast<int>(hw) : 1;
}

}  // namespace

uint32_t poll_level(PoolWait wait) { return wait == PoolWait::Poll ? 50 : 0; }

int pool_threads(int requested) {
  return std::clamp(requested, 1, std::min(usable_cpus(), GGML_MAX_N_THREADS));
}

void ThreadpoolFree::operator()(ggml_threadpool* p) const { ggml_threadpool_free(p); }

ThreadpoolPtr new_pool(int n_threads, PoolWait wait) {
  ggml_threadpool_params p = ggml_threadpool_params_default(pool_threads(n_threads));
  p.poll = poll_level(wait);
  return ThreadpoolPtr(ggml_threadpool_new(&p));
}

void ThreadPool::attach(ggml_backend_t backend, int n_threads, PoolWait wait) {
  if (!backend || !ggml_backend_is_cpu(backend)) return;
  if (wait != wait_) n_threads_ = 0;  // a new pool
  backend_ = backend;
  wait_ = wait;
  use(n_threads >= 1 ? n_threads : GGML_DEFAULT_N_THREADS);
}

void ThreadPool::set_n_threads(int n_threads) {
  if (backend_ && n_threads >= 1) use(n_threads);
}

void ThreadPool::use(int n_threads) {
  const int n = pool_threads(n_threads);
  // A pool runs graphs on all of its threads: workers left out of a smaller
  // graph would still wake and poll for every one.
  ThreadpoolPtr old;
  if (!pool_ || n != n_threads_) {
    old = std::move(pool_);
    pool_ = new_pool(n, wait_);
    n_threads_ = n;
  }
  ggml_backend_cpu_set_n_threads(backend_, n);
  ggml_backend_cpu_set_threadpool(backend_, pool_.get());
  // `old` goes here, after the backend was switched away from it.
}

}  // namespace vx_common
