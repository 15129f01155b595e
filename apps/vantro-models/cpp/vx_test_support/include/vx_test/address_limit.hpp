// Runs a piece of a test in a child process whose address space may grow by
// only `headroom` bytes beyond what the test process has mapped, to see how
// code behaves when memory runs out. The result is the child's exit code, or
// 128 + the signal that ended it (an abort is 134).
#pragma once

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>

namespace vx_test {

inline size_t mapped_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return static_cast<size_t>(pages) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

inline int run_with_address_limit(size_t headroom, const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Memory the parent freed stays mapped in its heap and would serve the
    // body beyond the headroom: the child takes it first.
    constexpr size_t kPiece = 1024;
    for (size_t i = 0, n = mallinfo2().fordblks / kPiece; i < n && mallinfo2().fordblks > kPiece; ++i)
      if (std::malloc(kPiece) == nullptr) break;
    const rlimit limit{mapped_bytes() + headroom, mapped_bytes() + headroom};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(125);
    _exit(body());
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `attempt` under each headroom (MiB, growing; the last must be
// enough), each in a child, then exits the process: 0 when every child
// answered (0 done, 10 or 11 an error) and some failed, 1 when one ended
// otherwise (an abort), 2 when the last headroom did not do it, 3 when none
// failed. Meant for the body of a death test.
[[noreturn]] inline void exit_after_growing_limits(std::initializer_list<size_t> mibs,
                                                   const std::function<int()>& attempt) {
  constexpr size_t kMiB = size_t{1} << 20;
  bool failed_somewhere = false;
  size_t n = 0;
  for (size_t mib : mibs) {
    const int code = run_with_address_limit(mib * kMiB, attempt);
    std::fprintf(stderr, "%zu MiB: %d\n", mib, code);
    if (code != 0 && code != 10 && code != 11) std::_Exit(1);
    failed_somewhere |= code != 0;
    if (++n == mibs.size() && code != 0) std::_Exit(2);
  }
  std::_Exit(failed_somewhere ? 0 : 3);
}

}  // namespace vx_test
