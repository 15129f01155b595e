// Graph computation shared by the model families, with its status checked,
// its team of threads sized for the graph and for the CPUs other processes
// leave free (size_team, compute_team.hpp), and the compute threads it needs
// made sure of first (compute_threads_available, thread_pool.hpp). A
// computation of more than one thread runs on the process's compute thread
// while its caller waits (run_team_computation, thread_pool.hpp). A planned
// graph (compute_plan) keeps the team it was planned for. Test builds can
// make the next computations on the calling thread fail, to exercise the
// error paths of the callers.
#pragma once

#include <ggml-backend.h>

namespace vx_common {

// ggml_backend_graph_compute; true on success.
bool compute_graph(ggml_backend_t backend, ggml_cgraph* graph);

// ggml_backend_graph_plan_compute: a graph that never changes, planned once
// (ggml_backend_graph_plan_create) instead of on every computation; true on
// success. The test hook below applies to it as well.
bool compute_plan(ggml_backend_t backend, ggml_backend_graph_plan_t plan);

// ggml_backend_sched_graph_compute; true on success.
bool compute_sched(ggml_backend_sched_t sched, ggml_cgraph* graph);

// Test hook: the next `n` calls of compute_graph, compute_plan or compute_sched on this
// thread fail without computing. Defined only in test builds (KAVLO_TEST_HOOKS).
void fail_next_computes_for_testing(int n);
// True when the hook above is compiled in.
bool test_hooks_available();

}  // namespace vx_common
