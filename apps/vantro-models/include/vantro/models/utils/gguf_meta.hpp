// A small reader of GGUF metadata: finds one key in a model file and reads
// its value, without loading tensors and without ggml.
//
// The file is read through an 8 KiB buffer and values that are passed over
// are skipped by seeking. Every string and array length is checked against
// the file size before anything is allocated or skipped, so a damaged length
// fails with a read error instead of a huge allocation.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavlo/base/error.hpp"

namespace vantro::models {

// GGUF value type numbers.
enum GgufType : uint32_t {
  kGgufUint8 = 0,
  kGgufInt8 = 1,
  kGgufUint16 = 2,
  kGgufInt16 = 3,
  kGgufUint32 = 4,
  kGgufInt32 = 5,
  kGgufFloat32 = 6,
  kGgufBool = 7,
  kGgufString = 8,
  kGgufArray = 9,
  kGgufUint64 = 10,
  kGgufInt64 = 11,
  kGgufFloat64 = 12,
};

// An open GGUF file positioned somewhere in its metadata. Closes the file
// when destroyed.
class GgufMetaReader {
 public:
  static kavlo::Result<std::unique_ptr<GgufMetaReader>> open(const std::filesystem::path& path);
  ~GgufMetaReader();
  GgufMetaReader(const GgufMetaReader&) = delete;
  GgufMetaReader& operator=(const GgufMetaReader&) = delete;

  kavlo::Result<uint8_t> read_u8();
  kavlo::Result<uint32_t> read_u32();
  kavlo::Result<uint64_t> read_u64();
  // Reads exactly n bytes (n is checked against what is left of the file).
  kavlo::Result<std::vector<uint8_t>> read_bytes(uint64_t n);
  // Moves forward by n bytes without reading them.
  kavlo::Status skip(uint64_t n);
  // Passes over one value of `type` (arrays and strings by their lengths).
  kavlo::Status skip_value(uint32_t type);

  uint64_t remaining() const;

 private:
  GgufMetaReader(std::FILE* f, uint64_t size);
  kavlo::Status read_exact(void* out, size_t n);

  std::FILE* file_;
  uint64_t size_;
  uint64_t pos_ = 0;
  std::unique_ptr<char[]> buffer_;
};

// The byte size of one element of a fixed-size type, 0 for strings and
// arrays, nullopt for an unknown type number.
std::optional<uint64_t> gguf_fixed_size(uint32_t type);

struct GgufKeyHit {
  std::unique_ptr<GgufMetaReader> reader;  // positioned at the value
  uint32_t value_type;
};

// Opens `path`, checks the header and walks the pairs in file order up to the
// first key equal to `key` (keys are compared after lenient UTF-8 decoding).
// nullopt when no pair matches. Errors: "open GGUF: {path}" (cause: the
// system's error), "not a GGUF file (bad magic)", "unsupported GGUF version
// {n}", "unknown GGUF value type {n}", and read errors.
kavlo::Result<std::optional<GgufKeyHit>> find_gguf_key(const std::filesystem::path& path, std::string_view key);

// Reads one GGUF string (64-bit length, bytes), invalid UTF-8 replaced.
kavlo::Result<std::string> read_gguf_string(GgufMetaReader& reader);

}  // namespace vantro::models
