// Weight tensors of one half of the recogniser (encoder or decoder): their
// metadata context, the backend buffer that holds them, the buffer of the
// fused projections, and the reading of their bytes from the model file.
//
// A fused projection (q, k and v side by side; gate and up side by side) is
// allocated first and its parts are placed inside it, so the file's bytes are
// read straight into the fused matrix and the parts stay usable as views of
// it: the weights are held once, not twice.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_map>

#include <ggml-backend.h>
#include <ggml.h>

struct gguf_context;

namespace qwen3_asr {

struct Weights {
  ggml_context* ctx = nullptr;           // one header per tensor of the file
  ggml_backend_buffer_t buf = nullptr;   // the tensors not placed in a fused one
  ggml_context* fused_ctx = nullptr;
  ggml_backend_buffer_t fused_buf = nullptr;
  ggml_context* derived_ctx = nullptr;  // weights rearranged at load for the graphs
  ggml_backend_buffer_t derived_buf = nullptr;
  std::unordered_map<std::string, ggml_tensor*> by_name;

  Weights() = default;
  Weights(const Weights&) = delete;
  Weights& operator=(const Weights&) = delete;
  ~Weights() { release(); }
  void release();
};

// True when `parts` can sit one after the other inside a fused matrix of
// `type` with rows of ne0 elements and `rows` rows (same type, same row
// length, rows adding up). Missing parts (nullptr) never fit.
bool parts_fit(ggml_type type, int64_t ne0, int64_t rows, std::initializer_list<const ggml_tensor*> parts);
// Places the parts one after the other inside the allocated `fused` tensor.
bool place_parts(ggml_backend_buffer_t buf, ggml_tensor* fused, std::initializer_list<ggml_tensor*> parts);

// Reads the bytes of every tensor of `w` from the file (in file order,
// through one staging buffer). Texts: open_error + path when the file
// cannot be opened, "Failed to read tensor data: " + name on a short read.
bool read_tensor_data(const std::string& path, const gguf_context* gguf, const Weights& w,
                      const char* open_error, std::string& error);

// Asks the system to back a host buffer with huge pages (Linux; elsewhere,
// and for device buffers, nothing). Called before the buffer's bytes are
// first written. Token-by-token decoding streams every weight once per step
// at one row of activations, so the step is bound by memory reads; over 4 KiB
// pages the reads miss the TLB and the hardware prefetchers stop at every
// page boundary. A refused request leaves the buffer as it is.
void advise_huge_pages(ggml_backend_buffer_t buf);

// The scheduler over the GPU backend (when there is one, first) and the CPU
// backend; for the CPU the GPU device's host buffers when it has them.
ggml_backend_sched_t new_scheduler(ggml_backend_t gpu, ggml_backend_t cpu, size_t graph_size);

}  // namespace qwen3_asr
