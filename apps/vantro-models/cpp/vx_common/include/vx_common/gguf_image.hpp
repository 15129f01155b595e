// Reading model files from GGUF images in memory, shared by the small model
// families (Silero VAD, NKF, GTCRN).
//
// The image is opened as a read-only memory stream and its header and tensor
// directory parsed without data; keys and tensors are then read with their
// GGUF type, shape and byte size checked against what the model expects, so
// a malformed file is refused with a status instead of tripping ggml's
// assertions or reading past a buffer. Each family turns the statuses into
// its own error texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>

#include <ggml.h>
#include <gguf.h>

namespace vx_common {

enum class KeyStatus { Ok, Missing, WrongType };

enum class TensorStatus {
  Ok,
  NotFound,      // no entry in the tensor directory
  MetaNotFound,  // no description in the parsed metadata
  WrongType,     // stored type differs from the expected one
  WrongSize,     // stored byte size differs from the destination's
  WrongShape,    // same size, but the shape differs (unit dimensions aside)
  SeekFailed,
  ReadFailed,    // short read: the file ends inside the tensor
};

class GgufImage {
 public:
  GgufImage() = default;
  ~GgufImage();
  GgufImage(const GgufImage&) = delete;
  GgufImage& operator=(const GgufImage&) = delete;

  // Opens the bytes as a read-only stream; false when fmemopen fails.
  bool open(const void* data, size_t size);
  // Parses header and tensor directory (no data); false on a malformed file.
  bool parse();
  // Releases the parsed metadata (the stream stays open).
  void release_metadata();

  KeyStatus get_u32(const char* key, uint32_t* out) const;

  // Reads the stored tensor `name` into dst (dst_bytes long). The stored
  // tensor must have type `type`, dst_bytes bytes, and the shape `ne` once
  // unit dimensions are dropped on both sides; with `flat_ok`, any shape of
  // the same element count is accepted (a vector stored as a matrix).
  TensorStatus read_tensor(const char* name, ggml_type type, std::initializer_list<int64_t> ne, void* dst,
                           size_t dst_bytes, bool flat_ok = false) const;

  gguf_context* gguf() const { return gguf_; }

 private:
  FILE* file_ = nullptr;
  gguf_context* gguf_ = nullptr;
  ggml_context* meta_ = nullptr;
};

// Text of a key status (without the key), for log records.
const char* key_status_text(KeyStatus s);

}  // namespace vx_common
