/*
 * Implements OutputFile twice: as a write buffer over a file descriptor, and as a sink that drops
 * the data but keeps track of the position. The position is a logical one that includes bytes
 * still in the buffer, so tell needs no system call. A missing path selects the sink, which lets
 * callers run the same code with or without a file.
 */
#include "vantro/voice_engine/codec/output_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace vantro::voice_engine::codec {

namespace {

kavlo::Error io_error(const char* what) {
  // Reads errno, so it must be called directly after the failed system call.
  return kavlo::Error(fmt::format("{}: {}", what, std::strerror(errno)), "io");
}

class BufferedFile final : public OutputFile {
 public:
  // Takes over the descriptor and closes it on destruction. Positions count from 0, whatever
  // offset the descriptor has.
  explicit BufferedFile(int fd) : fd_(fd) { buf_.reserve(kOutputBufferBytes); }
  ~BufferedFile() override {
    (void)flush();
    ::close(fd_);
  }
  kavlo::Status write(const void* data, size_t n) override {
    const auto* p = static_cast<const uint8_t*>(data);
    if (buf_.size() + n > kOutputBufferBytes) {
      // The older bytes go out first to keep the order. A piece as large as the whole buffer then
      // skips it and is written directly.
      if (auto s = flush(); !s) return s;
      if (n >= kOutputBufferBytes) return write_all(p, n);
    }
    buf_.insert(buf_.end(), p, p + n);
    pos_ += n;
    return {};
  }
  kavlo::Status flush() override {
    if (buf_.empty()) return {};
    auto s = write_all_raw(buf_.data(), buf_.size());
    // Cleared even after a failure, so the unwritten bytes cannot turn up in a later flush, behind
    // a cut made in between.
    buf_.clear();
    return s;
  }
  kavlo::Status seek(uint64_t offset) override {
    // Buffered bytes belong to the old offset and would otherwise land at the new one.
    if (auto s = flush(); !s) return s;
    if (::lseek(fd_, off_t(offset), SEEK_SET) < 0) return kavlo::fail(io_error("seek failed"));
    pos_ = offset;
    return {};
  }
  kavlo::Result<uint64_t> tell() override { return pos_; }
  kavlo::Status truncate(uint64_t offset) override {
    // Bytes still buffered are discarded, not written.
    buf_.clear();
    pos_ = offset;
    if (::ftruncate(fd_, off_t(offset)) != 0) return kavlo::fail(io_error("truncate failed"));
    // ftruncate does not move the file offset; without this seek the next write would leave a gap
    // of zeros.
    if (::lseek(fd_, off_t(offset), SEEK_SET) < 0) return kavlo::fail(io_error("seek failed"));
    return {};
  }

 private:
  kavlo::Status write_all(const uint8_t* p, size_t n) {
    auto s = write_all_raw(p, n);
    if (s) pos_ += n;
    return s;
  }
  kavlo::Status write_all_raw(const uint8_t* p, size_t n) {
    while (n > 0) {
      // write may take fewer bytes than asked, so the loop goes on with the rest, and it repeats a
      // call that a signal interrupted.
      ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return kavlo::fail(io_error("write failed"));
      }
      p += w;
      n -= size_t(w);
    }
    return {};
  }
  int fd_;
  std::vector<uint8_t> buf_;
  uint64_t pos_ = 0;
};

class NullSink final : public OutputFile {
 public:
  kavlo::Status write(const void*, size_t n) override {
    // The position has to advance as in a real file, because the FLAC encoder asks for it and
    // seeks back.
    pos_ += n;
    return {};
  }
  kavlo::Status flush() override { return {}; }
  kavlo::Status seek(uint64_t offset) override {
    pos_ = offset;
    return {};
  }
  kavlo::Result<uint64_t> tell() override { return pos_; }
  kavlo::Status truncate(uint64_t offset) override {
    pos_ = offset;
    return {};
  }

 private:
  uint64_t pos_ = 0;
};

}  // namespace

kavlo::Result<std::unique_ptr<OutputFile>> create_output_file(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::unique_ptr<OutputFile>(new NullSink());
  // A symbolic link at the path is refused (ELOOP) rather than followed:
  // truncating would otherwise destroy whatever file it points to.
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return kavlo::fail(kavlo::Error(fmt::format("{}: {}", path->string(), std::strerror(errno)), "io"));
  return std::unique_ptr<OutputFile>(new BufferedFile(fd));
}

// The returned object owns the descriptor and closes it.
std::unique_ptr<OutputFile> output_file_from_fd(int fd) { return std::unique_ptr<OutputFile>(new BufferedFile(fd)); }

}  // namespace vantro::voice_engine::codec
