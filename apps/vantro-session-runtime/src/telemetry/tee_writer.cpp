/*
 * Writes log text to standard error and, when one is set, to an append-only file that several
 * owners can share. Both stderr paths take one process-wide lock, while each file has its own. The
 * tee releases the stderr lock before it appends, so a slow disk does not hold up other stderr
 * output.
 */
#include "vantro/session_runtime/telemetry/tee_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vantro::session_runtime::telemetry {

std::mutex& stderr_lock() {
  static std::mutex mu;
  return mu;
}

void write_stderr_line(std::string_view text) {
  std::lock_guard lk(stderr_lock());
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A failure here has no better place to be reported, so the rest of the text is dropped.
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::shared_ptr<SharedLogFile> SharedLogFile::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  // The object owns the descriptor from here and closes it when the last holder lets go.
  return std::shared_ptr<SharedLogFile>(new SharedLogFile(fd));
}

SharedLogFile::~SharedLogFile() { ::close(fd_); }

kavlo::Status SharedLogFile::append(std::string_view bytes) {
  // Held across the whole loop, so a short write is completed before another thread's bytes can
  // follow through this object.
  std::lock_guard lk(mu_);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kavlo::failf("writing the log file: {}", std::strerror(errno));
    // Without this exit a write that keeps returning zero would loop forever.
    if (n == 0) return kavlo::fail("writing the log file: no progress");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

kavlo::Result<size_t> LogTeeWriter::write_bytes(std::string_view bytes) {
  kavlo::Result<size_t> err_result = bytes.size();
  {
    std::lock_guard lk(stderr_lock());
    for (;;) {
      const ssize_t n = ::write(stderr_fd_, bytes.data(), bytes.size());
      if (n >= 0) {
        err_result = static_cast<size_t>(n);
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EBADF) {
        err_result = bytes.size();  // standard error is closed: nothing to report
      } else {
        err_result = kavlo::failf("writing standard error: {}", std::strerror(errno));
      }
      break;
    }
  }
  bool file_ok = false;
  if (file_) file_ok = file_->append(bytes).has_value();
  if (err_result) return err_result;
  // Reached only after a stderr error; if the file took the bytes, the call still counts as a full
  // write.
  if (file_ok || !file_) return bytes.size();
  return err_result;
}

}  // namespace vantro::session_runtime::telemetry
