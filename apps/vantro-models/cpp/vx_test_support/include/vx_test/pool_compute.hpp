// A graph computed by a benchmark's own code (a baseline, a profile) the way
// the models compute theirs: on the process's compute thread, on every
// thread of the backend's pool, so that the process keeps one OpenMP team
// (vx_common::run_team_computation says why that matters).
#pragma once

#include "ggml-backend.h"
#include "ggml.h"
#include "vx_common/thread_pool.hpp"

namespace vx_test {

inline bool compute_on_pool(ggml_backend_t backend, ggml_cgraph* graph) {
  return vx_common::run_team_computation(vx_common::attached_threads(backend), [&] {
    return ggml_backend_graph_compute(backend, graph) == GGML_STATUS_SUCCESS;
  });
}

}  // namespace vx_test
