/*
 * Opens a GGUF file and serves its tensors' types, shapes and bytes by name. The constructor opens
 * and then parses the image, throwing if either step fails, so the other methods can rely on a
 * parsed directory. Lookups go through info, which reads the directory alone, or expect, which
 * also checks type and shape; their result tells read where the bytes lie. Reads share buffer_, so
 * a returned pointer must be used before the next read.
 */
#include "gguf_loader.h"

#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logging.h"

namespace parakeet {

GGUFLoader::GGUFLoader(const std::string& path) {
  if (!image_.open_file(path)) throw std::runtime_error("Failed to load GGML file: " + path);
  if (!image_.parse()) throw std::runtime_error("Failed to load GGML file: " + path + ": " + image_.error());
  logger()->info("GGUF file size: {}", image_.file_size());
  logger()->info("GGUF has {} tensors", gguf_get_n_tensors(image_.gguf()));
}

bool GGUFLoader::has_tensor(const std::string& name) const { return image_.has_tensor(name.c_str()); }

vx_common::TensorInfo GGUFLoader::info(const std::string& name) const {
  // Any type and shape: only what the directory says.
  const int64_t id = gguf_find_tensor(image_.gguf(), name.c_str());
  if (id < 0) throw std::runtime_error("Tensor not found: " + name);
  vx_common::TensorInfo i;
  i.type = gguf_get_tensor_type(image_.gguf(), id);
  const int64_t* ne = gguf_get_tensor_ne(image_.gguf(), id);
  // Counts up to the last dimension that is not 1, so inner ones stay: [256, 1, 3, 1] gives 3
  // dimensions, and an all-ones tensor gives 1.
  i.n_dims = 1;
  for (int d = 0; d < GGML_MAX_DIMS; ++d) {
    i.ne[d] = ne[d];
    if (ne[d] != 1) i.n_dims = d + 1;
  }
  i.nbytes = gguf_get_tensor_size(image_.gguf(), id);
  // GGUF stores tensor offsets relative to the data section; adding that section's start makes the
  // offset absolute within the file.
  i.offset = gguf_get_data_offset(image_.gguf()) + gguf_get_tensor_offset(image_.gguf(), id);
  return i;
}

ggml_type GGUFLoader::tensor_type(const std::string& name) const { return info(name).type; }
size_t GGUFLoader::tensor_size(const std::string& name) const { return info(name).nbytes; }

std::vector<int64_t> GGUFLoader::tensor_shape(const std::string& name) const {
  const vx_common::TensorInfo i = info(name);
  return std::vector<int64_t>(i.ne, i.ne + i.n_dims);
}

vx_common::TensorInfo GGUFLoader::expect(const std::string& name, vx_common::TypeSet types,
                                         const std::vector<int64_t>& shape, vx_common::ShapeMatch match) const {
  const vx_common::TensorCheck c = image_.expect_tensor(name.c_str(), types, shape, match);
  // Maps each check status to this loader's messages; c.info supplies the type and shape found in
  // the file, and statuses without a case here pass on the checker's own text.
  switch (c.status) {
    case vx_common::TensorStatus::Ok: return c.info;
    case vx_common::TensorStatus::NotFound:
    case vx_common::TensorStatus::MetaNotFound: throw std::runtime_error("Tensor not found: " + name);
    case vx_common::TensorStatus::WrongType:
      throw std::runtime_error(
          fmt::format("unsupported type for {}: {} (expected {})", name, ggml_type_name(c.info.type), types.text()));
    case vx_common::TensorStatus::WrongShape:
      throw std::runtime_error(fmt::format("unexpected shape for {}: [{}]", name,
                                           fmt::join(c.info.ne, c.info.ne + c.info.n_dims, ", ")));
    default: throw std::runtime_error(c.error);
  }
}

const uint8_t* GGUFLoader::read(const std::string& name, const vx_common::TensorInfo& i) {
  // Grows only, so a small tensor after a large one reuses the memory; growing may move the
  // buffer, which invalidates pointers returned earlier.
  if (i.nbytes > buffer_.size()) buffer_.resize(i.nbytes);
  if (image_.read_data(i, buffer_.data(), i.nbytes) != vx_common::TensorStatus::Ok)
    throw std::runtime_error("failed to read tensor data: " + name);
  return buffer_.data();
}

const uint8_t* GGUFLoader::read_tensor(const std::string& name, size_t bytes) {
  const vx_common::TensorInfo i = info(name);
  // Compared before reading, because a larger count would have the caller read past this tensor's
  // bytes in the shared buffer.
  if (bytes != i.nbytes) throw std::runtime_error("tensor size mismatch for " + name);
  return read(name, i);
}

}  // namespace parakeet
