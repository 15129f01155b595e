/*
 * Creates ggml contexts over 64-byte-aligned buffers and frees both together. new_context records
 * each buffer it allocates in a mutex-guarded set, and free_context looks the context's buffer up
 * there, so a context over a caller's own buffer can go through the same call without that buffer
 * being freed.
 */
#include "vx_common/context.hpp"

#include <cstdlib>
#include <mutex>
#include <unordered_set>

namespace vx_common {

namespace {

// The buffers new_context allocated, so that free_context frees only those.
std::mutex g_mutex;
std::unordered_set<void*>& owned_buffers() {
  static auto* buffers = new std::unordered_set<void*>;
  return *buffers;
}

#ifdef KAVLO_TEST_HOOKS
thread_local int t_fail_next = 0;
#endif

// ggml aligns a context's memory to its tensor alignment.
constexpr size_t kAlign = 64;

}  // namespace

#ifdef KAVLO_TEST_HOOKS
void fail_next_contexts_for_testing(int n) { t_fail_next = n; }
#endif

ggml_context* new_context(size_t mem_size, bool no_alloc) {
#ifdef KAVLO_TEST_HOOKS
  if (t_fail_next > 0) {
    --t_fail_next;
    return nullptr;
  }
#endif
  if (mem_size == 0) mem_size = kAlign;
  if (mem_size > SIZE_MAX - kAlign) return nullptr;
  // Rounds up to a whole multiple of kAlign: 100 becomes 128. The check above keeps the addition
  // from wrapping.
  mem_size = (mem_size + kAlign - 1) / kAlign * kAlign;
  void* buffer = nullptr;
  if (posix_memalign(&buffer, kAlign, mem_size) != 0 || buffer == nullptr) return nullptr;
  try {
    std::lock_guard<std::mutex> lock(g_mutex);
    owned_buffers().insert(buffer);
  } catch (...) {
    std::free(buffer);
    return nullptr;
  }
  return ggml_init({mem_size, buffer, no_alloc});
}

ggml_context* new_context(const ggml_init_params& params) {
  if (params.mem_buffer != nullptr) return ggml_init(params);
  return new_context(params.mem_size, params.no_alloc);
}

void free_context(ggml_context* ctx) {
  if (ctx == nullptr) return;
  void* buffer = ggml_get_mem_buffer(ctx);
  ggml_free(ctx);
  bool owned = false;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The entry goes before the memory does: once freed, the address could be handed to another
    // new_context, whose fresh entry a late erase would remove.
    owned = owned_buffers().erase(buffer) != 0;
  }
  if (owned) std::free(buffer);
}

}  // namespace vx_common
