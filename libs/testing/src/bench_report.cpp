#include "kavlo/testing/bench_report.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace kavlo::testing::bench {

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

namespace {
bool usable(double x) { return std::isfinite(x) && x > 0; }
}  // namespace

Figures figures_of(const std::vector<double>& ours, const std::vector<double>& baseline) {
  std::vector<double> o, b;
  for (size_t i = 0; i < std::min(ours.size(), baseline.size()); ++i) {
    if (!usable(ours[i]) || !usable(baseline[i])) continue;
    o.push_back(ours[i]);
    b.push_back(baseline[i]);
  }
  if (o.empty()) return {};
  const double mo = median(o), mb = median(b);
  return {mo, mb, mo / mb, static_cast<int>(o.size())};
}

Figures against_fixed(const std::vector<double>& ours, double baseline) {
  return figures_of(ours, std::vector<double>(ours.size(), baseline));
}

void Teams::add(const Teams& t) {
  if (t.computations == 0) return;
  least = computations == 0 ? t.least : std::min(least, t.least);
  most = std::max(most, t.most);
  computations += t.computations;
  threads += t.threads;
}

Teams Teams::between(const std::vector<uint64_t>& before, const std::vector<uint64_t>& after) {
  Teams t;
  for (size_t n = 1; n < after.size(); ++n) {
    const uint64_t was = n < before.size() ? before[n] : 0;
    if (after[n] <= was) continue;
    const uint64_t k = after[n] - was;
    if (t.computations == 0) t.least = static_cast<int>(n);
    t.most = static_cast<int>(n);
    t.computations += k;
    t.threads += k * n;
  }
  return t;
}

namespace {
std::atomic<TeamCounts> g_team_counts{nullptr};

std::vector<uint64_t> read_team_counts() {
  const TeamCounts counts = g_team_counts.load();
  return counts ? counts() : std::vector<uint64_t>{};
}

// "3.5 mean (2-4) of 96 computations", "4 (all 12 computations)", "none counted".
std::string side_teams(const Teams& t) {
  if (t.computations == 0) return "none counted";
  char buf[96];
  if (t.least == t.most)
    std::snprintf(buf, sizeof buf, "%d (all %llu computations)", t.most, static_cast<unsigned long long>(t.computations));
  else
    std::snprintf(buf, sizeof buf, "%.3g mean (%d-%d) of %llu computations", t.mean(), t.least, t.most,
                  static_cast<unsigned long long>(t.computations));
  return buf;
}
}  // namespace

void count_teams_with(TeamCounts counts) { g_team_counts.store(counts); }

void TeamMeter::start() {
  at_start_ = read_team_counts();
  started_ = true;
}

void TeamMeter::stop() {
  if (!started_) return;
  started_ = false;
  teams_.add(Teams::between(at_start_, read_team_counts()));
}

std::string format_line(const Line& line, const Figures& f) {
  const bool measured = f.rounds >= kMinRounds;
  const std::string cpus = f.cpus.empty() ? cpu_list() : f.cpus;
  const int cpu_count = f.cpus.empty() || f.cpu_count <= 0 ? usable_cpus() : f.cpu_count;
  const std::string teams = f.ours_teams.computations == 0 && f.baseline_teams.computations == 0
                                ? "none counted"
                                : "ours " + side_teams(f.ours_teams) + "; baseline " + side_teams(f.baseline_teams);
  char values[512];
  std::snprintf(values, sizeof values,
                "ours %.5g %s | baseline %.5g %s (%s) | ratio %.3g | goal ratio %s %.3g | met %s | medians of %d rounds",
                f.ours, line.unit.c_str(), f.baseline, line.unit.c_str(), line.baseline.c_str(), f.ratio,
                line.target.at_most ? "<=" : ">=", line.target.value,
                !measured ? "failed" : line.target.met(f.ratio) ? "yes" : "no", f.rounds);
  return "target | " + line.figure + " | threads " + std::to_string(line.threads) + " asked, " +
         std::to_string(cpu_count) + " CPUs: " + cpus + " | teams " + teams + " | " + values;
}

void report(const Line& line, const Figures& f) {
  std::printf("%s\n", format_line(line, f).c_str());
  std::fflush(stdout);
}

int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

namespace {
std::vector<int> capped(const std::vector<int>& counts) {
  const int cpus = usable_cpus();
  std::vector<int> out;
  for (int n : counts) {
    n = std::clamp(n, 1, cpus);
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  }
  return out;
}
}  // namespace

std::vector<int> default_thread_counts() { return capped({1, 2, 4, 8}); }

std::string cpu_list() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return "?";
  std::string out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    int e = c;
    while (e + 1 < CPU_SETSIZE && CPU_ISSET(e + 1, &set)) ++e;
    if (!out.empty()) out += ",";
    out += std::to_string(c) + (e > c ? "-" + std::to_string(e) : "");
    c = e;
  }
  return out;
}

namespace {
// Gives every thread of the process the mask `set`.
void set_all_threads(const cpu_set_t& set) {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) {
    (void)sched_setaffinity(0, sizeof(set), &set);
    return;
  }
  while (dirent* e = readdir(d)) {
    const int tid = std::atoi(e->d_name);
    if (tid > 0) (void)sched_setaffinity(tid, sizeof(set), &set);
  }
  closedir(d);
}
}  // namespace

CpuSubset::CpuSubset(int n) {
  cpu_set_t before;
  CPU_ZERO(&before);
  if (sched_getaffinity(0, sizeof(before), &before) != 0) return;
  before_.assign(reinterpret_cast<const unsigned char*>(&before),
                 reinterpret_cast<const unsigned char*>(&before) + sizeof(before));
  cpu_set_t subset;
  CPU_ZERO(&subset);
  for (int c = 0; c < CPU_SETSIZE && n_ < std::max(1, n); ++c)
    if (CPU_ISSET(c, &before)) CPU_SET(c, &subset), ++n_;
  set_all_threads(subset);
}

CpuSubset::~CpuSubset() {
  if (before_.size() != sizeof(cpu_set_t)) return;
  cpu_set_t before;
  std::memcpy(&before, before_.data(), sizeof(before));
  set_all_threads(before);
}

BusyCore::BusyCore() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return;
  for (int c = CPU_SETSIZE - 1; c >= 0; --c)
    if (CPU_ISSET(c, &set)) {
      cpu_ = c;
      break;
    }
  if (cpu_ < 0) return;
  // The load is a process of its own, a shell's empty loop started by
  // vfork and exec: a plain fork would share the benchmark's pages copy on
  // write while it lives, and every page the figure then writes would take
  // a fault and a copy (some 80 000 of them in one round of a 10 s Parakeet
  // transcription, a quarter of its time), which no other program costs.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu_, &one);
  char sh[] = "sh", dash_c[] = "-c", loop[] = "while :; do :; done";
  char* const args[] = {sh, dash_c, loop, nullptr};
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return;
  const pid_t parent = getpid();
  const int cpu = cpu_;
  const pid_t pid = vfork();
  if (pid == 0) {
    // Never outlive the benchmark, whatever ends it (the setting survives
    // the exec).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    // Ready only once it runs on that CPU, so that the load is where the
    // figure's threads are. The CPU is asked of the kernel itself: the C
    // library's sched_getcpu reads the parent thread's memory, which a
    // vfork child shares.
    unsigned on = ~0u;
    if (sched_setaffinity(0, sizeof(one), &one) != 0 || syscall(SYS_getcpu, &on, nullptr, nullptr) != 0 ||
        on != static_cast<unsigned>(cpu))
      _exit(0);
    const char c = 1;
    (void)!write(ready[1], &c, 1);
    execv("/bin/sh", args);
    _exit(127);
  }
  close(ready[1]);
  pid_ = pid;
  // The figure starts once the child runs its loop on its CPU.
  char c = 0;
  if (pid_ > 0 && (read(ready[0], &c, 1) != 1 || waitpid(pid_, nullptr, WNOHANG) != 0)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  close(ready[0]);
  // A steady load has been running a while when the figure starts, as a
  // desktop's other programs have: what the process reads of the CPUs'
  // busy time then shows it.
  if (pid_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
}

BusyCore::~BusyCore() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

Target busy_core_goal(int threads) {
  const double share = threads <= 1 ? 2.0 : static_cast<double>(threads) / (threads - 1);
  return ratio_at_most(1.1 * share);
}

std::vector<int> thread_counts(std::vector<int> defaults) {
  const char* env = std::getenv("KAVLO_BENCH_THREADS");
  const std::string list = env ? env : "";
  std::vector<int> out;
  for (size_t at = 0; at <= list.size();) {
    size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    const std::string item = list.substr(at, comma - at);
    char* end = nullptr;
    const long n = item.empty() ? 0 : std::strtol(item.c_str(), &end, 10);
    if (n > 0 && n <= 4096 && *end == '\0') out.push_back(static_cast<int>(n));
    at = comma + 1;
  }
  return capped(out.empty() ? defaults : out);
}

}  // namespace kavlo::testing::bench
