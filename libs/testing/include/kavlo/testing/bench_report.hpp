// How the benchmark programs time a figure against its baseline and print
// it. A figure with a target is measured in alternating rounds next to a
// baseline of the same run (a peer program, a plain ggml product, or a fixed
// quantity such as the real time a block lasts), so that a loaded moment of
// the machine moves both, in at least kMinRounds rounds; it is reported as
// the median of ours, the median of the baseline and the ratio of those two
// printed medians, on one line that scripts/bench.sh collects into its
// summary table:
//
//   target | <figure> | threads 4 asked, 4 CPUs: 10-13 | teams ours 3.5 mean (2-4) of 96 computations; baseline none counted | ours 1.23 ms | baseline 0.82 ms (soxr VHQ) | ratio 1.50 | goal ratio <= 1.5 | met yes | medians of 5 rounds
//
// The threads field gives the threads the figure asked for (a model's pool
// size) and the CPUs it ran on (the process's affinity mask, or the subset a
// figure beside a busy process runs on, with the busy one named), never the
// machine's hardware concurrency. The teams field gives the threads each
// side's graph computations really took: a pool's computations take teams
// of up to its size, fewer beside busy CPUs, for graphs of small operations
// and for paced steps (vx_common/compute_team.hpp). A benchmark of the model
// libraries installs the library's count of teams once (count_teams_with);
// code that sizes no teams (a peer program, plain products on the whole
// pool, one thread's own work) shows "none counted".
//
//   namespace kb = kavlo::testing::bench;
//   kb::Figures f = kb::alternate(5, [&] { return time_ours(); }, [&] { return time_peer(); });
//   kb::report({"converter 48k -> 16k vs soxr VHQ", 1, "ms", "soxr VHQ", kb::ratio_at_most(1.5)}, f);
//
// thread_counts() gives the thread counts a threaded benchmark runs: those of
// KAVLO_BENCH_THREADS ("1,2,4,8", as bench.sh sets it), else the benchmark's
// own, each at most the CPUs the process may run on (usable_cpus()), as the
// model thread pools allow no more.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace kavlo::testing::bench {

// The goal a ratio ours / baseline is held to.
struct Target {
  bool at_most;  // ratio <= value, else ratio >= value
  double value;
  bool met(double ratio) const { return at_most ? ratio <= value : ratio >= value; }
};
constexpr Target ratio_at_most(double v) { return {true, v}; }
constexpr Target ratio_at_least(double v) { return {false, v}; }

// The fewest rounds a figure is measured in: a median of fewer says little.
constexpr int kMinRounds = 3;

// The rounds a benchmark asking for `asked` takes: at least kMinRounds.
constexpr int rounds(int asked) { return asked < kMinRounds ? kMinRounds : asked; }

// The teams of threads the graph computations of one side of a figure took.
struct Teams {
  uint64_t computations = 0;
  uint64_t threads = 0;  // of their teams, summed
  int least = 0, most = 0;
  double mean() const { return computations > 0 ? static_cast<double>(threads) / computations : 0.0; }
  void add(const Teams& t);
  // The teams counted between two readings of the counts by team size
  // (element n: teams of n threads so far).
  static Teams between(const std::vector<uint64_t>& before, const std::vector<uint64_t>& after);
};

// The process's count of teams by size so far (element n: the computations
// that took a team of n threads), as vx_common::team_counts keeps it.
using TeamCounts = std::vector<uint64_t> (*)();

// Installs the count of teams every figure reads from now on (nullptr: none).
void count_teams_with(TeamCounts counts);

// The teams of the computations between start() and stop(), added up over
// every such span. Without an installed count it counts nothing.
class TeamMeter {
 public:
  void start();
  void stop();
  // Runs `f` between start() and stop() and returns what it returns.
  template <typename F>
  auto operator()(F&& f) {
    start();
    auto v = f();
    stop();
    return v;
  }
  const Teams& teams() const { return teams_; }

 private:
  std::vector<uint64_t> at_start_;
  bool started_ = false;
  Teams teams_;
};

struct Figures {
  double ours = 0;      // median
  double baseline = 0;  // median
  double ratio = 0;     // ours / baseline, of the two medians
  int rounds = 0;       // rounds that measured both sides
  std::string cpus;     // the CPUs the rounds ran on ("10-13, 13 kept busy"); empty: the process's mask
  int cpu_count = 0;    // how many CPUs that is; 0: the process's mask
  Teams ours_teams, baseline_teams;  // of each side's measured rounds
};

// The median of `v` (the upper one of an even count); 0 when empty.
double median(std::vector<double> v);

// Medians of `ours` and `baseline` and their ratio; rounds with a side that
// failed (a value <= 0 or not finite) are left out.
Figures figures_of(const std::vector<double>& ours, const std::vector<double>& baseline);

// Runs `ours` and `baseline` (callables returning the measured value, each
// run once per round) in rounds(asked) rounds, the one that goes first
// changing every round; the teams of each side's computations are counted.
template <typename Ours, typename Baseline>
Figures alternate(int asked, Ours&& ours, Baseline&& baseline) {
  std::vector<double> o, b;
  TeamMeter ot, bt;
  for (int r = 0; r < rounds(asked); ++r) {
    if (r % 2 == 0) {
      o.push_back(ot(ours));
      b.push_back(bt(baseline));
    } else {
      b.push_back(bt(baseline));
      o.push_back(ot(ours));
    }
  }
  Figures f = figures_of(o, b);
  f.ours_teams = ot.teams();
  f.baseline_teams = bt.teams();
  return f;
}

// Our repeated measurements against a fixed baseline (real time, a budget).
Figures against_fixed(const std::vector<double>& ours, double baseline);

struct Line {
  std::string figure;    // what is measured, and against what
  int threads = 1;       // the compute threads the figure asked for
  std::string unit;      // of ours and of the baseline
  std::string baseline;  // what the baseline is
  Target target;
};

// The line described above; the values print with five significant digits,
// the ratio and the mean teams with three. A figure of fewer than
// kMinRounds measured rounds is "met failed".
std::string format_line(const Line& line, const Figures& f);

// Prints format_line(...) to stdout and flushes it.
void report(const Line& line, const Figures& f);

// The CPUs this process may run on (its affinity mask), at least 1.
int usable_cpus();

// The calling thread's affinity mask as a list ("10-13", "0,2,5-7").
std::string cpu_list();

// Runs every thread of the process (those there are and those started
// meanwhile) on the first `n` CPUs of the calling thread's mask (all of them
// when it has fewer) while alive; the threads get the mask from before back
// at destruction. A figure on n threads beside a BusyCore runs inside one, so
// that the busy process takes one of the very CPUs the n threads have.
class CpuSubset {
 public:
  explicit CpuSubset(int n);
  ~CpuSubset();
  CpuSubset(const CpuSubset&) = delete;
  CpuSubset& operator=(const CpuSubset&) = delete;
  int cpus() const { return n_; }

 private:
  std::vector<unsigned char> before_;  // cpu_set_t bytes
  int n_ = 0;
};

// The thread counts of KAVLO_BENCH_THREADS (a comma-separated list of
// positive counts; anything else in it is skipped), or `defaults` when it is
// unset or holds none; each at most usable_cpus(), the repeats that leaves
// dropped.
std::vector<int> thread_counts(std::vector<int> defaults);

// 1, 2, 4 and 8 threads, or as many of those as the usable CPUs allow
// (then all of them as the last count).
std::vector<int> default_thread_counts();

// A steady load beside a figure, as other programs of a desktop make it: a
// child process, another program (a shell's empty loop) that shares none of
// the benchmark's pages, that keeps one of the usable CPUs (the last of the
// calling thread's mask) busy, pinned there, from construction to
// destruction; it is running() once the child has reported from that very
// CPU, and the constructor returns kSettleMs after that.
class BusyCore {
 public:
  static constexpr int kSettleMs = 500;
  BusyCore();
  ~BusyCore();
  BusyCore(const BusyCore&) = delete;
  BusyCore& operator=(const BusyCore&) = delete;
  int cpu() const { return cpu_; }
  int pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

 private:
  int pid_ = -1;
  int cpu_ = -1;
};

// The goal of a figure on `threads` threads beside a BusyCore against the
// same figure idle: the time of threads - 1 threads, (threads / (threads -
// 1)), with a tenth more for what sharing costs; one thread shares its core
// (2, and a tenth).
Target busy_core_goal(int threads);

// Times `f` (a callable returning a time) on `threads` threads idle and
// beside a BusyCore in alternating rounds, both on the same CpuSubset of
// `threads` CPUs, one of which the busy process takes: ours is the loaded
// time, the baseline the idle one. The figures name the CPUs and the busy one.
template <typename F>
Figures idle_and_busy(int threads, int asked, F&& f) {
  CpuSubset cpus(threads);
  int busy = -1;
  Figures out = alternate(asked,
                          [&] {
                            BusyCore load;
                            busy = load.cpu();
                            return load.running() ? f() : 0.0;
                          },
                          [&] { return f(); });
  out.cpus = cpu_list() + (busy >= 0 ? ", " + std::to_string(busy) + " kept busy" : "");
  out.cpu_count = usable_cpus();
  return out;
}

// Both sides of alternate() beside a BusyCore, on a CpuSubset of `threads`
// CPUs as above (a figure and its peer under the same load).
template <typename Ours, typename Baseline>
Figures alternate_beside_busy(int threads, int asked, Ours&& ours, Baseline&& baseline) {
  CpuSubset cpus(threads);
  int busy = -1;
  Figures out = alternate(
      asked,
      [&] {
        BusyCore load;
        busy = load.cpu();
        return load.running() ? ours() : 0.0;
      },
      [&] {
        BusyCore load;
        return load.running() ? baseline() : 0.0;
      });
  out.cpus = cpu_list() + (busy >= 0 ? ", " + std::to_string(busy) + " kept busy" : "");
  out.cpu_count = usable_cpus();
  return out;
}

}  // namespace kavlo::testing::bench
