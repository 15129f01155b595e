#include "vx_common/compute_team.hpp"

#include <fcntl.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <deque>
#include <cmath>
#include <mutex>
#include <string>
#include <utility>

namespace vx_common {

namespace {

// One core's pace, kept low so that an operation is rather thought larger
// than it is (a larger team, as before this rule) than smaller.
constexpr double kBytesPerNs = 20.0;  // memory traffic: 20 GB/s
constexpr double kFlopsPerNs = 50.0;  // products: 50 GFLOP/s
// The CPUs' busy time is read at most this often.
constexpr int64_t kSampleEveryNs = 100'000'000;

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t own_cpu_ns() {
  timespec ts{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return 0;
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

std::string read_proc_stat() {
  std::string out;
  const int fd = open("/proc/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[8192];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The per-CPU lines come first: the rest (interrupt counts) is not needed.
    if (out.find("\nintr") != std::string::npos || out.size() > (size_t{1} << 20)) break;
  }
  close(fd);
  return out;
}

std::vector<int> allowed_cpus() {
  std::vector<int> out;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return out;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) out.push_back(c);
  return out;
}

// One read of the CPUs' ticks and of this process's CPU time.
struct CpuReading {
  int64_t at_ns = 0;
  std::vector<CpuTicks> ticks;
  int64_t own_ns = 0;
};

// The process's view of the CPUs, shared by every computation.
struct CpuSample {
  std::mutex mu;  // the reader
  std::deque<CpuReading> readings;  // earlier reads, oldest first
  std::atomic<int64_t> next_ns{0};
  std::atomic<int> allowed{0};
  std::atomic<int> busy{0};
};

CpuSample& sample() {
  static auto* s = new CpuSample;
  return *s;
}

// The allowed CPUs and how many of them others keep busy, read again when
// the last read is older than kSampleEveryNs (by one computation at a time;
// the others take the last figures meanwhile).
void free_cpus(int* allowed, int* busy) {
  CpuSample& s = sample();
  const int64_t now = steady_ns();
  if (now >= s.next_ns.load(std::memory_order_relaxed)) {
    std::unique_lock lock(s.mu, std::try_to_lock);
    if (lock.owns_lock() && now >= s.next_ns.load(std::memory_order_relaxed)) {
      const std::vector<int> cpus = allowed_cpus();
      CpuReading r{now, parse_cpu_ticks(read_proc_stat()), own_cpu_ns()};
      std::vector<int64_t> at;
      for (const CpuReading& e : s.readings) at.push_back(e.at_ns);
      int b = 0;
      if (const int k = busy_baseline(at, now); k >= 0) {
        static const double ticks_per_ns = static_cast<double>(sysconf(_SC_CLK_TCK)) / 1e9;
        const CpuReading& base = s.readings[static_cast<size_t>(k)];
        b = others_busy_cpus(base.ticks, r.ticks, cpus, static_cast<double>(r.own_ns - base.own_ns) * ticks_per_ns);
        // Reads older than the one compared with are not needed again.
        s.readings.erase(s.readings.begin(), s.readings.begin() + k);
      }
      s.readings.push_back(std::move(r));
      s.allowed.store(static_cast<int>(cpus.size()), std::memory_order_relaxed);
      s.busy.store(b, std::memory_order_relaxed);
      s.next_ns.store(now + kSampleEveryNs, std::memory_order_relaxed);
    }
  }
  *allowed = s.allowed.load(std::memory_order_relaxed);
  *busy = s.busy.load(std::memory_order_relaxed);
}

thread_local double t_estimated_work_ns = 0;
// The work and team of the last computation sized on this thread.
thread_local GraphWork t_sized_work;
thread_local int t_sized_team = 1;

// The process's barrier cost, shared by every computation.
struct SharedBarrierCost {
  std::mutex mu;
  BarrierCost cost;
};

SharedBarrierCost& barrier_cost() {
  static auto* c = new SharedBarrierCost;
  return *c;
}

// The process's barrier cost and one-thread pace now.
std::pair<double, double> barrier_ns_and_pace_now() {
  SharedBarrierCost& c = barrier_cost();
  std::lock_guard lock(c.mu);
  const int64_t now = steady_ns();
  return {c.cost.ns(now), c.cost.one_thread_pace(now)};
}

bool barrier_probe_due() {
  SharedBarrierCost& c = barrier_cost();
  std::lock_guard lock(c.mu);
  return c.cost.probe_due(steady_ns());
}

// The teams sized so far, by size (pool_threads() keeps a pool at most
// GGML_MAX_N_THREADS).
std::atomic<uint64_t> g_team_counts[GGML_MAX_N_THREADS + 1];

int counted(int team) {
  g_team_counts[std::clamp(team, 1, GGML_MAX_N_THREADS)].fetch_add(1, std::memory_order_relaxed);
  return team;
}

#ifdef KAVLO_TEST_HOOKS
thread_local int t_last_team = 0;
thread_local int t_forced_team = 0;
#endif

double nbytes(const ggml_tensor* t) { return t ? static_cast<double>(ggml_nbytes(t)) : 0.0; }

double elements(const ggml_tensor* t) { return t ? static_cast<double>(ggml_nelements(t)) : 0.0; }

}  // namespace

std::vector<CpuTicks> parse_cpu_ticks(std::string_view stat) {
  std::vector<CpuTicks> out;
  size_t at = 0;
  while (at < stat.size()) {
    size_t end = stat.find('\n', at);
    if (end == std::string_view::npos) end = stat.size();
    const std::string_view line = stat.substr(at, end - at);
    at = end + 1;
    if (line.size() < 4 || line.substr(0, 3) != "cpu" || line[3] < '0' || line[3] > '9') continue;
    const char* p = line.data() + 3;
    const char* const e = line.data() + line.size();
    CpuTicks t;
    auto r = std::from_chars(p, e, t.cpu);
    if (r.ec != std::errc()) continue;
    p = r.ptr;
    // user nice system idle iowait irq softirq steal (guest time is in user)
    uint64_t f[8] = {};
    int got = 0;
    while (got < 8) {
      while (p < e && *p == ' ') ++p;
      if (p >= e) break;
      r = std::from_chars(p, e, f[got]);
      if (r.ec != std::errc()) break;
      p = r.ptr;
      ++got;
    }
    if (got < 4 || t.cpu < 0) continue;
    t.busy = f[0] + f[1] + f[2] + f[5] + f[6] + f[7];
    t.total = t.busy + f[3] + f[4];
    out.push_back(t);
  }
  return out;
}

int others_busy_cpus(const std::vector<CpuTicks>& before, const std::vector<CpuTicks>& after,
                     const std::vector<int>& allowed, double own_ticks) {
  const auto find = [](const std::vector<CpuTicks>& v, int cpu) -> const CpuTicks* {
    for (const CpuTicks& t : v)
      if (t.cpu == cpu) return &t;
    return nullptr;
  };
  double busy = 0, span = 0;
  int n = 0;
  for (int cpu : allowed) {
    const CpuTicks* a = find(before, cpu);
    const CpuTicks* b = find(after, cpu);
    if (!a || !b || b->busy < a->busy || b->total < a->total) continue;
    busy += static_cast<double>(b->busy - a->busy);
    span += static_cast<double>(b->total - a->total);
    ++n;
  }
  if (n == 0 || span <= 0) return 0;
  const double interval = span / n;  // each CPU's ticks in the interval
  const double others = std::max(0.0, (busy - std::max(0.0, own_ticks)) / interval);
  return std::clamp(static_cast<int>(std::floor(others + 0.65)), 0, n);
}

int busy_baseline(const std::vector<int64_t>& at_ns, int64_t now_ns) {
  if (at_ns.empty()) return -1;
  int oldest_recent = -1;
  for (size_t i = at_ns.size(); i-- > 0;) {
    const int64_t age = now_ns - at_ns[i];
    if (age > kBusyLongestWindowNs) break;
    if (age >= kBusyWindowNs) return static_cast<int>(i);
    oldest_recent = static_cast<int>(i);
  }
  return oldest_recent >= 0 ? oldest_recent : static_cast<int>(at_ns.size()) - 1;
}

int team_for_free_cpus(int requested, int allowed, int busy) {
  int team = requested;
  if (allowed > 0) team = std::min(team, allowed - std::max(0, busy));
  return std::max(1, team);
}

GraphWork graph_work(const ggml_cgraph* graph) {
  GraphWork w;
  const int n = graph ? ggml_graph_n_nodes(const_cast<ggml_cgraph*>(graph)) : 0;
  for (int i = 0; i < n; ++i) {
    const ggml_tensor* t = ggml_graph_node(const_cast<ggml_cgraph*>(graph), i);
    switch (t->op) {
      case GGML_OP_NONE:
      case GGML_OP_RESHAPE:
      case GGML_OP_VIEW:
      case GGML_OP_PERMUTE:
      case GGML_OP_TRANSPOSE:
        continue;
      default:
        break;
    }
    const ggml_tensor* a = t->src[0];
    const ggml_tensor* b = t->src[1];
    double bytes = nbytes(t), flops = 0;
    for (const ggml_tensor* s : t->src) bytes += nbytes(s);
    switch (t->op) {
      case GGML_OP_MUL_MAT:
      case GGML_OP_MUL_MAT_ID:
      case GGML_OP_OUT_PROD:
        // Every output element is a dot product along the first source's rows.
        if (a) flops = 2.0 * elements(t) * static_cast<double>(a->ne[0]);
        break;
      case GGML_OP_FLASH_ATTN_EXT:
        // Scores and the weighted sum: 4 D per query and key.
        if (a && b) flops = 4.0 * elements(a) * static_cast<double>(b->ne[1]);
        break;
      case GGML_OP_GET_ROWS:
        // Reads only the rows it takes.
        bytes = 2.0 * nbytes(t) + nbytes(b);
        break;
      case GGML_OP_CONV_2D:
      case GGML_OP_CONV_2D_DW:
      case GGML_OP_CONV_TRANSPOSE_1D:
      case GGML_OP_CONV_TRANSPOSE_2D:
      case GGML_OP_CUSTOM:
      case GGML_OP_MAP_CUSTOM1:
      case GGML_OP_MAP_CUSTOM2:
      case GGML_OP_MAP_CUSTOM3:
        // Work this code cannot see: taken as a dot product along the
        // first source's rows for every output element, more than most.
        if (a) flops = 2.0 * elements(t) * static_cast<double>(a->ne[0]);
        break;
      default:
        break;
    }
    const double memory_ns = bytes / kBytesPerNs, arithmetic_ns = flops / kFlopsPerNs;
    w.ns += std::max(memory_ns, arithmetic_ns);
    if (memory_ns >= arithmetic_ns) w.memory_ns += memory_ns;
    ++w.barriers;
  }
  return w;
}

int team_for_work(const GraphWork& work, int most, double barrier_ns, double one_thread_pace) {
  barrier_ns = std::max(barrier_ns, kBarrierNs);
  const double work_ns = work.ns * std::max(1.0, one_thread_pace);
  int best = 1;
  double best_ns = work_ns;
  for (int t = 2; t <= most; ++t) {
    const double ns = work_ns / t + static_cast<double>(work.barriers) * barrier_ns * std::log2(t);
    if (ns < best_ns) best = t, best_ns = ns;
  }
  return best;
}

int compute_team(int pool_threads, const ggml_cgraph* graph) {
  int team = std::max(1, pool_threads);
  t_sized_work = {};
  t_sized_team = 1;
#ifdef KAVLO_TEST_HOOKS
  if (t_forced_team > 0) {
    t_last_team = std::min(team, t_forced_team);
    return counted(t_last_team);
  }
#endif
  if (team > 1) {
    GraphWork work;
    if (graph) {
      work = graph_work(graph);
      t_estimated_work_ns += work.ns;
    }
    int allowed = 0, busy = 0;
    free_cpus(&allowed, &busy);
    team = team_for_free_cpus(team, allowed, busy);
    if (team > 1 && graph) {
      const auto [barrier_ns, one_thread_pace] = barrier_ns_and_pace_now();
      const int learnt = team_for_work(work, team, barrier_ns, one_thread_pace);
      const int plain = team_for_work(work, team, kBarrierNs, one_thread_pace);
      // Now and then the team the graph would take at a barrier's plain
      // cost, whose time shows whether the learnt cost still holds.
      team = learnt < plain && barrier_probe_due() ? plain : learnt;
      t_sized_work = work;
    }
  }
  t_sized_team = team;
#ifdef KAVLO_TEST_HOOKS
  t_last_team = team;
#endif
  return counted(team);
}

std::vector<uint64_t> team_counts() {
  std::vector<uint64_t> out(GGML_MAX_N_THREADS + 1);
  size_t end = 1;
  for (size_t n = 1; n < out.size(); ++n)
    if ((out[n] = g_team_counts[n].load(std::memory_order_relaxed)) > 0) end = n + 1;
  out.resize(end);
  return out;
}

void team_computed(double took_ns) {
  const GraphWork work = t_sized_work;
  const int team = t_sized_team;
  t_sized_work = {};
  t_sized_team = 1;
  if (team < 1 || work.barriers <= 0) return;
  SharedBarrierCost& c = barrier_cost();
  std::lock_guard lock(c.mu);
  c.cost.observe(work, team, took_ns, steady_ns());
}

namespace {
// A held excess `now` moved by `weight` toward an observed one, neither
// below 0.
double moved_toward(double now, double observed, double weight) {
  return std::max(0.0, now + weight * (std::max(0.0, observed) - now));
}

// What `held` (above its floor, at `at_ns`) keeps at `now_ns`: half of it
// every kBarrierHalfLifeNs.
double faded(double held, int64_t at_ns, int64_t now_ns) {
  if (held <= 0.0) return 0.0;
  const double halves = static_cast<double>(std::max<int64_t>(0, now_ns - at_ns)) / BarrierCost::kBarrierHalfLifeNs;
  return held * std::exp2(-halves);
}
}  // namespace

double BarrierCost::ns(int64_t now_ns) const { return kBarrierNs + faded(excess_ns_, at_ns_, now_ns); }

double BarrierCost::pace(int64_t now_ns) const { return 1.0 + faded(slow_, pace_at_ns_, now_ns); }

double BarrierCost::one_thread_pace(int64_t now_ns) const { return 1.0 + faded(one_slow_, one_at_ns_, now_ns); }

void BarrierCost::observe(const GraphWork& work, int team, double took_ns, int64_t now_ns) {
  if (team < 1 || work.barriers <= 0 || !std::isfinite(took_ns) || !(work.ns > 0.0)) return;
  // A new observation counts for up to this much of the average, as much
  // from kFullBarriers barriers on: a graph of a few barriers tells little of
  // them (the wake-up of the team at its start weighs most there).
  constexpr double kWeight = 0.25;
  if (team == 1) {
    if (work.ns < kMinOneThreadNs) return;
    one_slow_ = moved_toward(one_thread_pace(now_ns) - 1.0, took_ns / work.ns - 1.0, kWeight);
    one_at_ns_ = now_ns;
    return;
  }
  constexpr double kFullBarriers = 64.0;
  const double barriers_log = static_cast<double>(work.barriers) * std::log2(team);
  const double share = work.ns / team;
  if (barriers_log * kBarrierNs < kMinBarrierShare * share) {
    // The pace of the work: its barriers cannot explain its time.
    slow_ = moved_toward(pace(now_ns) - 1.0, took_ns / share - 1.0, kWeight);
    pace_at_ns_ = now_ns;
    return;
  }
  const double weight = kWeight * std::min(1.0, static_cast<double>(work.barriers) / kFullBarriers);
  // The estimate may fall short of a graph's time by up to half of it: only
  // what a team takes beyond twice its estimated share (or its memory
  // traffic on one core, when more), at the pace the work goes (of large
  // operations, or of one thread where that is slower), is its barriers'.
  constexpr double kShareSlack = 2.0;
  const double floor_ns = std::max(share, work.memory_ns);
  const double at_pace = std::max(pace(now_ns), one_thread_pace(now_ns));
  const double beyond = std::max(0.0, took_ns - kShareSlack * at_pace * floor_ns);
  excess_ns_ = moved_toward(ns(now_ns) - kBarrierNs, beyond / barriers_log - kBarrierNs, weight);
  at_ns_ = now_ns;
}

bool BarrierCost::probe_due(int64_t now_ns) {
  if (probed_at_ns_ != INT64_MIN && now_ns - probed_at_ns_ < kProbeEveryNs) return false;
  probed_at_ns_ = now_ns;
  return true;
}

double estimated_work_ns() { return t_estimated_work_ns; }

int PacedTeam::after_step(double start_s, double took_s, double estimated_s) {
  const bool first = !have_last_;
  const double period = start_s - last_start_s_;
  have_last_ = true;
  last_start_s_ = start_s;
  if (one_) one_thread_took_s_ = took_s;
  if (first || full_ <= 1 || period <= 0.0) return threads();
  // Once steps ran on one thread, the last one's time counts too, unless
  // the team's time on every thread shows less.
  const double remembered = one_thread_took_s_ > 0.0 ? std::min(one_thread_took_s_, took_s * full_) : 0.0;
  if (!one_ && std::max(estimated_s, remembered) < 0.25 * period)
    one_ = true;
  else if (one_ && took_s > 0.5 * period)
    one_ = false;
  return threads();
}

#ifdef KAVLO_TEST_HOOKS
void force_team_for_testing(int n) { t_forced_team = std::max(0, n); }
int last_team_for_testing() { return t_last_team; }
#endif

}  // namespace vx_common
