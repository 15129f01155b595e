// Reader of the recogniser's GGUF file on the library's strict GGUF reader:
// the header is checked before ggml parses the metadata, every tensor is
// checked for its type, shape and size before it is used, and tensor bytes
// are read on demand, within the file, through one reused buffer, so loading
// never holds more than the largest tensor in extra host memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <ggml.h>

#include "vx_common/gguf_image.hpp"

namespace parakeet {

class GGUFLoader {
 public:
  // Throws std::runtime_error "Failed to load GGML file: <path>", followed by
  // ": <reason>" for a file that is not a sound GGUF file.
  explicit GGUFLoader(const std::string& path);
  GGUFLoader(const GGUFLoader&) = delete;
  GGUFLoader& operator=(const GGUFLoader&) = delete;

  bool has_tensor(const std::string& name) const;
  // Each throws "Tensor not found: <name>" for an unknown tensor.
  ggml_type tensor_type(const std::string& name) const;
  size_t tensor_size(const std::string& name) const;
  // ne0 first, trailing dimensions of size 1 dropped (at least one entry).
  std::vector<int64_t> tensor_shape(const std::string& name) const;

  // The stored tensor checked against what the model needs: "Tensor not
  // found: <name>", "unexpected shape for <name>: [...]" or "unsupported
  // type for <name>: <type> (expected <types>)". kAnyDim entries of `shape`
  // match any size.
  vx_common::TensorInfo expect(const std::string& name, vx_common::TypeSet types, const std::vector<int64_t>& shape,
                               vx_common::ShapeMatch match = vx_common::ShapeMatch::Exact) const;

  // The bytes of a checked tensor, in the shared read buffer (valid until
  // the next read). Throws "failed to read tensor data: <name>".
  const uint8_t* read(const std::string& name, const vx_common::TensorInfo& info);
  // `bytes` bytes of the tensor `name`, which must be its whole size.
  const uint8_t* read_tensor(const std::string& name, size_t bytes);

  uint64_t file_size() const { return image_.file_size(); }

 private:
  vx_common::TensorInfo info(const std::string& name) const;

  vx_common::GgufImage image_;
  std::vector<uint8_t> buffer_;
};

}  // namespace parakeet
