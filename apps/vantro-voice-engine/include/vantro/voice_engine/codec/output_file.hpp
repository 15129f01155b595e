// The destination of an audio writer: a buffered file, or a sink that
// discards every write. Seekable, so encoders can rewrite their headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "kavlo/base/error.hpp"

namespace vantro::voice_engine::codec {

class OutputFile {
 public:
  virtual ~OutputFile() = default;  // flushes, ignoring errors, and closes
  virtual kavlo::Status write(const void* data, size_t n) = 0;
  virtual kavlo::Status flush() = 0;
  virtual kavlo::Status seek(uint64_t offset) = 0;
  virtual kavlo::Result<uint64_t> tell() = 0;
  // Drops whatever is buffered and cuts the file to `offset` bytes; the
  // position moves there.
  virtual kavlo::Status truncate(uint64_t offset) = 0;
};

inline constexpr size_t kOutputBufferBytes = 8192;

// With a path: creates or truncates it (0666 before the umask) behind an
// 8192-byte write buffer; a symbolic link at the path is an error, never
// followed. Without: a sink that accepts and discards writes.
kavlo::Result<std::unique_ptr<OutputFile>> create_output_file(const std::optional<std::filesystem::path>& path);
// The same buffered output over a descriptor opened for writing at its
// start (e.g. an exclusively created temp file); it takes the descriptor.
std::unique_ptr<OutputFile> output_file_from_fd(int fd);

}  // namespace vantro::voice_engine::codec
