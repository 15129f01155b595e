/*
 * Runs a small HTTP server on one background thread and records what it receives for tests to
 * inspect. The thread polls the listening socket and a wake pipe, and handles one connection at a
 * time, one request per connection. Stored requests are shared with the test thread under a mutex,
 * and readers get copies. The waiting methods poll those copies until a condition holds or time
 * runs out.
 */
#include "collector.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace telemetry_test {

Collector::Collector() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back for the endpoint.
  addr.sin_port = 0;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("collector: cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("collector: pipe");
  // Started last, because serve uses the listening socket and the wake pipe at once.
  thread_ = std::thread([this] { serve(); });
}

Collector::~Collector() {
  (void)!::write(wake_[1], "x", 1);
  // The join must come before the closes, since the thread may still be using these descriptors.
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void Collector::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // A timeout leaves revents at zero and simply starts another round; an interrupted poll is
    // retried too.
    if (::poll(fds, 2, 1000) < 0) continue;
    // Checked before the listening socket, so shutdown wins over connections still waiting.
    if (fds[1].revents) return;
    if (fds[0].revents & POLLIN) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        handle(fd);
        ::close(fd);
      }
    }
  }
}

void Collector::handle(int fd) {
  // Limits each receive to five seconds, so a client that goes silent cannot block the thread, and
  // with it the destructor's join, forever.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string data;
  char buf[65536];
  size_t header_end = std::string::npos;
  while (header_end == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<size_t>(n));
    // Searches all data so far, because the blank line may be split between two receives.
    header_end = data.find("\r\n\r\n");
  }
  CapturedRequest req;
  const std::string head = data.substr(0, header_end);
  size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  // For "POST /v1/logs HTTP/1.1" the spaces are at 4 and 13, so the path is the 8 characters from
  // index 5.
  const size_t sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
  req.method = request_line.substr(0, sp1);
  req.path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    const std::string line = head.substr(pos, e - pos);
    pos = e + 2;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // A repeated header keeps only its last value.
    req.headers[name] = value;
  }
  size_t length = 0;
  if (req.has_header("content-length")) length = std::stoul(req.headers["content-length"]);
  // The last receive may already have brought part of the body; the 4 skips the blank-line marker.
  req.body = data.substr(header_end + 4);
  while (req.body.size() < length) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A body cut short is neither recorded nor answered.
    if (n <= 0) return;
    req.body.append(buf, static_cast<size_t>(n));
  }
  {
    // Stored before the reply goes out, so a client that has its response can rely on the request
    // being visible.
    std::lock_guard lk(mu_);
    requests_.push_back(std::move(req));
  }
  const int status = status_.load();
  const std::string reply =
      "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
}

std::vector<CapturedRequest> Collector::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::vector<CapturedRequest> Collector::on_path(const std::string& path) const {
  std::vector<CapturedRequest> out;
  for (auto& r : requests())
    if (r.path == path) out.push_back(r);
  return out;
}

bool Collector::wait_for(const std::function<bool(const std::vector<CapturedRequest>&)>& pred,
                         std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before the deadline, so even a zero timeout checks the condition once.
    if (pred(requests())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Collector::wait_for_path(const std::string& path, size_t count, std::chrono::milliseconds timeout) const {
  return wait_for(
      [&](const std::vector<CapturedRequest>& rs) {
        size_t n = 0;
        for (auto& r : rs) n += r.path == path;
        return n >= count;
      },
      timeout);
}

}  // namespace telemetry_test
