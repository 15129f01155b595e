// A loopback HTTP/1.1 server for the remote client's tests: each
// connection is answered by the current script.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantro::voice_engine::llm_cleanup::test {

// A loopback HTTP/1.1 server answering each connection with a script.
class StubServer {
 public:
  struct Request {
    std::string line;
    std::string headers;  // raw, lower-cased names kept as sent
    std::string body;
    // Only the stored headers are lowered, so name must be passed in lower case. Requiring a line
    // break before it and a colon after it keeps a name from matching the tail of a longer one.
    bool has_header(std::string_view name) const {
      std::string lower;
      for (char c : headers) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      return lower.find("\r\n" + std::string(name) + ":") != std::string::npos;
    }
    std::string header(std::string_view name) const {
      std::string lower;
      for (char c : headers) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      auto at = lower.find("\r\n" + std::string(name) + ":");
      if (at == std::string::npos) return {};
      // Skips the line break, the name and the colon: for "host" that is 3 + 4 = 7 characters.
      // Lowering keeps every length, so the position also fits the original headers and the value
      // keeps its case.
      at += 3 + name.size();
      auto end = headers.find("\r\n", at);
      std::string v = headers.substr(at, end - at);
      while (!v.empty() && v.front() == ' ') v.erase(v.begin());
      return v;
    }
  };
  // Writes the reply on the socket.
  using Script = std::function<void(int fd)>;

  // The zeroed address asks for port 0 and getsockname reads back the port that was assigned. The
  // socket is already listening when the constructor returns, so clients can connect to url()
  // right away.
  StubServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last because serve() uses the listening socket at once.
    thread_ = std::thread([this] { serve(); });
  }
  // On Linux, shutdown wakes an accept that is blocking, which then fails and ends serve(). The
  // join must come before thread_ is destroyed, as destroying a joinable thread ends the process.
  ~StubServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void script(Script s) {
    std::lock_guard lk(mu_);
    script_ = std::move(s);
  }
  // The lambda owns copies of status and body, so the same answer serves each later connection
  // until the script is replaced.
  void reply(int status, std::string body) {
    script([status, body](int fd) {
      std::string r = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)!write(fd, r.data(), r.size());
    });
  }
  std::vector<Request> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string data;
      char buf[4096];
      size_t head_end = std::string::npos;
      size_t need = 0;
      // A request may arrive in pieces, so reading goes on until the blank line is found and the
      // announced body length is in, or the peer stops sending.
      while (true) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
        if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
          // Keeping the line break after the last header lets header() find the end of that value
          // too.
          Request probe{"", data.substr(0, head_end + 2), ""};
          // The leading zero turns a missing header into 0 and leaves a real value alone: "012" is
          // read as decimal 12.
          need = std::stoul("0" + probe.header("content-length"));
        }
        if (head_end != std::string::npos && data.size() >= head_end + 4 + need) break;
      }
      Script s;
      {
        std::lock_guard lk(mu_);
        if (head_end != std::string::npos) {
          auto first = data.find("\r\n");
          // The header part starts at the line break that ends the request line, so even the first
          // header has one before it, as the lookups expect.
          requests_.push_back(
              {data.substr(0, first), data.substr(first, head_end + 2 - first), data.substr(head_end + 4)});
        }
        s = script_;
      }
      // Runs outside the lock, so a slow script does not hold up requests() or script(). The
      // request is recorded before this point, so a client that has its reply will find it there.
      if (s) s(c);
      close(c);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  // Guards script_ and requests_, which the server thread and the test share.
  mutable std::mutex mu_;
  Script script_;
  std::vector<Request> requests_;
  std::thread thread_;
};


}  // namespace vantro::voice_engine::llm_cleanup::test
