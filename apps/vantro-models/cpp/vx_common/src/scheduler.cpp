#include "vx_common/scheduler.hpp"

#include <cstdint>
#include <cstdlib>
#include <limits>

#include <ggml.h>

#include "vx_common/context.hpp"

namespace vx_common {

namespace {

// ggml-backend.cpp's limits: inputs per split, copies of a parallel
// scheduler, backends.
constexpr size_t kMaxSplitInputs = 30;
constexpr size_t kParallelCopies = 4;
constexpr int kMaxBackends = 16;

constexpr size_t kMax = std::numeric_limits<size_t>::max();

size_t mul(size_t a, size_t b) { return a != 0 && b > kMax / a ? kMax : a * b; }
size_t add(size_t a, size_t b) { return b > kMax - a ? kMax : a + b; }

struct Pieces {
  size_t context;  // the split context's buffer
  size_t rest;     // the hash set, the backend ids and the tensor copies
};

Pieces pieces(int n_backends, size_t graph_size, bool parallel) {
  const size_t splits_inputs = mul(mul(graph_size, kMaxSplitInputs), 2);
  const size_t context = add(mul(splits_inputs, sizeof(ggml_tensor)),
                             graph_size > static_cast<size_t>(std::numeric_limits<int32_t>::max())
                                 ? kMax
                                 : ggml_graph_overhead_custom(graph_size, false));
  // The hash set holds at least twice the graph's nodes (ggml picks the next
  // prime above), a key and a bit each, one backend id and one tensor copy
  // per backend and copy.
  const size_t hash = add(mul(graph_size, 2), 64);
  const size_t copies = parallel ? kParallelCopies : 1;
  size_t rest = mul(hash, sizeof(void*) + sizeof(int) + 1);
  rest = add(rest, mul(mul(hash, static_cast<size_t>(n_backends > 0 ? n_backends : 1)), mul(copies, sizeof(void*))));
  // Four id arrays of nodes and split inputs.
  rest = add(rest, mul(mul(add(graph_size, splits_inputs), sizeof(int)), 4));
  return {context, rest};
}

}  // namespace

size_t scheduler_bytes(int n_backends, size_t graph_size, bool parallel) {
  const Pieces p = pieces(n_backends, graph_size, parallel);
  return add(p.context, p.rest);
}

bool scheduler_memory_available(int n_backends, size_t graph_size, bool parallel, size_t allocated_before) {
  const Pieces p = pieces(n_backends, graph_size, parallel);
  if (p.context == kMax || p.rest == kMax || allocated_before == kMax) return false;
  // The blocks are large enough that malloc maps them on their own and
  // freeing them gives the address space back for ggml to take.
  void* before = allocated_before > 0 ? std::malloc(allocated_before) : nullptr;
  void* context = allocated_before == 0 || before != nullptr ? std::malloc(p.context) : nullptr;
  void* rest = context != nullptr ? std::malloc(p.rest) : nullptr;
  std::free(rest);
  std::free(context);
  std::free(before);
  return rest != nullptr;
}

ggml_backend_sched_t new_scheduler(ggml_backend_t* backends, ggml_backend_buffer_type_t* bufts, int n_backends,
                                   size_t graph_size, bool parallel, bool op_offload) {
  if (backends == nullptr || n_backends <= 0 || n_backends > kMaxBackends || graph_size == 0) return nullptr;
  if (!scheduler_memory_available(n_backends, graph_size, parallel)) return nullptr;
  return ggml_backend_sched_new(backends, bufts, n_backends, graph_size, parallel, op_offload);
}

}  // namespace vx_common
