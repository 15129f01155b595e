// Reader of the recogniser's GGUF file: metadata through ggml's gguf reader,
// tensor bytes on demand from an open stream through one reused buffer, so
// loading never holds more than the largest tensor in extra host memory.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <ggml.h>

struct gguf_context;

namespace parakeet {

class GGUFLoader {
 public:
  // Throws std::runtime_error: "Failed to load GGML file: <path>",
  // "failed to open <path>", "seek error", "tellg error",
  // "failed to get tensor metadata for <name>".
  explicit GGUFLoader(const std::string& path);
  ~GGUFLoader();
  GGUFLoader(const GGUFLoader&) = delete;
  GGUFLoader& operator=(const GGUFLoader&) = delete;

  // Each throws "Tensor not found: <name>" for an unknown tensor.
  ggml_type tensor_type(const std::string& name) const;
  size_t tensor_size(const std::string& name) const;
  // ne0 first, trailing dimensions of size 1 dropped (at least one entry).
  std::vector<int64_t> tensor_shape(const std::string& name) const;
  bool has_tensor(const std::string& name) const;

  // `bytes` bytes from the tensor's data offset, in the shared read buffer
  // (valid until the next read). Throws "Tensor data out of range: <name>",
  // "seek error" or "unexpectedly reached end of file".
  const uint8_t* read_tensor(const std::string& name, size_t bytes);

  uint64_t file_size() const { return file_size_; }
  size_t buffer_size() const { return buffer_.size(); }

 private:
  struct Entry {
    int32_t type;
    uint64_t offset;  // absolute, in the file
    size_t size;
    std::vector<int64_t> shape;
  };
  const Entry& entry(const std::string& name) const;

  gguf_context* gguf_ = nullptr;
  ggml_context* meta_ = nullptr;
  std::unordered_map<std::string, Entry> index_;
  std::ifstream stream_;
  uint64_t file_size_ = 0;
  std::vector<uint8_t> buffer_;
};

}  // namespace parakeet
