// The tensor data of a parsed GGUF image, bound for one compute backend.
//
// Where the backend's device can wrap host memory and the data section is
// aligned for its tensors, the weights are used in place from a read-only
// private mapping of the file (no tensor data is copied); otherwise every
// tensor is allocated in the backend's default buffer type and its bytes are
// read from the file and uploaded. Every tensor's extent was checked against
// the file's size by GgufImage::parse and is checked again before a mapped
// tensor is placed.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <ggml-backend.h>

#include "vx_common/gguf_image.hpp"

namespace vx_common {

enum class WeightsStatus {
  Ok,
  NoTensors,   // the file holds no tensor data
  Open,        // open() of the file for mapping failed
  Stat,        // fstat() failed
  Changed,     // the file's size is no longer the one that was checked
  Map,         // mmap() failed
  HostBuffer,  // the device gave no buffer over the mapping
  Place,       // a tensor could not be placed in the buffer (tensor names it)
  Alloc,       // the backend buffer for the copies could not be allocated
  Seek,        // seeking to a tensor's data failed (tensor names it)
  Read,        // reading a tensor's data failed (tensor names it)
};

class GgufWeights {
 public:
  GgufWeights() = default;
  ~GgufWeights() { release(); }
  GgufWeights(const GgufWeights&) = delete;
  GgufWeights& operator=(const GgufWeights&) = delete;

  // Binds every tensor of image.meta() (image parsed from the file at path).
  // allow_map false forces the copy. On failure *tensor names the tensor
  // where there is one, and nothing stays bound.
  WeightsStatus load(const GgufImage& image, const std::string& path, ggml_backend_t backend, bool allow_map,
                     std::string* tensor);
  void release();

  bool mapped() const { return map_addr_ != nullptr; }
  bool loaded() const { return buffer_ != nullptr; }

 private:
  WeightsStatus map(const GgufImage& image, const std::string& path, ggml_backend_t backend, std::string* tensor);
  WeightsStatus copy(const GgufImage& image, ggml_backend_t backend, std::string* tensor);

  ggml_backend_buffer_t buffer_ = nullptr;
  void* map_addr_ = nullptr;
  size_t map_len_ = 0;
};

// The values of a bound tensor as float32, converted on the host with the
// type's own conversion (float, half, bfloat or a block quantisation).
std::vector<float> tensor_values_f32(const ggml_tensor* t);

}  // namespace vx_common
