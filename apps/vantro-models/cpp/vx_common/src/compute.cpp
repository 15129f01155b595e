#include "vx_common/compute.hpp"

#include <algorithm>
#include <chrono>

#include "vx_common/compute_team.hpp"
#include "vx_common/thread_pool.hpp"

namespace vx_common {

namespace {
#ifdef KAVLO_TEST_HOOKS
thread_local int t_fail_next = 0;
#endif

// Whether a test asked this computation to fail (never outside test builds).
bool failure_asked() {
#ifdef KAVLO_TEST_HOOKS
  if (t_fail_next > 0) {
    --t_fail_next;
    return true;
  }
#endif
  return false;
}

double since_ns(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}
}  // namespace

#ifdef KAVLO_TEST_HOOKS
void fail_next_computes_for_testing(int n) { t_fail_next = n; }
#endif

// Runs `compute` on a team of `team` threads and reports its time to the
// team sizing. Timed where it runs: a wait behind another caller's graph on
// the compute thread is not this graph's barrier cost.
template <typename F>
bool timed_team_computation(int team, F&& compute) {
  double took_ns = 0;
  if (!run_team_computation(team, [&] {
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = compute();
        took_ns = since_ns(t0);
        return ok;
      }))
    return false;
  team_computed(took_ns);
  return true;
}

bool compute_graph(ggml_backend_t backend, ggml_cgraph* graph) {
  if (failure_asked()) return false;
  return timed_team_computation(size_team(backend, graph), [&] {
    return ggml_backend_graph_compute(backend, graph) == GGML_STATUS_SUCCESS;
  });
}

bool compute_plan(ggml_backend_t backend, ggml_backend_graph_plan_t plan) {
  return !failure_asked() && run_team_computation(attached_threads(backend), [&] {
    return ggml_backend_graph_plan_compute(backend, plan) == GGML_STATUS_SUCCESS;
  });
}

bool compute_sched(ggml_backend_sched_t sched, ggml_cgraph* graph) {
  int n_threads = 1;
  for (int i = 0, n = ggml_backend_sched_get_n_backends(sched); i < n; ++i)
    n_threads = std::max(n_threads, size_team(ggml_backend_sched_get_backend(sched, i), graph));
  if (failure_asked()) return false;
  return timed_team_computation(n_threads, [&] {
    return ggml_backend_sched_graph_compute(sched, graph) == GGML_STATUS_SUCCESS;
  });
}

bool test_hooks_available() {
#ifdef KAVLO_TEST_HOOKS
  return true;
#else
  return false;
#endif
}

}  // namespace vx_common
