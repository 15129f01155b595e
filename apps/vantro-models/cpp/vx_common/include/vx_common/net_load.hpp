// What the small streaming networks (GTCRN, NKF, Silero VAD) share in
// loading: the ggml resources a handle owns, the failure their loaders throw,
// the in-memory GGUF image, the table of uint32 hyper-parameters, and the C
// entry that makes a handle or reports why it could not.
//
//   struct MyNet : vx_common::NetResources { ... };
//   vx_common::open_gguf_image(img, data, size, "failed to parse GGUF: ", fail);
//   vx_common::read_u32_params(img, keys, 1, 1u << 16, kTexts, fail);
//   return vx_common::make_loaded<MyNet>([&](MyNet& m) { load(m); }, set_error, "failed to load ...");
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>

#include "vx_common/context.hpp"
#include "vx_common/cpu_backend.hpp"
#include "vx_common/gguf_image.hpp"

namespace vx_common {

// The backend, weights and graph of one handle, freed with it.
struct NetResources {
  NetResources() = default;
  NetResources(const NetResources&) = delete;
  NetResources& operator=(const NetResources&) = delete;
  ~NetResources() {
    if (plan) ggml_backend_graph_plan_free(backend, plan);
    if (galloc) ggml_gallocr_free(galloc);
    if (graph_ctx) free_context(graph_ctx);
    if (weights_buf) ggml_backend_buffer_free(weights_buf);
    if (weights_ctx) free_context(weights_ctx);
    cpu.reset();
  }

  CpuBackend cpu;
  ggml_backend_t backend = nullptr;
  ggml_context* weights_ctx = nullptr;
  ggml_backend_buffer_t weights_buf = nullptr;
  ggml_context* graph_ctx = nullptr;
  ggml_cgraph* graph = nullptr;
  ggml_gallocr_t galloc = nullptr;
  // The graph planned once, for a graph that never changes after the load
  // (see compute_plan); null when the family computes the graph itself.
  ggml_backend_graph_plan_t plan = nullptr;
};

// Thrown by a loader once it has logged why; the C entry turns it into the
// handle's "failed to load" error.
struct LoadError {
  std::string detail;
};

// Opens the bytes as a GGUF image and reads its directory; `fail` (which
// throws) gets "fmemopen failed" or `parse_failed` followed by the reader's
// error.
template <typename Fail>
void open_gguf_image(GgufImage& img, const void* data, size_t size, std::string_view parse_failed, Fail&& fail) {
  if (!img.open(data, size)) fail(std::string("fmemopen failed"));
  if (!img.parse()) fail(std::string(parse_failed) + img.error());
}

// One integer hyper-parameter stored as a uint32 key.
struct U32Param {
  const char* name;
  int* dst;
};
// The prefixes of the three failures, each followed by the key's name.
struct U32ParamTexts {
  const char* missing;
  const char* wrong_type;
  const char* out_of_range;
};
inline constexpr U32ParamTexts kGgufKeyTexts{"missing GGUF key: ", "GGUF key is not uint32: ",
                                             "GGUF key out of range: "};

// Reads the keys in order; the first one that is missing, not a uint32 or
// outside [min, max] goes to `fail` (which throws).
template <typename Fail>
void read_u32_params(const GgufImage& img, std::span<const U32Param> keys, uint32_t min, uint32_t max,
                     const U32ParamTexts& texts, Fail&& fail) {
  for (const auto& k : keys) {
    uint32_t v = 0;
    const auto st = img.get_u32(k.name, &v);
    if (st == KeyStatus::Missing) fail(std::string(texts.missing) + k.name);
    if (st == KeyStatus::WrongType) fail(std::string(texts.wrong_type) + k.name);
    if (v < min || v > max) fail(std::string(texts.out_of_range) + k.name);
    *k.dst = static_cast<int>(v);
  }
}

// A new handle loaded by `load`; a LoadError leaves none and sets `failure`
// as the last error. Anything else `load` throws goes on to the C guard
// (the handle is freed on the way).
template <typename Net, typename Load, typename SetError>
Net* make_loaded(Load&& load, SetError&& set_error, const char* failure) {
  auto m = std::make_unique<Net>();
  try {
    load(*m);
  } catch (const LoadError&) {
    set_error(failure);
    return nullptr;
  }
  return m.release();
}

}  // namespace vx_common
