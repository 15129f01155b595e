// The benchmarks' per-operation profiles: each node of a graph computed on
// its own, the times summed by operation, the products told apart by weight
// type and shape.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "vx_test/pool_compute.hpp"

namespace vx_test {

// Node times summed by kind of node.
class NodeTimes {
 public:
  void add(const ggml_tensor* t, double ms) {
    std::string key = ggml_op_desc(t);
    if (t->op == GGML_OP_MUL_MAT) {
      key += std::string(" ") + ggml_type_name(t->src[0]->type) + " " + std::to_string(t->src[0]->ne[0]) + "x" +
             std::to_string(t->src[0]->ne[1]) + "x" + std::to_string(t->src[1]->ne[1]) +
             (t->src[0]->ne[2] > 1 ? " batched" : "");
    }
    Row& r = rows_[key];
    r.count++;
    r.ms += ms;
    sum_ += ms;
  }
  double sum_ms() const { return sum_; }
  void clear() {
    rows_.clear();
    sum_ = 0;
  }

  // One line per kind of node, the costliest first, under a heading naming
  // `what` and the whole computation's time `whole_ms`.
  void print(const std::string& what, double whole_ms) const {
    std::vector<std::pair<std::string, Row>> sorted(rows_.begin(), rows_.end());
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second.ms > b.second.ms; });
    int n = 0;
    for (const auto& r : sorted) n += r.second.count;
    std::printf("profile: %s, %d nodes, whole %.1f ms, node by node %.1f ms\n", what.c_str(), n, whole_ms, sum_);
    for (const auto& [k, v] : sorted)
      std::printf("  %-44s %5d nodes %9.2f ms %5.1f%%\n", k.c_str(), v.count, v.ms, 100.0 * v.ms / sum_);
  }

 private:
  struct Row {
    int count = 0;
    double ms = 0;
  };
  std::map<std::string, Row> rows_;
  double sum_ = 0;
};

// Each node of a built graph computed on its own on `backend`
// (compute_on_pool), the better of two passes.
inline NodeTimes profile_graph(ggml_backend_t backend, ggml_cgraph* g) {
  const int n = ggml_graph_n_nodes(g);
  ggml_init_params p{static_cast<size_t>(n) * (ggml_graph_overhead_custom(1, false) + 64), nullptr, true};
  ggml_context* pc = ggml_init(p);
  std::vector<ggml_cgraph*> one(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    one[static_cast<size_t>(i)] = ggml_new_graph_custom(pc, 1, false);
    ggml_graph_add_node(one[static_cast<size_t>(i)], ggml_graph_node(g, i));
  }
  NodeTimes best;
  for (int rep = 0; rep < 2; ++rep) {
    NodeTimes r;
    for (int i = 0; i < n; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      compute_on_pool(backend, one[static_cast<size_t>(i)]);
      r.add(ggml_graph_node(g, i),
            1e3 * std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    if (rep == 0 || r.sum_ms() < best.sum_ms()) best = r;
  }
  ggml_free(pc);
  return best;
}

// While installed on a scheduler, it computes every node of the scheduler's
// graphs on its own and adds its time to `times`.
class SchedProfile {
 public:
  SchedProfile(ggml_backend_sched_t sched, NodeTimes& times) : sched_(sched), times_(times) {
    ggml_backend_sched_set_eval_callback(sched_, &SchedProfile::eval, this);
  }
  ~SchedProfile() { ggml_backend_sched_set_eval_callback(sched_, nullptr, nullptr); }
  SchedProfile(const SchedProfile&) = delete;
  SchedProfile& operator=(const SchedProfile&) = delete;

 private:
  static bool eval(ggml_tensor* t, bool ask, void* data) {
    auto* self = static_cast<SchedProfile*>(data);
    const auto now = std::chrono::steady_clock::now();
    if (ask) {
      self->start_ = now;  // asked right before the node is computed
    } else {
      self->times_.add(t, 1e3 * std::chrono::duration<double>(now - self->start_).count());
    }
    return true;
  }
  ggml_backend_sched_t sched_;
  NodeTimes& times_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace vx_test
