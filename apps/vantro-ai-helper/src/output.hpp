// The helper's two output streams. Standard output is written by one serial
// writer thread so that lines from different threads never interleave and
// callers never wait; standard error is written at once on the caller's
// thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "protocol.hpp"

namespace vantro::ai_helper {

class StdoutWriter {
 public:
  // `on_write_failure` runs on the writer thread when a write fails (the
  // reader went away); no later line is written.
  explicit StdoutWriter(int fd = 1, std::function<void()> on_write_failure = {});
  ~StdoutWriter();
  StdoutWriter(const StdoutWriter&) = delete;
  StdoutWriter& operator=(const StdoutWriter&) = delete;

  // Appends a line feed and queues the line as one write.
  void write_line(std::string line);
  // Encodes the value; on failure reports it on standard error and drops it.
  void write_json_line(const Json& value);
  // Waits until every queued line has been written, at most `timeout`.
  bool flush(std::chrono::milliseconds timeout);
  // Lines queued so far.
  std::uint64_t lines_queued();

 private:
  void run();

  int fd_;
  std::function<void()> on_write_failure_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::uint64_t queued_ = 0;
  std::uint64_t written_ = 0;
  bool stop_ = false;
  bool broken_ = false;  // a write failed: later lines are dropped
  std::thread thread_;
};

// Appends a line feed and writes to standard error on the calling thread.
void stderr_write_line(std::string_view line);
void stderr_write_json_line(const Json& value);

// Writes all bytes to a file descriptor, retrying short writes; false on error.
bool write_all(int fd, std::string_view bytes);

}  // namespace vantro::ai_helper
