/*
 * Gives the tensors of a parsed GGUF image their data, either in place in a read-only file mapping
 * or by reading each one into a backend buffer. load drops what was held before, picks one of the
 * two ways and releases everything again if that way fails. The buffer and the mapping are shared
 * state: the buffer may point into the mapping, so it goes first. tensor_values_f32 reads a loaded
 * tensor back as floats, whatever its stored type.
 */
#include "vx_common/gguf_weights.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace vx_common {

std::vector<float> tensor_values_f32(const ggml_tensor* t) {
  const int64_t n = ggml_nelements(t);
  std::vector<float> out(static_cast<size_t>(n));
  if (t->type == GGML_TYPE_F32) {
    ggml_backend_tensor_get(t, out.data(), 0, ggml_nbytes(t));
    return out;
  }
  // Other types take a different number of bytes than the float output, for example 2 per element
  // for F16, so the stored bytes go through a buffer of their own.
  std::vector<uint8_t> raw(ggml_nbytes(t));
  ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
  ggml_get_type_traits(t->type)->to_float(raw.data(), out.data(), n);
  return out;
}

// Can be called repeatedly: the members are reset, so a second call finds nothing to free.
void GgufWeights::release() {
  if (buffer_) ggml_backend_buffer_free(buffer_);
  if (map_addr_) munmap(map_addr_, map_len_);
  buffer_ = nullptr;
  map_addr_ = nullptr;
  map_len_ = 0;
}

WeightsStatus GgufWeights::load(const GgufImage& image, const std::string& path, ggml_backend_t backend,
                                bool allow_map, std::string* tensor) {
  release();
  gguf_context* g = image.gguf();
  // A data section starting at or past the end of the file counts as empty. This also keeps the
  // subtraction for data_len in map() above zero.
  if (g == nullptr || gguf_get_n_tensors(g) == 0 || gguf_get_data_offset(g) >= image.file_size())
    return WeightsStatus::NoTensors;
  ggml_backend_dev_props props{};
  ggml_backend_dev_get_props(ggml_backend_get_device(backend), &props);
  // The mapping is used in place only when the data section starts where
  // the device's tensors may start.
  const bool aligned = gguf_get_data_offset(g) % 32 == 0 && gguf_get_alignment(g) % 32 == 0;
  // A failed map() is reported as it is; copy() is not tried after it.
  const WeightsStatus st = allow_map && props.caps.buffer_from_host_ptr && aligned ? map(image, path, backend, tensor)
                                                                                   : copy(image, backend, tensor);
  if (st != WeightsStatus::Ok) release();
  return st;
}

WeightsStatus GgufWeights::map(const GgufImage& image, const std::string& path, ggml_backend_t backend,
                               std::string* tensor) {
  gguf_context* g = image.gguf();
  const uint64_t file_size = image.file_size();
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return WeightsStatus::Open;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    ::close(fd);
    return WeightsStatus::Stat;
  }
  // The file must still be the one whose directory was checked.
  if (static_cast<uint64_t>(st.st_size) != file_size) {
    ::close(fd);
    return WeightsStatus::Changed;
  }
  // The mapping outlives the descriptor, which can therefore be closed at once.
  void* addr = mmap(nullptr, file_size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (addr == MAP_FAILED) return WeightsStatus::Map;
  // Stored before the next step that can fail, so that release() in load() unmaps it on every
  // later error.
  map_addr_ = addr;
  map_len_ = file_size;
  const int64_t n_tensors = gguf_get_n_tensors(g);
  size_t max_size = 0;
  for (int64_t i = 0; i < n_tensors; ++i) max_size = std::max(max_size, gguf_get_tensor_size(g, i));
  char* base = static_cast<char*>(addr) + gguf_get_data_offset(g);
  const size_t data_len = file_size - gguf_get_data_offset(g);
  buffer_ = ggml_backend_dev_buffer_from_host_ptr(ggml_backend_get_device(backend), base, data_len, max_size);
  if (buffer_ == nullptr) return WeightsStatus::HostBuffer;
  for (int64_t i = 0; i < n_tensors; ++i) {
    const char* name = gguf_get_tensor_name(g, i);
    ggml_tensor* t = ggml_get_tensor(image.meta(), name);
    // Names without a tensor in the meta context are skipped.
    if (t == nullptr) continue;
    // Used without a copy: every tensor's bytes must lie inside the file.
    const size_t off = gguf_get_tensor_offset(g, i);
    // The offset is tested first so that data_len - off cannot wrap. With data_len 1000 and off
    // 900, a tensor of 200 bytes is refused because only 100 remain.
    if (off > data_len || ggml_nbytes(t) > data_len - off ||
        ggml_backend_tensor_alloc(buffer_, t, base + off) != GGML_STATUS_SUCCESS) {
      *tensor = name;
      return WeightsStatus::Place;
    }
  }
  return WeightsStatus::Ok;
}

WeightsStatus GgufWeights::copy(const GgufImage& image, ggml_backend_t backend, std::string* tensor) {
  gguf_context* g = image.gguf();
  buffer_ = ggml_backend_alloc_ctx_tensors_from_buft(image.meta(), ggml_backend_get_default_buffer_type(backend));
  if (buffer_ == nullptr) return WeightsStatus::Alloc;
  std::vector<uint8_t> scratch;
  for (int64_t i = 0; i < gguf_get_n_tensors(g); ++i) {
    const char* name = gguf_get_tensor_name(g, i);
    ggml_tensor* t = ggml_get_tensor(image.meta(), name);
    if (t == nullptr) continue;
    TensorInfo info;
    info.nbytes = ggml_nbytes(t);
    // Tensor offsets count from the data section, while read_data gets the position in the file,
    // hence the sum.
    info.offset = gguf_get_data_offset(g) + gguf_get_tensor_offset(g, i);
    scratch.resize(info.nbytes);
    const TensorStatus st = image.read_data(info, scratch.data(), info.nbytes);
    if (st != TensorStatus::Ok) {
      *tensor = name;
      return st == TensorStatus::SeekFailed ? WeightsStatus::Seek : WeightsStatus::Read;
    }
    ggml_backend_tensor_set(t, scratch.data(), 0, info.nbytes);
  }
  return WeightsStatus::Ok;
}

}  // namespace vx_common
