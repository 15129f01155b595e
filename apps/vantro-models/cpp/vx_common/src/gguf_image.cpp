#include "vx_common/gguf_image.hpp"

#include <cstring>
#include <vector>

namespace vx_common {

GgufImage::~GgufImage() {
  release_metadata();
  if (file_) std::fclose(file_);
}

bool GgufImage::open(const void* data, size_t size) {
  // fmemopen in read mode never writes through the pointer.
  file_ = fmemopen(const_cast<void*>(data), size, "rb");
  return file_ != nullptr;
}

bool GgufImage::parse() {
  if (file_ == nullptr) return false;
  gguf_init_params params{};
  params.no_alloc = true;
  params.ctx = &meta_;
  gguf_ = gguf_init_from_file_ptr(file_, params);
  return gguf_ != nullptr;
}

void GgufImage::release_metadata() {
  if (gguf_) gguf_free(gguf_);
  if (meta_) ggml_free(meta_);
  gguf_ = nullptr;
  meta_ = nullptr;
}

KeyStatus GgufImage::get_u32(const char* key, uint32_t* out) const {
  const int64_t id = gguf_find_key(gguf_, key);
  if (id < 0) return KeyStatus::Missing;
  if (gguf_get_kv_type(gguf_, id) != GGUF_TYPE_UINT32) return KeyStatus::WrongType;
  *out = gguf_get_val_u32(gguf_, id);
  return KeyStatus::Ok;
}

namespace {
std::vector<int64_t> squeezed(const int64_t* ne, int n) {
  std::vector<int64_t> out;
  for (int i = 0; i < n; ++i)
    if (ne[i] != 1) out.push_back(ne[i]);
  return out;
}
}  // namespace

TensorStatus GgufImage::read_tensor(const char* name, ggml_type type, std::initializer_list<int64_t> ne, void* dst,
                                    size_t dst_bytes, bool flat_ok) const {
  const int64_t id = gguf_find_tensor(gguf_, name);
  if (id < 0) return TensorStatus::NotFound;
  if (meta_ == nullptr || ggml_get_tensor(meta_, name) == nullptr) return TensorStatus::MetaNotFound;
  if (gguf_get_tensor_type(gguf_, id) != type) return TensorStatus::WrongType;
  const int64_t* stored = gguf_get_tensor_ne(gguf_, id);
  const std::vector<int64_t> want_ne(ne);
  int64_t stored_count = 1, want_count = 1;
  for (int i = 0; i < GGML_MAX_DIMS; ++i) stored_count *= stored[i];
  for (int64_t d : want_ne) want_count *= d;
  const size_t nbytes = gguf_get_tensor_size(gguf_, id);
  if (nbytes != dst_bytes) return TensorStatus::WrongSize;
  const bool same_shape = squeezed(stored, GGML_MAX_DIMS) == squeezed(want_ne.data(), static_cast<int>(want_ne.size()));
  if (!same_shape && !(flat_ok && stored_count == want_count)) return TensorStatus::WrongShape;
  const size_t offset = gguf_get_data_offset(gguf_) + gguf_get_tensor_offset(gguf_, id);
  if (std::fseek(file_, static_cast<long>(offset), SEEK_SET) != 0) return TensorStatus::SeekFailed;
  std::vector<uint8_t> scratch(nbytes, 0);
  if (std::fread(scratch.data(), 1, nbytes, file_) != nbytes) return TensorStatus::ReadFailed;
  std::memcpy(dst, scratch.data(), nbytes);
  return TensorStatus::Ok;
}

const char* key_status_text(KeyStatus s) {
  switch (s) {
    case KeyStatus::Ok: return "ok";
    case KeyStatus::Missing: return "missing";
    case KeyStatus::WrongType: return "wrong type";
  }
  return "?";
}

}  // namespace vx_common
