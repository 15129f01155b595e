// ggml contexts over memory this library allocates itself.
//
// ggml_init aborts the process when it cannot allocate a context's memory,
// so a null check after it never runs. new_context allocates the memory
// first and hands it to ggml_init; when the memory cannot be had it returns
// null, which the caller reports as an error like any other failed load or
// graph build. Every context of the model library is made here.
#pragma once

#include <cstddef>
#include <memory>

#include <ggml.h>

namespace vx_common {

// A context of `mem_size` bytes (tensor descriptions only with `no_alloc`);
// null when the memory cannot be allocated.
ggml_context* new_context(size_t mem_size, bool no_alloc);
// The same from ggml's parameters; a caller's own mem_buffer is used as is.
ggml_context* new_context(const ggml_init_params& params);

// Frees a context and, when new_context allocated it, its memory. Any other
// context (from ggml's GGUF reader, say) is freed as ggml_free does; null is
// ignored.
void free_context(ggml_context* ctx);

struct ContextDeleter {
  void operator()(ggml_context* ctx) const { free_context(ctx); }
};
using ContextPtr = std::unique_ptr<ggml_context, ContextDeleter>;

// Test hook: the next `n` calls of new_context on this thread fail as if
// the memory could not be allocated. Defined only in test builds
// (KAVLO_TEST_HOOKS).
void fail_next_contexts_for_testing(int n);

}  // namespace vx_common
