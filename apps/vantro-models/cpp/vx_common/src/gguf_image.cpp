/*
 * Opens a GGUF model from memory or a file, validates its directory and hands out checked metadata
 * values and tensor data. The order is open or open_file, then parse, then the queries and reads.
 * parse first walks the header with a size-bounded reader and gives the file to ggml's parser only
 * if that finds no error. expect_tensor compares a tensor's type, shape and extent with what the
 * caller wants, and read_data copies the bytes from the still-open file. Queries report a missing
 * key or tensor while no metadata is loaded.
 */
#include "vx_common/gguf_image.hpp"

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include "vx_common/context.hpp"

namespace vx_common {

namespace {

// GGUF value types as the format numbers them.
enum : int32_t {
  kU8 = 0, kI8, kU16, kI16, kU32, kI32, kF32, kBool, kString, kArray, kU64, kI64, kF64, kTypeCount
};

// Zero means no fixed size, as for strings and arrays. check_header divides by this value, so it
// handles those two types before calling here.
uint64_t fixed_size(int32_t type) {
  switch (type) {
    case kU8: case kI8: case kBool: return 1;
    case kU16: case kI16: return 2;
    case kU32: case kI32: case kF32: return 4;
    case kU64: case kI64: case kF64: return 8;
    default: return 0;
  }
}

std::string shape_text(const int64_t* ne, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += (i ? "x" : "") + std::to_string(ne[i]);
  return s;
}

// Sequential reads from the start of a stream of known size; every read
// and skip is bounded by that size first.
class HeaderReader {
 public:
  HeaderReader(std::FILE* f, uint64_t size) : f_(f), size_(size) {}

  uint64_t pos() const { return pos_; }
  uint64_t left() const { return size_ - pos_; }

  bool bytes(void* dst, uint64_t n) {
    if (n > left()) return false;
    // A failed read leaves pos_ behind the stream's real position, so the reader is not usable
    // after a failure; check_header returns at once.
    if (n > 0 && std::fread(dst, 1, n, f_) != n) return false;
    pos_ += n;
    return true;
  }
  template <typename T>
  bool value(T* out) {
    return bytes(out, sizeof(T));
  }
  bool skip(uint64_t n) {
    if (n > left()) return false;
    if (n > 0 && fseeko(f_, static_cast<off_t>(pos_ + n), SEEK_SET) != 0) return false;
    pos_ += n;
    return true;
  }
  // A length-prefixed string of at most max bytes, kept or skipped.
  bool string(uint64_t max, std::string* out) {
    uint64_t n = 0;
    // The length comes from the file, so it is tested against max and the bytes left before resize
    // allocates that much.
    if (!value(&n) || n > max || n > left()) return false;
    if (out == nullptr) return skip(n);
    out->resize(n);
    return bytes(out->data(), n);
  }

 private:
  std::FILE* f_;
  uint64_t size_;
  uint64_t pos_ = 0;
};

// Returns an empty string when the header is acceptable, else the first problem found. Fields are
// read in file order: magic, version, counts, key-value pairs, tensor directory; then the data
// layout is checked from the collected entries.
std::string check_header(HeaderReader& r, uint64_t size, const GgufLimits& lim) {
  char magic[4];
  if (!r.bytes(magic, 4) || std::memcmp(magic, "GGUF", 4) != 0) return "not a GGUF file";
  uint32_t version = 0;
  if (!r.value(&version)) return "truncated header";
  if (version < 2 || version > 3) return "unsupported GGUF version " + std::to_string(version);
  int64_t n_tensors = 0, n_kv = 0;
  if (!r.value(&n_tensors) || !r.value(&n_kv)) return "truncated header";
  if (n_tensors < 0 || static_cast<uint64_t>(n_tensors) > lim.max_tensors)
    return "tensor count " + std::to_string(n_tensors) + " out of range";
  if (n_kv < 0 || static_cast<uint64_t>(n_kv) > lim.max_keys)
    return "key count " + std::to_string(n_kv) + " out of range";

  uint64_t alignment = GGUF_DEFAULT_ALIGNMENT;
  std::unordered_set<std::string> keys;
  for (int64_t i = 0; i < n_kv; ++i) {
    std::string key;
    if (!r.string(lim.max_string, &key)) return "key " + std::to_string(i) + ": bad or truncated name";
    if (key.empty()) return "key " + std::to_string(i) + ": empty name";
    if (!keys.insert(key).second) return "key " + key + ": duplicate";
    int32_t type = -1;
    if (!r.value(&type)) return "key " + key + ": truncated";
    if (type < 0 || type >= kTypeCount) return "key " + key + ": invalid value type " + std::to_string(type);
    if (type == kArray) {
      int32_t elem = -1;
      uint64_t n = 0;
      if (!r.value(&elem) || !r.value(&n)) return "key " + key + ": truncated";
      if (elem < 0 || elem >= kTypeCount || elem == kArray)
        return "key " + key + ": invalid array element type " + std::to_string(elem);
      if (n > lim.max_array) return "key " + key + ": array of " + std::to_string(n) + " elements";
      if (elem == kString) {
        // Each string takes at least its 8-byte length, so 100 bytes left can hold at most 12;
        // this ends an impossible count before the loop starts.
        if (n > r.left() / 8) return "key " + key + ": array beyond the end of the file";
        for (uint64_t j = 0; j < n; ++j)
          if (!r.string(lim.max_string, nullptr)) return "key " + key + ": bad or truncated string";
      } else if (n > r.left() / fixed_size(elem) || !r.skip(n * fixed_size(elem))) {
        // Dividing the bytes left, rather than multiplying n first, keeps a huge n from
        // overflowing the test.
        return "key " + key + ": array beyond the end of the file";
      }
    } else if (type == kString) {
      if (!r.string(lim.max_string, nullptr)) return "key " + key + ": bad or truncated string";
    } else if (key == GGUF_KEY_GENERAL_ALIGNMENT) {
      uint32_t a = 0;
      if (type != kU32 || !r.value(&a)) return "key " + key + ": not a uint32";
      // A power of two shares no bit with its predecessor: 32 & 31 is 0, while 48 & 47 is 32. Zero
      // would pass that test and is refused by itself.
      if (a == 0 || (a & (a - 1)) != 0 || a > lim.max_alignment)
        return "key " + key + ": invalid alignment " + std::to_string(a);
      alignment = a;
    } else if (!r.skip(fixed_size(type))) {
      return "key " + key + ": truncated";
    }
  }

  struct Entry {
    std::string name;
    uint64_t offset, nbytes;
  };
  std::vector<Entry> entries;
  entries.reserve(static_cast<size_t>(n_tensors));
  std::unordered_set<std::string> names;
  for (int64_t i = 0; i < n_tensors; ++i) {
    Entry e;
    if (!r.string(GGML_MAX_NAME - 1, &e.name))
      return "tensor " + std::to_string(i) + ": bad, too long or truncated name";
    // With an embedded zero byte, C string lookups would see a shorter name than the duplicate
    // check does.
    if (e.name.find('\0') != std::string::npos) return "tensor " + std::to_string(i) + ": bad name";
    if (!names.insert(e.name).second) return "tensor " + e.name + ": duplicate";
    uint32_t n_dims = 0;
    if (!r.value(&n_dims)) return "tensor " + e.name + ": truncated";
    if (n_dims < 1 || n_dims > GGML_MAX_DIMS) return "tensor " + e.name + ": " + std::to_string(n_dims) + " dimensions";
    int64_t ne[GGML_MAX_DIMS] = {1, 1, 1, 1};
    uint64_t count = 1;
    for (uint32_t j = 0; j < n_dims; ++j) {
      if (!r.value(&ne[j])) return "tensor " + e.name + ": truncated";
      // No dimension or element count beyond what a file can hold.
      if (ne[j] < 0 || static_cast<uint64_t>(ne[j]) > size) return "tensor " + e.name + ": dimension out of range";
      // Saturates at size + 1 instead of overflowing. In a 1000-byte file, 50 x 30 first gives 50;
      // then 50 > 1000 / 30 = 33 sets 1001, which the test after the loop rejects. A later zero
      // dimension still brings the count to 0.
      if (ne[j] != 0 && count > size / static_cast<uint64_t>(ne[j])) count = size + 1;
      else count *= static_cast<uint64_t>(ne[j]);
    }
    if (count > size) return "tensor " + e.name + ": shape " + shape_text(ne, n_dims) + " larger than the file";
    int32_t type = -1;
    if (!r.value(&type)) return "tensor " + e.name + ": truncated";
    if (type < 0 || type >= GGML_TYPE_COUNT || ggml_blck_size(static_cast<ggml_type>(type)) <= 0 ||
        ggml_type_size(static_cast<ggml_type>(type)) == 0)
      return "tensor " + e.name + ": invalid type " + std::to_string(type);
    const auto t = static_cast<ggml_type>(type);
    const uint64_t blck = static_cast<uint64_t>(ggml_blck_size(t));
    // Quantized types store ne[0] in fixed blocks; with 32 elements per block, a row of 80 is
    // refused and one of 96 fits.
    if (static_cast<uint64_t>(ne[0]) % blck != 0)
      return "tensor " + e.name + ": rows of " + std::to_string(ne[0]) + " are not whole " + ggml_type_name(t) + " blocks";
    // count <= size, so count / blck * type_size cannot overflow.
    e.nbytes = count / blck * ggml_type_size(t);
    if (!r.value(&e.offset)) return "tensor " + e.name + ": truncated";
    entries.push_back(std::move(e));
  }

  // Data follow the directory at the alignment; offsets run in order, each
  // tensor padded to the alignment, and every tensor's bytes lie inside the file.
  const uint64_t end = r.pos();
  // A directory ending at byte 100 with alignment 32 puts the data at 128.
  const uint64_t data = (end + alignment - 1) / alignment * alignment;
  // A file without tensors may end before the rounded-up position; the loop below then has no
  // entries, so size - data is not evaluated.
  if (n_tensors > 0 && data > size) return "data section beyond the end of the file";
  uint64_t expected = 0;
  for (const Entry& e : entries) {
    if (e.offset != expected) return "tensor " + e.name + ": data offset " + std::to_string(e.offset) + ", expected " + std::to_string(expected);
    // nbytes is tested first so that size - data - e.nbytes cannot wrap below zero.
    if (e.nbytes > size - data || e.offset > size - data - e.nbytes)
      return "tensor " + e.name + ": data beyond the end of the file";
    // A tensor of 100 bytes at offset 0 with alignment 32 makes the next offset 128, so gaps and
    // overlaps are both refused.
    expected = e.offset + (e.nbytes + alignment - 1) / alignment * alignment;
  }
  return "";
}

// Drops dimensions of 1, so {1, 80, 1, 3} and {80, 3} compare equal; a 0 is kept.
std::vector<int64_t> squeezed(const int64_t* ne, size_t n) {
  std::vector<int64_t> out;
  for (size_t i = 0; i < n; ++i)
    if (ne[i] != 1) out.push_back(ne[i]);
  return out;
}

}  // namespace

std::string check_gguf_header(std::FILE* f, uint64_t size, const GgufLimits& limits) {
  if (f == nullptr) return "no file";
  if (fseeko(f, 0, SEEK_SET) != 0) return "seek failed";
  HeaderReader r(f, size);
  std::string err = check_header(r, size, limits);
  // Rewinds for the parser that reads next. A failed rewind is reported only if the header had no
  // error of its own.
  if (fseeko(f, 0, SEEK_SET) != 0 && err.empty()) err = "seek failed";
  return err;
}

std::string TypeSet::text() const {
  std::string s;
  for (int t = 0; t < GGML_TYPE_COUNT && t < 64; ++t)
    if (bits_ & (uint64_t{1} << t)) s += (s.empty() ? "" : ", ") + std::string(ggml_type_name(static_cast<ggml_type>(t)));
  return s;
}

GgufImage::~GgufImage() {
  release_metadata();
  if (file_) std::fclose(file_);
}

// The stream reads straight from data, so the caller's buffer must stay alive and unchanged while
// this image is in use.
bool GgufImage::open(const void* data, size_t size) {
  if (data == nullptr || size == 0) return false;
  // fmemopen in read mode never writes through the pointer.
  file_ = fmemopen(const_cast<void*>(data), size, "rb");
  size_ = size;
  return file_ != nullptr;
}

bool GgufImage::open_file(const std::string& path) {
  file_ = std::fopen(path.c_str(), "rb");
  if (file_ == nullptr) return false;
  struct stat st {};
  // Only a regular file has a dependable st_size, on which the bounds checks rest, and can be
  // sought in.
  if (fstat(fileno(file_), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fclose(file_);
    file_ = nullptr;
    return false;
  }
  size_ = static_cast<uint64_t>(st.st_size);
  return true;
}

bool GgufImage::parse(const GgufLimits& limits) {
  if (file_ == nullptr) {
    error_ = "no file";
    return false;
  }
  error_ = check_gguf_header(file_, size_, limits);
  if (!error_.empty()) return false;
  gguf_init_params params{};
  params.no_alloc = true;
  params.ctx = &meta_;
  gguf_ = gguf_init_from_file_ptr(file_, params);
  if (gguf_ == nullptr) error_ = "malformed GGUF header";
  return gguf_ != nullptr;
}

// Leaves file_ open, so read_data still works with a TensorInfo obtained earlier, but tensor
// pointers from expect_tensor die with meta_. Clearing both pointers makes a second call, such as
// the destructor's, do nothing.
void GgufImage::release_metadata() {
  if (gguf_) gguf_free(gguf_);
  if (meta_) vx_common::free_context(meta_);
  gguf_ = nullptr;
  meta_ = nullptr;
}

bool GgufImage::has_key(const char* key) const { return gguf_ && gguf_find_key(gguf_, key) >= 0; }
bool GgufImage::has_tensor(const char* name) const { return gguf_ && gguf_find_tensor(gguf_, name) >= 0; }

KeyStatus GgufImage::get_u32(const char* key, uint32_t* out) const {
  const int64_t id = gguf_ ? gguf_find_key(gguf_, key) : -1;
  if (id < 0) return KeyStatus::Missing;
  if (gguf_get_kv_type(gguf_, id) != GGUF_TYPE_UINT32) return KeyStatus::WrongType;
  *out = gguf_get_val_u32(gguf_, id);
  return KeyStatus::Ok;
}

// Both bounds are inclusive. v takes the value first, so *out changes only when the result is Ok.
KeyStatus GgufImage::get_u32(const char* key, uint32_t lo, uint32_t hi, uint32_t* out) const {
  uint32_t v = 0;
  const KeyStatus st = get_u32(key, &v);
  if (st != KeyStatus::Ok) return st;
  if (v < lo || v > hi) return KeyStatus::OutOfRange;
  *out = v;
  return KeyStatus::Ok;
}

KeyStatus GgufImage::get_f32(const char* key, float lo, float hi, float* out) const {
  const int64_t id = gguf_ ? gguf_find_key(gguf_, key) : -1;
  if (id < 0) return KeyStatus::Missing;
  if (gguf_get_kv_type(gguf_, id) != GGUF_TYPE_FLOAT32) return KeyStatus::WrongType;
  const float v = gguf_get_val_f32(gguf_, id);
  // NaN compares false with both bounds, so it needs the isfinite test to be refused.
  if (!std::isfinite(v) || v < lo || v > hi) return KeyStatus::OutOfRange;
  *out = v;
  return KeyStatus::Ok;
}

KeyStatus GgufImage::get_str(const char* key, std::string* out) const {
  const int64_t id = gguf_ ? gguf_find_key(gguf_, key) : -1;
  if (id < 0) return KeyStatus::Missing;
  if (gguf_get_kv_type(gguf_, id) != GGUF_TYPE_STRING) return KeyStatus::WrongType;
  *out = gguf_get_val_str(gguf_, id);
  return KeyStatus::Ok;
}

KeyStatus GgufImage::get_str_array(const char* key, size_t max_n, std::vector<std::string>* out) const {
  const int64_t id = gguf_ ? gguf_find_key(gguf_, key) : -1;
  if (id < 0) return KeyStatus::Missing;
  if (gguf_get_kv_type(gguf_, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(gguf_, id) != GGUF_TYPE_STRING)
    return KeyStatus::WrongType;
  const size_t n = gguf_get_arr_n(gguf_, id);
  // Checked before clear, so out keeps its old contents when the array is too long.
  if (n > max_n) return KeyStatus::OutOfRange;
  out->clear();
  for (size_t i = 0; i < n; ++i) out->emplace_back(gguf_get_arr_str(gguf_, id, i));
  return KeyStatus::Ok;
}

const char* tensor_status_prefix(TensorStatus st) {
  switch (st) {
    // Ok has no text: callers must test for null before building a message from the result.
    case TensorStatus::Ok: return nullptr;
    case TensorStatus::NotFound: return "tensor not found: ";
    case TensorStatus::MetaNotFound: return "tensor meta not found: ";
    case TensorStatus::WrongType: return "tensor type mismatch: ";
    case TensorStatus::WrongShape: return "shape mismatch: ";
    case TensorStatus::WrongSize: return "size mismatch: ";
    case TensorStatus::SeekFailed: return "seek failed: ";
    case TensorStatus::ReadFailed: return "read failed: ";
  }
  return "tensor error: ";
}

// Checks run in the order presence, type, shape, extent, and the first mismatch ends them. info is
// filled before the type test, so a caller can still read the tensor's real size after WrongType
// or WrongShape; c.tensor is set only when all checks pass.
TensorCheck GgufImage::expect_tensor(const char* name, TypeSet types, const std::vector<int64_t>& shape,
                                     ShapeMatch match) const {
  TensorCheck c;
  const int64_t id = gguf_ ? gguf_find_tensor(gguf_, name) : -1;
  if (id < 0) {
    c.status = TensorStatus::NotFound;
    c.error = std::string("tensor not found: ") + name;
    return c;
  }
  ggml_tensor* t = meta_ ? ggml_get_tensor(meta_, name) : nullptr;
  if (t == nullptr) {
    c.status = TensorStatus::MetaNotFound;
    c.error = std::string("tensor meta not found: ") + name;
    return c;
  }
  TensorInfo& info = c.info;
  info.type = gguf_get_tensor_type(gguf_, id);
  const int64_t* ne = gguf_get_tensor_ne(gguf_, id);
  info.n_dims = 1;
  for (int i = 0; i < GGML_MAX_DIMS; ++i) {
    info.ne[i] = ne[i];
    // Ends up as the position of the last dimension that is not 1: {80, 1, 3, 1} gives 3, and all
    // ones give 1.
    if (ne[i] != 1) info.n_dims = i + 1;
  }
  info.nbytes = gguf_get_tensor_size(gguf_, id);
  // Both parts are needed: tensor offsets count from the start of the data section, while reads
  // seek from the start of the file.
  info.offset = gguf_get_data_offset(gguf_) + gguf_get_tensor_offset(gguf_, id);
  if (!types.has(info.type)) {
    c.status = TensorStatus::WrongType;
    c.error = std::string("tensor ") + name + " has type " + ggml_type_name(info.type) + ", expected " + types.text();
    return c;
  }
  bool same = true;
  if (match == ShapeMatch::Exact) {
    if (shape.size() > GGML_MAX_DIMS) same = false;
    for (size_t i = 0; same && i < GGML_MAX_DIMS; ++i) {
      // Dimensions the caller left out count as 1, so {80, 3} matches {80, 3, 1, 1}. kAnyDim
      // accepts any size but 0 and is a wildcard only in this mode.
      const int64_t want = i < shape.size() ? shape[i] : 1;
      same = want == kAnyDim ? info.ne[i] >= 1 : info.ne[i] == want;
    }
  } else if (match == ShapeMatch::Squeezed) {
    same = squeezed(info.ne, GGML_MAX_DIMS) == squeezed(shape.data(), shape.size());
  } else {
    int64_t want = 1;
    for (int64_t d : shape) want *= d;
    same = ggml_nelements(t) == want;
  }
  if (!same) {
    c.status = TensorStatus::WrongShape;
    c.error = std::string("tensor ") + name + " has shape " + shape_text(info.ne, static_cast<size_t>(info.n_dims)) +
              ", expected " + shape_text(shape.data(), shape.size());
    return c;
  }
  if (info.offset > size_ || info.nbytes > size_ - info.offset) {
    c.status = TensorStatus::ReadFailed;
    c.error = std::string("tensor ") + name + ": data beyond the end of the file";
    return c;
  }
  c.tensor = t;
  return c;
}

// Copies exactly info.nbytes into dst, which must be that size. The seek and the read share
// file_'s position, so concurrent reads of one image need a lock outside, although the method is
// const.
TensorStatus GgufImage::read_data(const TensorInfo& info, void* dst, size_t dst_bytes) const {
  if (dst_bytes != info.nbytes) return TensorStatus::WrongSize;
  if (info.offset > size_ || info.nbytes > size_ - info.offset) return TensorStatus::ReadFailed;
  if (info.nbytes == 0) return TensorStatus::Ok;
  if (fseeko(file_, static_cast<off_t>(info.offset), SEEK_SET) != 0) return TensorStatus::SeekFailed;
  if (std::fread(dst, 1, info.nbytes, file_) != info.nbytes) return TensorStatus::ReadFailed;
  return TensorStatus::Ok;
}

TensorStatus GgufImage::read_tensor(const char* name, ggml_type type, std::initializer_list<int64_t> ne, void* dst,
                                    size_t dst_bytes, bool flat_ok) const {
  TensorCheck c = expect_tensor(name, {type}, std::vector<int64_t>(ne), flat_ok ? ShapeMatch::Flat : ShapeMatch::Squeezed);
  // A shape mismatch that also changes the byte size is reported as WrongSize. For F32 {4, 6} and
  // 96 bytes, a stored {5, 6} of 120 bytes gives WrongSize and a stored {3, 8} of 96 gives
  // WrongShape, or passes with flat_ok.
  if (c.status == TensorStatus::WrongShape && c.info.nbytes != dst_bytes) return TensorStatus::WrongSize;
  if (!c.ok()) return c.status;
  if (c.info.nbytes != dst_bytes) return TensorStatus::WrongSize;
  return read_data(c.info, dst, dst_bytes);
}

const char* key_status_text(KeyStatus s) {
  switch (s) {
    case KeyStatus::Ok: return "ok";
    case KeyStatus::Missing: return "missing";
    case KeyStatus::WrongType: return "wrong type";
    case KeyStatus::OutOfRange: return "out of range";
  }
  return "?";
}

std::string key_error(KeyStatus s, const char* key) {
  return std::string("key ") + key + " is " + key_status_text(s);
}

}  // namespace vx_common
