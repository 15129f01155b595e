// A loopback HTTP collector for tests: accepts POSTs on 127.0.0.1 at an
// ephemeral port, keeps every request and answers with a set status.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace telemetry_test {

struct CapturedRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool has_header(const std::string& name) const { return headers.count(name) != 0; }
};

class Collector {
 public:
  Collector();
  ~Collector();
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void set_status(int status) { status_ = status; }
  std::vector<CapturedRequest> requests() const;
  std::vector<CapturedRequest> on_path(const std::string& path) const;
  // Waits (at most `timeout`) until `pred` holds for the requests so far.
  bool wait_for(const std::function<bool(const std::vector<CapturedRequest>&)>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for_path(const std::string& path, size_t count = 1,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void serve();
  void handle(int fd);
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> status_{200};
  mutable std::mutex mu_;
  std::vector<CapturedRequest> requests_;
  std::thread thread_;
};

}  // namespace telemetry_test
