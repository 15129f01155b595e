/*
 * Opens input files for reading and accepts only regular ones, either as a bare descriptor or as a
 * C stream built on it. Errors are errno values or kNotRegularFile, and one function turns both
 * into text. The caller owns what it gets and must close it.
 */
#include "vantro/voice_engine/codec/input_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vantro::voice_engine::codec {

std::expected<int, int> open_regular_input(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it is
  // cleared again once the file is known to be regular.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(errno);
  struct stat st {};
  // The type is checked on the open descriptor, so replacing the path in the meantime cannot
  // change the answer.
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(kNotRegularFile);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  return fd;
}

std::expected<std::FILE*, int> open_regular_input_file(const std::filesystem::path& path) {
  auto fd = open_regular_input(path);
  if (!fd) return std::unexpected(fd.error());
  // On success the stream owns the descriptor and fclose closes it; on failure it is still ours to
  // close.
  std::FILE* f = ::fdopen(*fd, "rb");
  if (!f) {
    const int err = errno;
    ::close(*fd);
    return std::unexpected(err);
  }
  return f;
}

std::string input_open_error_text(int err) {
  return err == kNotRegularFile ? std::string("not a regular file") : std::string(std::strerror(err));
}

}  // namespace vantro::voice_engine::codec
