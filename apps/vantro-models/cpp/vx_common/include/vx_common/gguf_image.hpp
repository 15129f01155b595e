// The strict GGUF reader of the model library, shared by every model family.
//
// A model file is outside input: before ggml's own reader sees it, the whole
// header and tensor directory are walked here and every count, string
// length, value type, dimension, tensor type and data offset is checked
// against fixed limits and the file's size (check_gguf_header). ggml then
// parses the metadata only (no data); keys are read with their GGUF type and
// value range checked, tensors with their type, shape and byte size checked
// (expect_tensor), and tensor data is read here, within the file's bounds.
// A malformed file is refused with a status and a text naming the key or
// tensor, never by tripping an assertion inside ggml or reading past a
// buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include <ggml.h>
#include <gguf.h>

namespace vx_common {

// Bounds of a GGUF header that no model file of this library comes near.
struct GgufLimits {
  uint64_t max_tensors = 8192;
  uint64_t max_keys = 4096;
  uint64_t max_string = 1u << 20;      // bytes of one key or string value
  uint64_t max_array = 1u << 24;       // elements of one array value
  uint32_t max_alignment = 1u << 16;
};

// Walks the GGUF header and tensor directory of a file of `size` bytes
// through `f` (from offset 0; the position is left at 0) and checks it
// against `limits` and the size: magic and version, counts, key strings and
// value types (no nested arrays), array lengths, the alignment key, tensor
// names (unique, shorter than ggml's limit), 1 to 4 dimensions without
// overflow, tensor types that ggml defines with rows of whole blocks, and
// data offsets in order with every tensor's bytes inside the file. Returns
// "" when the header is sound, else the reason.
std::string check_gguf_header(std::FILE* f, uint64_t size, const GgufLimits& limits = {});

// A set of tensor types, as allowed for one tensor.
class TypeSet {
 public:
  TypeSet(std::initializer_list<ggml_type> types) {
    for (ggml_type t : types) bits_ |= bit(t);
  }
  bool has(ggml_type t) const { return (bits_ & bit(t)) != 0; }
  void add(ggml_type t) { bits_ |= bit(t); }
  // "f32, f16"
  std::string text() const;

 private:
  static uint64_t bit(ggml_type t) {
    return static_cast<unsigned>(t) < 64 ? uint64_t{1} << static_cast<unsigned>(t) : 0;
  }
  uint64_t bits_ = 0;
};

// The types a weight matrix may be stored in where ggml's matrix product
// takes it as is: float, half, bfloat and the common block quantisations.
inline const TypeSet kWeightMatrixTypes{GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q8_0,
                                        GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1,
                                        GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K, GGML_TYPE_Q8_K};

enum class KeyStatus { Ok, Missing, WrongType, OutOfRange };

enum class TensorStatus {
  Ok,
  NotFound,      // no entry in the tensor directory
  MetaNotFound,  // no description in the parsed metadata
  WrongType,     // stored type is not one of the allowed ones
  WrongSize,     // stored byte size differs from the destination's
  WrongShape,    // the shape differs from the expected one
  SeekFailed,
  ReadFailed,    // short read, or data outside the file
};

// The start of a loader's error text for a failed tensor read, followed by
// the tensor's name ("tensor not found: ", "shape mismatch: ", ...); null
// for Ok.
const char* tensor_status_prefix(TensorStatus status);

// What the directory says about one stored tensor.
struct TensorInfo {
  ggml_type type = GGML_TYPE_F32;
  int64_t ne[GGML_MAX_DIMS] = {1, 1, 1, 1};
  int n_dims = 0;       // without trailing unit dimensions (at least 1)
  size_t nbytes = 0;
  uint64_t offset = 0;  // absolute, in the file
};

// How a stored shape is compared with the expected one.
enum class ShapeMatch {
  Exact,     // same dimensions once both are padded with trailing ones; kAnyDim matches any size >= 1
  Squeezed,  // same dimensions once unit dimensions are dropped on both sides
  Flat,      // the same number of elements
};
constexpr int64_t kAnyDim = -1;

// The outcome of expect_tensor: the status, what is stored, the error text
// naming the tensor (empty when Ok), and the tensor's description in meta()
// (set only when Ok), for binding the weight in place.
struct TensorCheck {
  TensorStatus status = TensorStatus::Ok;
  TensorInfo info;
  std::string error;
  ggml_tensor* tensor = nullptr;
  bool ok() const { return status == TensorStatus::Ok; }
  // The file holds no such tensor (in the directory or the metadata): for
  // optional weights, and loaders that word this case their own way.
  bool missing() const { return status == TensorStatus::NotFound || status == TensorStatus::MetaNotFound; }
};

class GgufImage {
 public:
  GgufImage() = default;
  ~GgufImage();
  GgufImage(const GgufImage&) = delete;
  GgufImage& operator=(const GgufImage&) = delete;

  // Opens the bytes as a read-only stream; false when fmemopen fails.
  bool open(const void* data, size_t size);
  // Opens a file for reading; false when it cannot be opened or sized.
  bool open_file(const std::string& path);
  // Checks the header (check_gguf_header), then parses header and tensor
  // directory with ggml (no data); false on a malformed file, with the
  // reason in error().
  bool parse(const GgufLimits& limits = {});
  const std::string& error() const { return error_; }
  // Releases the parsed metadata (the stream stays open).
  void release_metadata();
  // Hands the tensor descriptions over to the caller (who frees them with
  // ggml_free), for weights allocated in place; keys and directory stay.
  ggml_context* take_meta() {
    ggml_context* m = meta_;
    meta_ = nullptr;
    return m;
  }

  uint64_t file_size() const { return size_; }
  bool has_key(const char* key) const;
  bool has_tensor(const char* name) const;

  KeyStatus get_u32(const char* key, uint32_t* out) const;
  // The same, with the value inside [lo, hi].
  KeyStatus get_u32(const char* key, uint32_t lo, uint32_t hi, uint32_t* out) const;
  // A finite F32 inside [lo, hi].
  KeyStatus get_f32(const char* key, float lo, float hi, float* out) const;
  KeyStatus get_str(const char* key, std::string* out) const;
  // An array of strings of at most max_n entries.
  KeyStatus get_str_array(const char* key, size_t max_n, std::vector<std::string>* out) const;

  // The one check of a stored tensor for every model family: present, of
  // one of `types`, of `shape` (ggml order) compared as `match` says, with
  // its bytes inside the file. When Ok, the result holds the tensor's
  // description in meta() as well.
  TensorCheck expect_tensor(const char* name, TypeSet types, const std::vector<int64_t>& shape,
                            ShapeMatch match = ShapeMatch::Exact) const;
  // Reads the bytes of a checked tensor into dst (dst_bytes must equal
  // info.nbytes).
  TensorStatus read_data(const TensorInfo& info, void* dst, size_t dst_bytes) const;

  // Reads the stored tensor `name` into dst (dst_bytes long). The stored
  // tensor must have type `type`, dst_bytes bytes, and the shape `ne` once
  // unit dimensions are dropped on both sides; with `flat_ok`, any shape of
  // the same element count is accepted (a vector stored as a matrix).
  TensorStatus read_tensor(const char* name, ggml_type type, std::initializer_list<int64_t> ne, void* dst,
                           size_t dst_bytes, bool flat_ok = false) const;

  gguf_context* gguf() const { return gguf_; }
  // The tensor descriptions (no data), for binding the weights in place.
  ggml_context* meta() const { return meta_; }

 private:
  std::FILE* file_ = nullptr;
  uint64_t size_ = 0;
  gguf_context* gguf_ = nullptr;
  ggml_context* meta_ = nullptr;
  std::string error_;
};

// Text of a key status (without the key), for log records.
const char* key_status_text(KeyStatus s);
// "key <key> is missing" and so on.
std::string key_error(KeyStatus s, const char* key);

}  // namespace vx_common
