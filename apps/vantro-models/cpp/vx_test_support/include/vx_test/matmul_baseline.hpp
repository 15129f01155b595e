// The benchmarks' common baseline: the throughput of plain ggml matrix
// products of given shapes on a CPU backend with a given thread count.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "vx_common/cpu_backend.hpp"
#include "vx_test/pool_compute.hpp"

namespace vx_test {

struct MatmulShape {
  ggml_type type;  // of the weight; the activations are F32
  int64_t in, out, cols;
};

// One graph holding every product, built once, timed run by run (so a
// benchmark can alternate it with the code it measures).
class PlainMatmul {
 public:
  PlainMatmul(const std::vector<MatmulShape>& shapes, int n_threads) {
    // On a pool as the models' backends have, computed as theirs are
    // (vx_test/pool_compute.hpp).
    cpu_.init(n_threads);
    backend_ = cpu_.get();
    ggml_init_params p{ggml_tensor_overhead() * (3 * shapes.size() + 1) + ggml_graph_overhead(), nullptr, true};
    ctx_ = ggml_init(p);
    gf_ = ggml_new_graph(ctx_);
    for (const MatmulShape& s : shapes) {
      ggml_tensor* w = ggml_new_tensor_2d(ctx_, s.type, s.in, s.out);
      ggml_tensor* x = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, s.in, s.cols);
      ggml_build_forward_expand(gf_, ggml_mul_mat(ctx_, w, x));
      flops_ += 2.0 * static_cast<double>(s.in) * static_cast<double>(s.out) * static_cast<double>(s.cols);
    }
    buf_ = ggml_backend_alloc_ctx_tensors(ctx_, backend_);
    ggml_backend_buffer_clear(buf_, 0);
    compute_on_pool(backend_, gf_);  // warm-up
  }
  ~PlainMatmul() {
    ggml_backend_buffer_free(buf_);
    ggml_free(ctx_);
  }
  PlainMatmul(const PlainMatmul&) = delete;
  PlainMatmul& operator=(const PlainMatmul&) = delete;

  // Seconds of one run of all the products.
  double seconds() {
    const auto t0 = std::chrono::steady_clock::now();
    compute_on_pool(backend_, gf_);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  double flops() const { return flops_; }

 private:
  vx_common::CpuBackend cpu_;  // freed last
  ggml_backend_t backend_ = nullptr;
  ggml_context* ctx_ = nullptr;
  ggml_cgraph* gf_ = nullptr;
  ggml_backend_buffer_t buf_ = nullptr;
  double flops_ = 0;
};

// GFLOP/s of one graph holding every product, the best of `reps` runs after
// a warm-up run.
inline double plain_matmul_gflops(const std::vector<MatmulShape>& shapes, int n_threads, int reps = 3) {
  PlainMatmul mm(shapes, n_threads);
  double secs = 1e30;
  for (int i = 0; i < reps; ++i) secs = std::min(secs, mm.seconds());
  return mm.flops() / secs / 1e9;
}

}  // namespace vx_test
