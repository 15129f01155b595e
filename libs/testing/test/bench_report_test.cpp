/*
 * Checks the benchmark report: how two sides are run in turn and reduced to medians and a ratio,
 * how the printed line reads, how thread teams are counted, and how a busy core is set up beside a
 * figure. The tests share process-wide state, namely the team counter hook, the
 * KAVLO_BENCH_THREADS variable and the CPU affinity. Each test that changes one of these puts it
 * back or clears it at its end, since later tests read the same state.
 */
#include "kavlo/testing/bench_report.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>

namespace kb = kavlo::testing::bench;

TEST(BenchReport, AlternatesSidesAndTakesMediansAndTheirRatio) {
  // One loaded round (both sides slow) must not move the ratio.
  std::vector<char> order;
  const double ours_t[] = {2, 20, 2, 2, 2}, base_t[] = {1, 10, 1, 1, 1};
  int oi = 0, bi = 0;
  kb::Figures f = kb::alternate(
      5, [&] { order.push_back('o'); return ours_t[oi++]; }, [&] { order.push_back('b'); return base_t[bi++]; });
  // The side that goes first changes each round: ob, bo, ob, bo, ob.
  EXPECT_EQ(std::string(order.begin(), order.end()), "obboobbo" "ob");
  EXPECT_EQ(f.rounds, 5);
  EXPECT_DOUBLE_EQ(f.ours, 2);
  EXPECT_DOUBLE_EQ(f.baseline, 1);
  EXPECT_DOUBLE_EQ(f.ratio, 2);
}

TEST(BenchReport, RatioIsThatOfThePrintedMediansAndFewRoundsAreRaised) {
  // The medians of the two sides come from different rounds: the median of
  // the per-round ratios (1.5 here) would not be ours / baseline.
  kb::Figures f = kb::figures_of({90, 100, 80}, {60, 110, 130});
  EXPECT_DOUBLE_EQ(f.ours, 90);
  EXPECT_DOUBLE_EQ(f.baseline, 110);
  EXPECT_DOUBLE_EQ(f.ratio, 90.0 / 110.0);
  const std::string s = kb::format_line({"x vs y", 2, "GFLOP/s", "y", kb::ratio_at_least(0.95)}, f);
  EXPECT_NE(s.find("ours 90 GFLOP/s | baseline 110 GFLOP/s (y) | ratio 0.818 |"), std::string::npos) << s;
  EXPECT_NE(s.find("| met no | medians of 3 rounds"), std::string::npos) << s;

  int calls = 0;
  // One round is asked for, but kMinRounds are run; the comma expression counts the calls and
  // still returns a figure.
  EXPECT_EQ(kb::alternate(1, [&] { return ++calls, 1.0; }, [] { return 1.0; }).rounds, kb::kMinRounds);
  EXPECT_EQ(calls, kb::kMinRounds);
  // Two measured rounds (one failed) are no figure.
  EXPECT_NE(kb::format_line({"x", 1, "ms", "y", kb::ratio_at_most(2)}, kb::figures_of({1, 1, 0}, {1, 1, 1}))
                .find("| met failed | medians of 2 rounds"),
            std::string::npos);
}

TEST(BenchReport, RoundsWithAFailedSideAreLeftOutAndNoneIsAFailure) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A negative or NaN figure removes its whole round, not just one side, which leaves {1, 4}
  // against {2, 4}.
  kb::Figures f = kb::figures_of({1, -1, 3, 4}, {2, 2, nan, 4});
  EXPECT_EQ(f.rounds, 2);
  EXPECT_DOUBLE_EQ(f.ratio, 1.0);  // upper medians: 4 / 4
  const kb::Line line{"x vs y", 4, "ms", "y", kb::ratio_at_most(1.5)};
  EXPECT_NE(kb::format_line(line, kb::figures_of({-1}, {1})).find("| met failed | medians of 0 rounds"),
            std::string::npos);
}

TEST(BenchReport, LineCarriesFiguresAndWhetherTheGoalIsMet) {
  // Both directions are tried at the limit and beyond it: 3 / 2 meets "at most 1.5" and 7 / 10
  // meets "at least 0.7", so equality counts as met.
  struct Case {
    kb::Target t;
    double ours, base;
    const char* want;
  } cases[] = {
      {kb::ratio_at_most(1.5), 3, 2, "ratio 1.5 | goal ratio <= 1.5 | met yes"},
      {kb::ratio_at_most(1.5), 4, 2, "ratio 2 | goal ratio <= 1.5 | met no"},
      {kb::ratio_at_least(0.7), 7, 10, "ratio 0.7 | goal ratio >= 0.7 | met yes"},
      {kb::ratio_at_least(0.7), 6, 10, "ratio 0.6 | goal ratio >= 0.7 | met no"},
  };
  for (const Case& c : cases) {
    const std::string s =
        kb::format_line({"conv 48k", 8, "ms", "soxr VHQ", c.t}, kb::against_fixed({c.ours, c.ours, c.ours}, c.base));
    // rfind from position 0 can only match at the start, so this pins the line's prefix. The 8
    // threads asked for are printed as given, whatever number of CPUs is usable.
    EXPECT_EQ(s.rfind("target | conv 48k | threads 8 asked, " + std::to_string(kb::usable_cpus()) + " CPUs: " +
                          kb::cpu_list() + " | teams none counted | ours ",
                      0),
              0u)
        << s;
    EXPECT_NE(s.find("(soxr VHQ)"), std::string::npos) << s;
    EXPECT_NE(s.find(c.want), std::string::npos) << s;
  }
}

// A stand-in for a model library's count of teams by size.
std::vector<uint64_t> g_counts;
// Returns a copy, so a snapshot taken before a run does not change while the run adds to g_counts.
std::vector<uint64_t> fake_counts() { return g_counts; }
// The index is the team size and the value the number of computations made by such teams.
void computed_on(size_t team) {
  if (g_counts.size() <= team) g_counts.resize(team + 1);
  ++g_counts[team];
}

TEST(BenchReport, EachSidesTeamsAreCountedAndPrinted) {
  // Stays in force for the whole process until it is cleared with nullptr further down.
  kb::count_teams_with(fake_counts);
  // Starting from nonzero counts shows that only the differences across a run are used.
  g_counts = {0, 5, 0, 0, 7};  // earlier computations count for neither side
  // Ours takes teams of 4, 2 and 3 threads, the baseline always 4.
  int round = 0;
  // Ours computes twice a round, six times in all: 4+2, 4+3 and 4+4 threads make 21, a mean of
  // 3.5. The baseline computes three times.
  kb::Figures f = kb::alternate(
      3,
      [&] {
        computed_on(4);
        computed_on(static_cast<size_t>(2 + round++));
        return 2.0;
      },
      [] {
        computed_on(4);
        return 1.0;
      });
  EXPECT_EQ(f.ours_teams.computations, 6u);
  EXPECT_EQ(f.ours_teams.least, 2);
  EXPECT_EQ(f.ours_teams.most, 4);
  EXPECT_DOUBLE_EQ(f.ours_teams.mean(), (3 * 4 + 2 + 3 + 4) / 6.0);
  const std::string s = kb::format_line({"x vs y", 4, "ms", "y", kb::ratio_at_most(2)}, f);
  EXPECT_NE(s.find("| teams ours 3.5 mean (2-4) of 6 computations; baseline 4 (all 3 computations) | ours 2 ms"),
            std::string::npos)
      << s;

  // A meter adds up its spans and leaves out what happens between them.
  kb::TeamMeter m;
  // The team of 1 falls inside a span and the team of 8 between spans. The call operator then
  // measures a team of 2 as its own span and passes on the callable's result, so the totals are 2
  // computations and 1 + 2 = 3 threads.
  m.start();
  computed_on(1);
  m.stop();
  computed_on(8);
  EXPECT_EQ(m([] { return computed_on(2), 0; }), 0);
  EXPECT_EQ(m.teams().computations, 2u);
  EXPECT_EQ(m.teams().threads, 3u);
  m.stop();  // not started: nothing
  EXPECT_EQ(m.teams().computations, 2u);

  // A peer's side counts nothing, and nothing is counted without a count.
  f = kb::alternate(3, [] { return computed_on(1), 1.0; }, [] { return 1.0; });
  EXPECT_NE(kb::format_line({"x", 1, "ms", "y", kb::ratio_at_most(2)}, f)
                .find("| teams ours 1 (all 3 computations); baseline none counted |"),
            std::string::npos);
  // Also leaves the hook cleared for the tests that follow.
  kb::count_teams_with(nullptr);
  f = kb::alternate(3, [] { return computed_on(1), 1.0; }, [] { return 1.0; });
  EXPECT_EQ(f.ours_teams.computations, 0u);
  EXPECT_NE(kb::format_line({"x", 1, "ms", "y", kb::ratio_at_most(2)}, f).find("| teams none counted |"),
            std::string::npos);
}

TEST(BenchReport, ThreadCountsComeFromTheEnvironmentElseTheDefaultsAtMostTheUsableCpus) {
  // A null env means the variable is unset. Empty, non-numeric, zero and negative items are
  // dropped, as is "3y", and when nothing is left the defaults apply.
  struct Case {
    const char* env;
    std::vector<int> want;
  } cases[] = {
      {nullptr, {1, 8}}, {"", {1, 8}}, {"1,4,8", {1, 4, 8}}, {"4,,x,0,-2,3y,8", {4, 8}}, {"zero", {1, 8}},
  };
  for (const Case& c : cases) {
    if (c.env)
      setenv("KAVLO_BENCH_THREADS", c.env, 1);
    else
      unsetenv("KAVLO_BENCH_THREADS");
    // Counts are capped at the usable CPUs, so the expected lists hold only with 8 or more.
    if (kb::usable_cpus() >= 8) EXPECT_EQ(kb::thread_counts({1, 8}), c.want) << (c.env ? c.env : "(unset)");
  }

  // On one CPU (as under taskset -c N) every count is 1.
  cpu_set_t saved, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  // The lowest CPU this process may use, which need not be CPU 0.
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(kb::usable_cpus(), 1);
  setenv("KAVLO_BENCH_THREADS", "1,4,8", 1);
  // 1, 4 and 8 are all capped to 1, and the repeats collapse into one entry.
  EXPECT_EQ(kb::thread_counts({2}), std::vector<int>{1});
  unsetenv("KAVLO_BENCH_THREADS");
  EXPECT_EQ(kb::default_thread_counts(), std::vector<int>{1});
  // Restores the affinity before the defaults are checked on the full CPU set.
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  if (kb::usable_cpus() >= 8) EXPECT_EQ(kb::default_thread_counts(), (std::vector<int>{1, 2, 4, 8}));
  if (kb::usable_cpus() == 4) EXPECT_EQ(kb::default_thread_counts(), (std::vector<int>{1, 2, 4}));
}

TEST(BenchReport, BusyCoreRunsAChildOnTheLastUsableCpuUntilItGoes) {
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  // Ends as the highest-numbered CPU in the affinity mask.
  int last = -1;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &mine)) last = c;
  int pid = -1;
  {
    // The inner scope ends the load, while pid outlives it for the check below.
    kb::BusyCore load;
    ASSERT_TRUE(load.running());
    pid = load.pid();
    EXPECT_EQ(load.cpu(), last);
    cpu_set_t its;
    ASSERT_EQ(sched_getaffinity(pid, sizeof its, &its), 0);
    EXPECT_EQ(CPU_COUNT(&its), 1);
    EXPECT_TRUE(CPU_ISSET(last, &its));
  }
  // Signal 0 only probes for the process. It would still succeed on a zombie, so -1 shows that the
  // child was reaped as well.
  EXPECT_EQ(kill(pid, 0), -1);  // killed and reaped
  EXPECT_DOUBLE_EQ(kb::busy_core_goal(1).value, 2.2);
  // The goal for 4 threads is 4/3 with a tenth added, about 1.467; for one thread it is 2 with the
  // same tenth.
  EXPECT_DOUBLE_EQ(kb::busy_core_goal(4).value, 1.1 * 4 / 3);
}

// The load is another program, as a desktop's are: it shares none of the
// benchmark's pages, so what the figure writes while it runs costs no
// copy-on-write faults (a forked copy of the benchmark made every page the
// figure wrote fault once).
TEST(BenchReport, BusyCoreIsAnotherProgramThatSharesNoPages) {
  constexpr size_t kBytes = size_t(32) << 20;
  void* mem = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  madvise(mem, kBytes, MADV_NOHUGEPAGE);  // one fault per 4 KiB page, were they shared
  // volatile keeps the compiler from dropping stores that nothing reads back.
  auto* bytes = static_cast<volatile unsigned char*>(mem);
  const auto write_all = [&](unsigned char v) {
    // One store per 4 KiB page is enough to make that page fault.
    for (size_t i = 0; i < kBytes; i += 4096) bytes[i] = v;
  };
  const auto minor_faults = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
  };
  // Touches all pages once before the load starts, so that first-use faults are not counted later.
  write_all(1);
  {
    kb::BusyCore load;
    ASSERT_TRUE(load.running());
    const std::string exe = "/proc/" + std::to_string(load.pid()) + "/exe";
    // readlink adds no terminator, so the buffers are zeroed and their last byte is left out of
    // the length.
    char its[4096] = {}, mine[4096] = {};
    ASSERT_GT(readlink(exe.c_str(), its, sizeof its - 1), 0);
    ASSERT_GT(readlink("/proc/self/exe", mine, sizeof mine - 1), 0);
    EXPECT_STRNE(its, mine);
    const long before = minor_faults();
    write_all(2);
    // 32 MiB is 8192 pages, and shared ones would cost about as many faults. The limit of 256
    // leaves room for unrelated ones.
    EXPECT_LT(minor_faults() - before, 256) << "pages " << kBytes / 4096;
  }
  munmap(mem, kBytes);
}



TEST(BenchReport, AFigureBesideABusyProcessRunsItsThreadsOnTheCpusOfTheLoad) {
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &mine)) cpus.push_back(c);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  // A thread started before the subset is moved into it, and back after.
  std::atomic<bool> stop{false};
  // 0 means that the thread has not published its id yet.
  std::atomic<pid_t> tid{0};
  std::thread other([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (tid == 0) std::this_thread::yield();
  // Counts the CPUs one thread may run on, or -1 when the query fails.
  const auto count_of = [](pid_t t) {
    cpu_set_t s;
    CPU_ZERO(&s);
    return sched_getaffinity(t, sizeof s, &s) == 0 ? CPU_COUNT(&s) : -1;
  };
  int seen_busy = -1;
  // The callback checks, while a figure is being taken, that both this thread and the older one
  // are confined to two CPUs.
  kb::Figures f = kb::idle_and_busy(2, 3, [&] {
    EXPECT_EQ(kb::usable_cpus(), 2);
    EXPECT_EQ(count_of(tid), 2);
    return 1.0;
  });
  {
    // Sets up the same two CPUs and load again to learn which CPU the load takes.
    kb::CpuSubset two(2);
    EXPECT_EQ(two.cpus(), 2);
    kb::BusyCore load;
    ASSERT_TRUE(load.running());
    seen_busy = load.cpu();
  }
  EXPECT_EQ(seen_busy, cpus[1]);  // the load takes one of the figure's two CPUs
  EXPECT_EQ(f.rounds, 3);
  // Neighbouring CPUs print as a range such as "0-1", others as a list such as "0,2".
  const std::string two = std::to_string(cpus[0]) + (cpus[1] == cpus[0] + 1 ? "-" : ",") + std::to_string(cpus[1]);
  EXPECT_EQ(f.cpus, two + ", " + std::to_string(cpus[1]) + " kept busy");
  EXPECT_EQ(f.cpu_count, 2);
  const std::string line = kb::format_line({"x", 2, "s", "idle", kb::busy_core_goal(2)}, f);
  EXPECT_NE(line.find("| threads 2 asked, 2 CPUs: " + f.cpus + " |"), std::string::npos) << line;
  // Both the calling thread and the older one must have their full CPU set back.
  EXPECT_EQ(kb::usable_cpus(), static_cast<int>(cpus.size()));
  EXPECT_EQ(count_of(tid), static_cast<int>(cpus.size()));
  stop = true;
  other.join();
}
