/*
 * Looks up one key in the metadata of a GGUF file without loading the values it passes over.
 * find_gguf_key opens a reader, checks the header, then reads name and type of each entry and
 * either hands the reader over at the value or lets skip_value move past it. The reader keeps its
 * own position and the file size, so that lengths found in the file are checked before memory is
 * allocated or a seek is made.
 */
#include "vantro/models/utils/gguf_meta.hpp"

#include <cerrno>
#include <cstring>

#include "vantro/models/utils/text.hpp"

namespace vantro::models {
namespace {

constexpr size_t kBufferSize = 8 * 1024;

kavlo::Error eof_error() { return kavlo::Error("failed to fill whole buffer: unexpected end of file"); }

kavlo::Error os_error(int err) { return kavlo::Error(std::strerror(err)); }

}  // namespace

GgufMetaReader::GgufMetaReader(std::FILE* f, uint64_t size)
    : file_(f), size_(size), buffer_(new char[kBufferSize]) {
  std::setvbuf(file_, buffer_.get(), _IOFBF, kBufferSize);
}

GgufMetaReader::~GgufMetaReader() {
  // Closed in the body, before the members are destroyed, because the stream still uses buffer_.
  if (file_) std::fclose(file_);
}

kavlo::Result<std::unique_ptr<GgufMetaReader>> GgufMetaReader::open(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    // Saved first, since building the message could change errno.
    const int err = errno;
    return kavlo::fail(kavlo::Error::fmt("open GGUF: {}", path.string()).caused_by(os_error(err)));
  }
  // Stays 0 when the size cannot be found; remaining() is then 0, and read_bytes and skip refuse
  // every length above 0.
  uint64_t size = 0;
  if (std::fseek(f, 0, SEEK_END) == 0) {
    const long end = std::ftell(f);
    if (end >= 0) size = static_cast<uint64_t>(end);
    std::fseek(f, 0, SEEK_SET);
  }
  return std::unique_ptr<GgufMetaReader>(new GgufMetaReader(f, size));
}

// The comparison comes first because the unsigned subtraction would wrap if pos_ were past size_.
uint64_t GgufMetaReader::remaining() const { return pos_ >= size_ ? 0 : size_ - pos_; }

kavlo::Status GgufMetaReader::read_exact(void* out, size_t n) {
  if (n == 0) return {};
  const size_t got = std::fread(out, 1, n, file_);
  // Counts what was really read, even when that is too little, so pos_ stays in step with the
  // stream.
  pos_ += got;
  if (got != n) {
    if (std::ferror(file_)) return kavlo::fail(os_error(errno ? errno : EIO));
    return kavlo::fail(eof_error());
  }
  return {};
}

kavlo::Result<uint8_t> GgufMetaReader::read_u8() {
  uint8_t v = 0;
  if (auto s = read_exact(&v, 1); !s) return kavlo::fail(s.error());
  return v;
}

kavlo::Result<uint32_t> GgufMetaReader::read_u32() {
  uint8_t b[4];
  if (auto s = read_exact(b, 4); !s) return kavlo::fail(s.error());
  // Puts the little-endian value together whatever the byte order of the host: 01 02 00 00 gives
  // 513. The casts keep the shift by 24 out of signed int.
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

kavlo::Result<uint64_t> GgufMetaReader::read_u64() {
  uint8_t b[8];
  if (auto s = read_exact(b, 8); !s) return kavlo::fail(s.error());
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | b[i];
  return v;
}

kavlo::Result<std::vector<uint8_t>> GgufMetaReader::read_bytes(uint64_t n) {
  // Checked before the vector is made, so a damaged length such as 2^60 ends in an error and not
  // in a huge allocation.
  if (n > remaining()) return kavlo::fail(eof_error());
  std::vector<uint8_t> out(static_cast<size_t>(n));
  if (auto s = read_exact(out.data(), out.size()); !s) return kavlo::fail(s.error());
  return out;
}

kavlo::Status GgufMetaReader::skip(uint64_t n) {
  if (n == 0) return {};
  // A seek past the end of a file succeeds, so this check is what reports a cut-off file.
  if (n > remaining()) return kavlo::fail(eof_error());
  if (::fseeko(file_, static_cast<off_t>(pos_ + n), SEEK_SET) != 0) return kavlo::fail(os_error(errno));
  pos_ += n;
  return {};
}

// Returns 0 for strings and arrays, whose length stands in the file, and nullopt for an unknown
// type. Callers must tell the two apart.
std::optional<uint64_t> gguf_fixed_size(uint32_t type) {
  switch (type) {
    case kGgufUint8:
    case kGgufInt8:
    case kGgufBool:
      return 1;
    case kGgufUint16:
    case kGgufInt16:
      return 2;
    case kGgufUint32:
    case kGgufInt32:
    case kGgufFloat32:
      return 4;
    case kGgufUint64:
    case kGgufInt64:
    case kGgufFloat64:
      return 8;
    case kGgufString:
    case kGgufArray:
      return 0;
    default:
      return std::nullopt;
  }
}

// Expects the reader right after the type field and leaves it at the start of the next entry.
kavlo::Status GgufMetaReader::skip_value(uint32_t type) {
  auto fixed = gguf_fixed_size(type);
  if (!fixed) return kavlo::failf("unknown GGUF value type {}", type);
  if (*fixed > 0) return skip(*fixed);
  if (type == kGgufString) {
    auto len = read_u64();
    if (!len) return kavlo::fail(len.error());
    return skip(*len);
  }
  // Only arrays get this far. They store the element type, then the count, then the elements.
  auto elem_type = read_u32();
  if (!elem_type) return kavlo::fail(elem_type.error());
  auto count = read_u64();
  if (!count) return kavlo::fail(count.error());
  if (*count == 0) return {};
  auto elem = gguf_fixed_size(*elem_type);
  if (!elem) return kavlo::failf("unknown GGUF value type {}", *elem_type);
  if (*elem > 0) {
    // One run of count × size bytes; the product is bounded by the file.
    if (*count > remaining() / *elem) return kavlo::fail(eof_error());
    return skip(*count * *elem);
  }
  for (uint64_t i = 0; i < *count; ++i) {
    // Every string or nested array takes at least 8 bytes of the file.
    if (remaining() < 8) return kavlo::fail(eof_error());
    if (auto s = skip_value(*elem_type); !s) return s;
  }
  return {};
}

// Reads an 8-byte length and then that many bytes, so a string of 3 bytes takes up 11 in the file.
kavlo::Result<std::string> read_gguf_string(GgufMetaReader& reader) {
  auto len = reader.read_u64();
  if (!len) return kavlo::fail(len.error());
  auto bytes = reader.read_bytes(*len);
  if (!bytes) return kavlo::fail(bytes.error());
  return kavlo::lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

// A key that is not there gives an empty optional, not an error. A hit owns the open reader,
// placed at the first byte of the value, and carries the type needed to read it.
kavlo::Result<std::optional<GgufKeyHit>> find_gguf_key(const std::filesystem::path& path, std::string_view key) {
  auto opened = GgufMetaReader::open(path);
  if (!opened) return kavlo::fail(opened.error());
  std::unique_ptr<GgufMetaReader> r = std::move(*opened);

  auto magic = r->read_bytes(4);
  if (!magic) return kavlo::fail(magic.error());
  if (std::memcmp(magic->data(), "GGUF", 4) != 0) return kavlo::fail("not a GGUF file (bad magic)");
  auto version = r->read_u32();
  if (!version) return kavlo::fail(version.error());
  if (*version < 2) return kavlo::failf("unsupported GGUF version {}", *version);
  // The tensor count is not used, but has to be read to reach the entry count behind it.
  auto n_tensors = r->read_u64();
  if (!n_tensors) return kavlo::fail(n_tensors.error());
  auto n_kv = r->read_u64();
  if (!n_kv) return kavlo::fail(n_kv.error());

  for (uint64_t i = 0; i < *n_kv; ++i) {
    auto name = read_gguf_string(*r);
    if (!name) return kavlo::fail(name.error());
    auto type = r->read_u32();
    if (!type) return kavlo::fail(type.error());
    // The first entry with this name ends the search, and moving r keeps the file open for the
    // caller.
    if (*name == key) return std::optional<GgufKeyHit>(GgufKeyHit{std::move(r), *type});
    if (auto s = r->skip_value(*type); !s) return kavlo::fail(s.error());
  }
  return std::optional<GgufKeyHit>();
}

}  // namespace vantro::models
