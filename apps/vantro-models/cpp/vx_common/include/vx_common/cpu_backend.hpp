// The ggml CPU backend of one model handle with its thread pool (see
// thread_pool.hpp): a graph computation allocates nothing and creates no
// threads.
#pragma once

#include <ggml-backend.h>
#include <ggml-cpu.h>

#include "vx_common/thread_pool.hpp"

namespace vx_common {

class CpuBackend {
 public:
  CpuBackend() = default;
  ~CpuBackend() { reset(); }
  CpuBackend(const CpuBackend&) = delete;
  CpuBackend& operator=(const CpuBackend&) = delete;

  // Creates the backend with n_threads threads that wait as `wait` says;
  // false on failure.
  bool init(int n_threads, PoolWait wait = PoolWait::Sleep) {
    reset();
    backend_ = ggml_backend_cpu_init();
    if (!backend_) return false;
    pool_.attach(backend_, n_threads, wait);
    return true;
  }

  void reset() {
    if (backend_) ggml_backend_free(backend_);
    backend_ = nullptr;
    pool_.reset();
  }

  ggml_backend_t get() const { return backend_; }

 private:
  ggml_backend_t backend_ = nullptr;
  ThreadPool pool_;
};

}  // namespace vx_common
