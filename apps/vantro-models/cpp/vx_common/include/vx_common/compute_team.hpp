// How many of a pool's threads one graph computation runs on: the team. A
// ggml team meets at a barrier after every operation of the graph, so it
// goes at the pace of its slowest thread. Two things make a thread slow
// that the pool's size cannot foresee:
//
//  * another process keeps one of the CPUs busy: the thread that shares
//    that CPU gets half of it at best, and the whole team waits for it at
//    every operation (a graph of a few hundred operations then takes many
//    times its idle time). The team therefore takes the CPUs the process may
//    run on less those other processes keep busy, read from the CPUs' busy
//    time in /proc/stat (rate limited: at most one read every 100 ms,
//    shared by every computation of the process);
//  * the graph's operations are too small for a team: when an operation's
//    share of the work is below what a barrier costs, more threads make the
//    graph slower. The team takes the size an estimate of the graph's work
//    (its products' arithmetic and every operation's memory traffic at one
//    core's speed) against the barriers it passes favours, at what a
//    barrier has cost this process's teams so far (BarrierCost).
//
// Every graph computation of the model families (compute.hpp) sizes its team
// here, between 1 and the threads of the backend's pool; the pool itself
// keeps its size (thread_pool.hpp).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <ggml.h>

namespace vx_common {

// One CPU's line of /proc/stat, in clock ticks: busy is user, nice, system,
// irq, softirq and steal time (steal: time the host gave the CPU to someone
// else), total that and idle and iowait.
struct CpuTicks {
  int cpu = -1;
  uint64_t busy = 0;
  uint64_t total = 0;
};

// The per-CPU lines ("cpu3 ...") of a /proc/stat text; malformed ones are
// left out.
std::vector<CpuTicks> parse_cpu_ticks(std::string_view stat);

// How many of the `allowed` CPUs other processes kept busy between the
// samples `before` and `after`: the busy time of those CPUs meanwhile less
// `own_ticks` (this process's CPU time meanwhile), in CPUs of the interval,
// where a CPU counts from 0.35 of one busy (a busy process that shares its
// CPU with one of our threads shows with half of it). CPUs missing from
// either sample are left out; 0 when nothing can be told.
int others_busy_cpus(const std::vector<CpuTicks>& before, const std::vector<CpuTicks>& after,
                     const std::vector<int>& allowed, double own_ticks);

// /proc/stat counts in clock ticks (10 ms), so over one read's 100 ms the
// busy time of eight CPUs is uncertain by about as much as the half CPU a
// busy process shows beside one of our threads. A read is therefore
// compared with the newest earlier read at least kBusyWindowNs old; reads
// older than kBusyLongestWindowNs would average over what is long gone (a
// pause without computations), so without one in between the oldest read
// younger than that is taken, or else the newest. Of the earlier reads
// taken at `at_ns` (oldest first): the index of that one, -1 when there is
// none.
inline constexpr int64_t kBusyWindowNs = 400'000'000;
inline constexpr int64_t kBusyLongestWindowNs = 1'600'000'000;
int busy_baseline(const std::vector<int64_t>& at_ns, int64_t now_ns);

// The team for `requested` threads when `busy` of the `allowed` CPUs are
// taken by other processes: min(requested, allowed - busy), at least 1.
int team_for_free_cpus(int requested, int allowed, int busy);

// What a graph asks of its team: the time its operations take on one thread
// (estimated) and the barriers they end in; memory_ns is the part of ns
// spent by operations that move more than they compute (their memory
// traffic at one core's speed).
struct GraphWork {
  double ns = 0;
  int barriers = 0;
  double memory_ns = 0;
};

// The estimate of `graph` (operations that compute nothing, such as views,
// are left out).
GraphWork graph_work(const ggml_cgraph* graph);

// What a barrier costs a team of t threads: barrier_ns * log2(t), at least
// kBarrierNs (a wake-up and the counter's cache line passed round the team,
// when the workers spin at the barrier).
inline constexpr double kBarrierNs = 1000.0;

// The team of 1..most threads with the least estimated time: work (times
// one_thread_pace, what one thread really takes for it) / team plus, at
// every barrier, barrier_ns times the logarithm of the team.
int team_for_work(const GraphWork& work, int most, double barrier_ns = kBarrierNs, double one_thread_pace = 1.0);

// What a barrier has cost the teams of this process, learnt from their
// computations' times. A worker that waits at a barrier longer than its
// short spin sleeps and has to be woken, and where waking a thread takes
// long (a virtual machine's idle CPU, a core in a deep sleep state, a
// worker that lost its CPU to another process), a team of small operations
// passes that wake-up at nearly every barrier and takes many times its
// one-thread time. Each computation on a team adds its time beyond twice
// its estimated share of the work (an estimate may be short by that much),
// per barrier and log2 of the team, to a moving average (a graph of few
// barriers counts for less);
// what the average holds beyond kBarrierNs halves every kBarrierHalfLifeNs
// without new computations, so teams come back once nothing shows the cost.
//
// The work itself may go slower than its estimate, for every graph alike:
// CPUs the host of a virtual machine takes away (steal time), memory and
// caches shared with other programs. A graph of large operations, whose
// barriers at kBarrierNs would take less than kMinBarrierShare of its team's
// share (an encoder, a prompt's prefill), shows that pace and little of its
// barriers: its time over its share goes to a moving average of the pace
// (at least 1, back towards 1 with the same half-life), and the other
// graphs' barriers are charged only what they take beyond twice their share
// at that pace. Counted per barrier, a few times the share of such a graph
// makes a cost that sends a decoder's token steps to one thread, many times
// slower than their team at the same pace.
//
// A graph the learnt cost sends to one thread shows what one thread really
// takes for such work: a decoder's token step, estimated at one core's
// memory speed, can take five times that on a core whose half-precision
// products go slower (a server core at 2 GHz, caches and memory shared with
// other programs), while its team took a little more than twice its
// traffic and taught a barrier cost for it. Its time over its estimate goes
// to a moving average of the one-thread pace (at least 1, back towards 1
// with the same half-life), by which the team's rule scales the work of
// every graph, and a team is charged for its barriers only beyond twice its
// share at that pace: a team whose barriers cost less than the one-thread
// time they save comes back (graphs under kMinOneThreadNs on one thread,
// whose fixed costs would weigh most, teach nothing).
//
// Memory traffic need not go faster on more threads: the cores share the
// memory's bandwidth, and a token step that streams a decoder's weights
// takes about as long on a team as its traffic takes on a core or two. Such
// a graph's time is charged to its barriers only beyond twice its memory
// traffic at one core's speed (GraphWork::memory_ns), when that is more than
// its share: else every memory-bound step would count its wait for the
// memory as barriers, and its team would shrink to the thread or two that
// take several times longer.
class BarrierCost {
 public:
  static constexpr int64_t kBarrierHalfLifeNs = 60'000'000'000;
  static constexpr double kMinBarrierShare = 0.01;
  static constexpr double kMinOneThreadNs = 500'000;

  // The cost of a barrier per log2 of the team at `now_ns` (a steady clock).
  double ns(int64_t now_ns) const;
  // How many times its estimate the work itself takes at `now_ns` (at least 1).
  double pace(int64_t now_ns) const;
  // How many times its estimate work on one thread takes at `now_ns` (at
  // least 1).
  double one_thread_pace(int64_t now_ns) const;
  // A computation of `work` took `took_ns` on a team of `team` threads,
  // ending at `now_ns`; a team of one teaches only the one-thread pace, a
  // graph without barriers nothing.
  void observe(const GraphWork& work, int team, double took_ns, int64_t now_ns);
  // Whether a computation the learnt cost sends to fewer threads than
  // kBarrierNs would should run on those threads once more at `now_ns`, to
  // see whether the cost still holds: at most once every kProbeEveryNs.
  // A cost learnt while another process briefly shared a CPU would else
  // keep a decoder's steps on one thread, which teaches nothing, until it
  // faded a minute later.
  static constexpr int64_t kProbeEveryNs = 1'000'000'000;
  bool probe_due(int64_t now_ns);

 private:
  double excess_ns_ = 0;  // above kBarrierNs, at at_ns_
  int64_t at_ns_ = 0;
  double slow_ = 0;  // pace above 1, at pace_at_ns_
  int64_t pace_at_ns_ = 0;
  double one_slow_ = 0;  // one-thread pace above 1, at one_at_ns_
  int64_t one_at_ns_ = 0;
  int64_t probed_at_ns_ = INT64_MIN;
};

// The team a computation of `graph` on a pool of `pool_threads` threads
// gets now: the smaller of the two rules above (the second with the
// process's BarrierCost and one-thread pace), at least 1.
int compute_team(int pool_threads, const ggml_cgraph* graph);

// How many teams compute_team has sized in this process so far, by size:
// element n counts the teams of n threads (element 0 is always 0; the
// vector ends at the largest team sized). A benchmark reads it before and
// after what it measures to tell the teams its computations really took,
// which the pool's size does not (fewer beside busy CPUs, for small graphs
// or for paced steps). Counting costs each computation one relaxed atomic
// increment.
std::vector<uint64_t> team_counts();

// The computation compute_team last sized on this thread took `took_ns`:
// its time goes to the process's BarrierCost (compute.hpp's computations
// report every one).
void team_computed(double took_ns);

// The estimated one-thread time (graph_work) of every graph computed on
// this thread with a pool of more than one thread so far, in ns: a caller
// reads it before and after a series of computations to judge what they
// would take on one thread, which the time it took on a team does not tell
// (a team that waits at its barriers takes longer than its share).
double estimated_work_ns();

// The team of computations that come at a steady pace, one step per period
// (a live stream's step per chunk of audio), each taking a small part of
// it: a team of several threads then spends more waking and waiting for
// itself at every operation than it computes, so such steps run on one
// thread, and go back to the whole team when one thread takes more than
// half of the period. Steps one right after another (a recording read as
// fast as it goes) keep the whole team.
class PacedTeam {
 public:
  explicit PacedTeam(int full_threads) : full_(full_threads < 1 ? 1 : full_threads) {}

  // After a step that started at `start_s` (seconds on a steady clock) and
  // took `took_s`, of which `estimated_s` is the estimated one-thread time
  // of its computations (0 when they ran on one thread): the threads the
  // next steps take, full_threads or 1. One thread is taken when the step's
  // one-thread time is under a quarter of the period since the last step:
  // its estimate or, once steps ran on one thread, the time the last of
  // them took (unless this step's time on every thread of the team is
  // less), whichever is more.
  int after_step(double start_s, double took_s, double estimated_s);

  int threads() const { return one_ ? 1 : full_; }

 private:
  int full_;
  bool one_ = false;
  bool have_last_ = false;
  double last_start_s_ = 0;
  double one_thread_took_s_ = 0;  // of the last step on one thread
};

// Test hook: computations on this thread take teams of min(n, pool) threads
// (0: the rules above again). Defined only in test builds (KAVLO_TEST_HOOKS).
void force_team_for_testing(int n);
// The team of the last computation on this thread, for tests that check the
// team a computation took. Defined only in test builds (KAVLO_TEST_HOOKS).
int last_team_for_testing();

}  // namespace vx_common
