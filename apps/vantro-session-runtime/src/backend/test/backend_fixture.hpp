// Shared pieces of the backend tests: the shared runtime, a temporary
// folder, free loopback ports and a real tinyproxy on one of them.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>

#include "vantro/session_runtime/async_runtime/app_runtime.hpp"

namespace vantro::session_runtime::backend::testing {

template <typename T>
T run(asio::awaitable<T> task) {
  if (!init_app_runtime()) std::abort();
  return app_runtime().block_on(std::move(task));
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/kavlo-backend-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// A socket listening on a free loopback port; the port goes to `port`.
inline int listen_loopback(int backlog, int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, backlog);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A loopback port that refuses every connection while this lives: bound
// and never listening, so no other process can take it meanwhile (a port
// only found free can be taken by a test running beside, whose server then
// answers).
class ClosedPort {
 public:
  ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      socklen_t len = sizeof a;
      if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) port_ = ntohs(a.sin_port);
    }
  }
  ~ClosedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

// A port free a moment ago, for a program that binds it itself (another
// process may take it meanwhile).
inline int free_port() { return ClosedPort().port(); }

inline bool port_open(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A backend that takes every connection on a loopback port, sends one empty
// HTTP/2 SETTINGS frame and then never answers (nor reads).
class StallingPeer {
 public:
  StallingPeer() {
    listen_fd_ = listen_loopback(64, port_);
    thread_ = std::thread([this] {
      static const unsigned char kSettings[9] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
      while (!stop_.load()) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) continue;
        (void)!::send(fd, kSettings, sizeof kSettings, MSG_NOSIGNAL);
        accepted_.fetch_add(1);
        open_.push_back(fd);
      }
    });
  }
  ~StallingPeer() {
    stop_.store(true);
    thread_.join();
    for (int fd : open_) ::close(fd);
    ::close(listen_fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> open_;  // the accept thread's only
  std::thread thread_;
};

// Debian's tinyproxy in the foreground on a loopback port.
class Tinyproxy {
 public:
  // `extra` lines go into the configuration (e.g. "ConnectPort 1" to refuse
  // every other CONNECT with 403).
  explicit Tinyproxy(const std::filesystem::path& dir, const std::string& extra = "") {
    port_ = free_port();
    conf_ = dir / ("tinyproxy-" + std::to_string(port_) + ".conf");
    log_ = dir / ("tinyproxy-" + std::to_string(port_) + ".log");
    std::ofstream(conf_) << "Port " << port_ << "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                         << "LogFile \"" << log_.string() << "\"\nLogLevel Info\n" << extra << "\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/usr/bin/tinyproxy", "tinyproxy", "-d", "-c", conf_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200 && !port_open(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~Tinyproxy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
  std::filesystem::path conf_, log_;
};

}  // namespace vantro::session_runtime::backend::testing
