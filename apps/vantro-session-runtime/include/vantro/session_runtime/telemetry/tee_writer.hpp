// Console output: every formatted line to standard error and, when a log
// file is configured, the same bytes to that file.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kavlo/base/error.hpp"
#include "kavlo/base/log.hpp"

namespace vantro::session_runtime::telemetry {

// The process-wide lock around writes to standard error.
std::mutex& stderr_lock();
// Writes `text` to standard error under stderr_lock(), ignoring failures.
void write_stderr_line(std::string_view text);

// A log file opened for appending, shared by every writer.
class SharedLogFile {
 public:
  // Opens (creating with mode 0666 less the umask) for appending; nullptr
  // when that fails.
  static std::shared_ptr<SharedLogFile> open(const std::string& path);
  ~SharedLogFile();
  SharedLogFile(const SharedLogFile&) = delete;
  SharedLogFile& operator=(const SharedLogFile&) = delete;
  // Appends all of `bytes`, retrying interrupted and partial writes.
  kavlo::Status append(std::string_view bytes);

 private:
  explicit SharedLogFile(int fd) : fd_(fd) {}
  int fd_;
  std::mutex mu_;
};

class LogTeeWriter : public kavlo::log::Writer {
 public:
  // `stderr_fd` is 2 except in tests.
  explicit LogTeeWriter(std::shared_ptr<SharedLogFile> file, int stderr_fd = 2)
      : stderr_fd_(stderr_fd), file_(std::move(file)) {}

  // Bytes standard error took; the whole buffer when standard error failed
  // (or is closed) but the file took it or there is no file; standard
  // error's failure only when both failed.
  kavlo::Result<size_t> write_bytes(std::string_view bytes);
  void write(std::string_view bytes) override { (void)write_bytes(bytes); }
  bool has_file() const { return file_ != nullptr; }

 private:
  int stderr_fd_;
  std::shared_ptr<SharedLogFile> file_;
};

}  // namespace vantro::session_runtime::telemetry
