// The ggml CPU backend of one model handle, with a thread pool of its own so
// that a graph computation allocates nothing (without one, ggml builds and
// frees a pool on every computation).
#pragma once

#include <ggml-backend.h>
#include <ggml-cpu.h>

namespace vx_common {

class CpuBackend {
 public:
  CpuBackend() = default;
  ~CpuBackend() { reset(); }
  CpuBackend(const CpuBackend&) = delete;
  CpuBackend& operator=(const CpuBackend&) = delete;

  // Creates the backend with n_threads threads; false on failure.
  bool init(int n_threads) {
    backend_ = ggml_backend_cpu_init();
    if (!backend_) return false;
    ggml_backend_cpu_set_n_threads(backend_, n_threads);
    ggml_threadpool_params p = ggml_threadpool_params_default(n_threads);
    pool_ = ggml_threadpool_new(&p);
    if (!pool_) return false;
    ggml_backend_cpu_set_threadpool(backend_, pool_);
    return true;
  }

  void reset() {
    if (backend_) ggml_backend_free(backend_);
    if (pool_) ggml_threadpool_free(pool_);
    backend_ = nullptr;
    pool_ = nullptr;
  }

  ggml_backend_t get() const { return backend_; }

 private:
  ggml_backend_t backend_ = nullptr;
  ggml_threadpool_t pool_ = nullptr;
};

}  // namespace vx_common
