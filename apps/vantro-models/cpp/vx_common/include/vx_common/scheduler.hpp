// ggml's backend scheduler, made so that running out of memory is an error.
//
// ggml_backend_sched_new does not check its own allocations. The largest of
// them, the context buffer in which each graph split keeps its tensor
// headers (60 per graph node: 8192 nodes take 165 MB of address space), is
// then missing, and the first graph the scheduler splits (alloc_graph,
// reserve) asks ggml_init for that memory instead, which aborts the
// process. new_scheduler first makes sure the memory the scheduler will ask
// for can be had, and answers null when it cannot, as any failed load.
#pragma once

#include <cstddef>

#include <ggml-backend.h>

namespace vx_common {

// The bytes ggml_backend_sched_new allocates for a scheduler of
// `graph_size` nodes over `n_backends` backends (saturating).
size_t scheduler_bytes(int n_backends, size_t graph_size, bool parallel);

// Whether the memory a scheduler of `graph_size` nodes will ask for can be
// had now, after `allocated_before` bytes that its maker takes first (all
// tried at once, then given back). For schedulers made elsewhere, such as
// the one llama.cpp makes inside its context after the KV cache.
bool scheduler_memory_available(int n_backends, size_t graph_size, bool parallel, size_t allocated_before = 0);

// ggml_backend_sched_new, or null when the scheduler's memory cannot be
// allocated (or the arguments are out of ggml's range).
ggml_backend_sched_t new_scheduler(ggml_backend_t* backends, ggml_backend_buffer_type_t* bufts, int n_backends,
                                   size_t graph_size, bool parallel, bool op_offload);

}  // namespace vx_common
