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

namespace vx_test {

struct MatmulShape {
  ggml_type type;  // of the weight; the activations are F32
  int64_t in, out, cols;
};

// GFLOP/s of one graph holding every product, the best of `reps` runs after
// a warm-up run.
inline double plain_matmul_gflops(const std::vector<MatmulShape>& shapes, int n_threads, int reps = 3) {
  ggml_backend_t backend = ggml_backend_cpu_init();
  ggml_backend_cpu_set_n_threads(backend, n_threads);
  ggml_init_params p{ggml_tensor_overhead() * (3 * shapes.size() + 1) + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(p);
  ggml_cgraph* gf = ggml_new_graph(ctx);
  double flops = 0;
  for (const MatmulShape& s : shapes) {
    ggml_tensor* w = ggml_new_tensor_2d(ctx, s.type, s.in, s.out);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, s.in, s.cols);
    ggml_build_forward_expand(gf, ggml_mul_mat(ctx, w, x));
    flops += 2.0 * static_cast<double>(s.in) * static_cast<double>(s.out) * static_cast<double>(s.cols);
  }
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
  ggml_backend_buffer_clear(buf, 0);
  ggml_backend_graph_compute(backend, gf);
  double secs = 1e30;
  for (int i = 0; i < reps; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    ggml_backend_graph_compute(backend, gf);
    secs = std::min(secs, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  ggml_backend_buffer_free(buf);
  ggml_free(ctx);
  ggml_backend_free(backend);
  return flops / secs / 1e9;
}

}  // namespace vx_test
