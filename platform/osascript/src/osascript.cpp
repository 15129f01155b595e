#include "kavlo/platform/osascript.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace kavlo::platform::osascript {

namespace {
std::mutex g_mu;
std::shared_ptr<ScriptRunner>& slot() {
  // Never destroyed: detached threads may still use it while the process exits.
  static auto* s = new std::shared_ptr<ScriptRunner>(std::make_shared<ProcessScriptRunner>());
  return *s;
}

using Clock = std::chrono::steady_clock;

struct Fd {
  int fd = -1;
  ~Fd() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

int status_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}
}  // namespace

std::shared_ptr<ScriptRunner> script_runner() {
  std::lock_guard lk(g_mu);
  return slot();
}
void set_script_runner(std::shared_ptr<ScriptRunner> runner) {
  std::lock_guard lk(g_mu);
  slot() = runner ? std::move(runner) : std::make_shared<ProcessScriptRunner>();
}

ScriptRun ProcessScriptRunner::run(std::string_view script, const std::vector<std::string>& args,
                                   std::chrono::milliseconds time_limit) {
  ScriptRun out;
  const auto deadline = Clock::now() + time_limit;
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    out.outcome = ScriptRun::Outcome::SpawnFailed;
    out.error = std::strerror(errno);
    return out;
  }
  Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    out.outcome = ScriptRun::Outcome::SpawnFailed;
    out.error = std::strerror(errno);
    return out;
  }
  Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};

  std::string script_text(script);
  std::vector<char*> argv;
  argv.push_back(program_.data());
  char dash_e[] = "-e";
  argv.push_back(dash_e);
  argv.push_back(script_text.data());
  std::vector<std::string> arg_copies(args);
  for (auto& a : arg_copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a time-out ends whatever it started too.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program_.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  out_w.close();
  err_w.close();
  if (rc != 0) {
    out.outcome = ScriptRun::Outcome::SpawnFailed;
    out.error = std::strerror(rc);
    return out;
  }

  bool timed_out = false;
  pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
  std::string* sinks[2] = {&out.standard_output, &out.standard_error};
  char buf[4096];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    const int n = ::poll(fds, 2, int(std::min<long long>(left, 100000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, size_t(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;  // end of output (closed by the Fd owners)
      }
    }
  }

  int status = 0;
  while (!timed_out) {
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) {
      out.exit_status = -1;
      return out;
    }
    if (Clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    out.outcome = ScriptRun::Outcome::TimedOut;
    return out;
  }
  out.exit_status = status_code(status);
  return out;
}

ScriptRun ScriptedScriptRunner::run(std::string_view script, const std::vector<std::string>& args,
                                    std::chrono::milliseconds time_limit) {
  Handler h;
  bool hang;
  {
    std::lock_guard lk(mu_);
    calls_.push_back({std::string(script), args, time_limit});
    h = handler_;
    hang = hang_;
  }
  if (hang) {
    std::this_thread::sleep_for(time_limit);
    ScriptRun r;
    r.outcome = ScriptRun::Outcome::TimedOut;
    return r;
  }
  if (!h) {
    ScriptRun r;
    r.outcome = ScriptRun::Outcome::SpawnFailed;
    r.error = "No such file or directory";
    return r;
  }
  return h(script, args);
}

void ScriptedScriptRunner::set_handler(Handler h) {
  std::lock_guard lk(mu_);
  handler_ = std::move(h);
}
void ScriptedScriptRunner::set_hang(bool hang) {
  std::lock_guard lk(mu_);
  hang_ = hang;
}
std::vector<ScriptedScriptRunner::Call> ScriptedScriptRunner::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

ScriptRun ScriptedScriptRunner::exited(std::string out, int status, std::string err) {
  ScriptRun r;
  r.exit_status = status;
  r.standard_output = std::move(out) + "\n";
  r.standard_error = std::move(err);
  return r;
}

}  // namespace kavlo::platform::osascript
