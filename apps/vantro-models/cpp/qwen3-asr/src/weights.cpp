/*
 * Manages the memory and loading of model weights and builds the scheduler that runs graphs over
 * them. Fused matrices come first: parts_fit checks the shapes, then place_parts gives each part
 * an address inside the fused allocation. read_tensor_data then fills tensors through by_name, so
 * they must already have memory by that point. Weights owns the contexts and buffers, while
 * by_name only borrows tensor pointers.
 */
#include "weights.hpp"

#include <cstdio>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <gguf.h>
#include "vx_common/context.hpp"
#include "vx_common/scheduler.hpp"

namespace qwen3_asr {

// Each handle is nulled after it is freed, so the destructor can run after an explicit call
// without freeing twice.
void Weights::release() {
  if (derived_buf) ggml_backend_buffer_free(derived_buf);
  if (derived_ctx) vx_common::free_context(derived_ctx);
  derived_buf = nullptr;
  derived_ctx = nullptr;
  if (fused_buf) ggml_backend_buffer_free(fused_buf);
  if (fused_ctx) vx_common::free_context(fused_ctx);
  if (buf) ggml_backend_buffer_free(buf);
  if (ctx) vx_common::free_context(ctx);
  fused_buf = nullptr;
  fused_ctx = nullptr;
  buf = nullptr;
  ctx = nullptr;
  by_name.clear();
}

bool parts_fit(ggml_type type, int64_t ne0, int64_t rows, std::initializer_list<const ggml_tensor*> parts) {
  int64_t sum = 0;
  for (const ggml_tensor* p : parts) {
    // Sizes in ne[2] and ne[3] must be 1 because only rows are added up: parts of 4, 4 and 4 rows
    // fit rows = 12, but not 16.
    if (!p || p->type != type || p->ne[0] != ne0 || p->ne[2] != 1 || p->ne[3] != 1) return false;
    sum += p->ne[1];
  }
  return sum == rows;
}

bool place_parts(ggml_backend_buffer_t buf, ggml_tensor* fused, std::initializer_list<ggml_tensor*> parts) {
  size_t offset = 0;
  for (ggml_tensor* p : parts) {
    // Parts are packed with no padding between them, so their order in the list decides which rows
    // of the fused matrix they cover.
    if (ggml_backend_tensor_alloc(buf, p, static_cast<char*>(fused->data) + offset) != GGML_STATUS_SUCCESS)
      return false;
    offset += ggml_nbytes(p);
  }
  return true;
}

void advise_huge_pages(ggml_backend_buffer_t buf) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (!buf || !ggml_backend_buffer_is_host(buf)) return;
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return;
  const auto mask = static_cast<uintptr_t>(page) - 1;
  const auto base = reinterpret_cast<uintptr_t>(ggml_backend_buffer_get_base(buf));
  // madvise needs a page-aligned start, so the range shrinks inward to whole pages: with 4096-byte
  // pages, base 4112 and size 12288 give 8192 to 16384.
  const uintptr_t begin = (base + mask) & ~mask;
  const uintptr_t end = (base + ggml_backend_buffer_get_size(buf)) & ~mask;
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)buf;
#endif
}

bool read_tensor_data(const std::string& path, const gguf_context* gguf, const Weights& w, const char* open_error,
                      std::string& error) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    error = open_error + path;
    return false;
  }
  const size_t data_offset = gguf_get_data_offset(gguf);
  std::vector<uint8_t> staging;
  const int64_t n = gguf_get_n_tensors(gguf);
  for (int64_t i = 0; i < n; ++i) {
    const char* name = gguf_get_tensor_name(gguf, i);
    auto it = w.by_name.find(name);
    if (it == w.by_name.end()) continue;
    ggml_tensor* t = it->second;
    const size_t bytes = ggml_nbytes(t);
    // Grows only, so one allocation can serve all later tensors that are no larger.
    if (staging.size() < bytes) staging.resize(bytes);
    const size_t offset = data_offset + gguf_get_tensor_offset(gguf, i);
    if (fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0 || std::fread(staging.data(), 1, bytes, f) != bytes) {
      std::fclose(f);
      error = std::string("Failed to read tensor data: ") + name;
      return false;
    }
    ggml_backend_tensor_set(t, staging.data(), 0, bytes);
  }
  std::fclose(f);
  return true;
}

ggml_backend_sched_t new_scheduler(ggml_backend_t gpu, ggml_backend_t cpu, size_t graph_size) {
  ggml_backend_t backends[2];
  ggml_backend_buffer_type_t bufts[2];
  int n = 0;
  ggml_backend_dev_t gpu_dev = gpu ? ggml_backend_get_device(gpu) : nullptr;
  if (gpu) {
    backends[n] = gpu;
    bufts[n++] = ggml_backend_dev_buffer_type(gpu_dev);
  }
  // ggml's scheduler prefers earlier backends and requires the CPU last; bufts must keep the same
  // order.
  backends[n] = cpu;
  ggml_backend_buffer_type_t host = gpu_dev ? ggml_backend_dev_host_buffer_type(gpu_dev) : nullptr;
  bufts[n++] = host ? host : ggml_backend_dev_buffer_type(ggml_backend_get_device(cpu));
  return vx_common::new_scheduler(backends, bufts, n, graph_size, false, true);
}

}  // namespace qwen3_asr
