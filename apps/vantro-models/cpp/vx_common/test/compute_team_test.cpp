// The team a graph computation takes: from /proc/stat samples (the CPUs
// other processes keep busy), from a graph's work against its barriers, and
// the same results whatever team is chosen.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include "vx_common/compute.hpp"
#include "vx_common/compute_team.hpp"
#include "vx_common/thread_pool.hpp"

namespace {

// One CPU's counters: user, nice, system, idle, iowait, irq, softirq, steal.
struct Cpu {
  int id;
  uint64_t user, nice, system, idle, iowait, irq, softirq, steal;
};

std::string stat_text(const std::vector<Cpu>& cpus) {
  std::string s = "cpu  1 2 3 4 5 6 7 8 0 0\n";  // the sum line, never read
  for (const Cpu& c : cpus)
    s += "cpu" + std::to_string(c.id) + " " + std::to_string(c.user) + " " + std::to_string(c.nice) + " " +
         std::to_string(c.system) + " " + std::to_string(c.idle) + " " + std::to_string(c.iowait) + " " +
         std::to_string(c.irq) + " " + std::to_string(c.softirq) + " " + std::to_string(c.steal) + " 0 0\n";
  return s + "intr 12345 0 0\nctxt 99\n";
}

// A CPU's counters 100 ticks after every CPU stood at user 500, idle 500:
// `busy` more user ticks, `steal` and `iowait` ticks, idle the rest.
Cpu after(int id, uint64_t busy = 0, uint64_t steal = 0, uint64_t iowait = 0) {
  return {id, 500 + busy, 0, 0, 500 + 100 - busy - steal - iowait, iowait, 0, 0, steal};
}

TEST(ComputeTeam, TheTeamTakesTheCpusOtherProcessesLeaveFree) {
  struct Case {
    const char* what;
    std::vector<Cpu> later;      // 100 ticks after the first sample
    std::vector<int> allowed;    // the CPUs the process may use
    double own;                  // this process's ticks meanwhile
    int requested;
    int busy, team;
  } cases[] = {
      {"idle, our two threads all the time", {after(0, 100), after(1, 100)}, {0, 1}, 200, 2, 0, 2},
      {"a busy process shares CPU 1 with one of our two", {after(0, 100), after(1, 100)}, {0, 1}, 150, 2, 1, 1},
      {"the same once we run on one thread", {after(0, 100), after(1, 100)}, {0, 1}, 100, 2, 1, 1},
      {"nothing of ours ran, one CPU busy", {after(0, 0), after(1, 100)}, {0, 1}, 0, 2, 1, 1},
      {"four CPUs, one busy beside our four", {after(0, 100), after(1, 100), after(2, 100), after(3, 100)},
       {0, 1, 2, 3}, 350, 4, 1, 3},
      {"five CPUs, one busy, four asked: a free CPU is left",
       {after(0, 100), after(1, 100), after(2, 100), after(3, 100), after(4, 0)},
       {0, 1, 2, 3, 4}, 300, 4, 1, 4},
      {"light load on both (a tenth each) is no busy CPU", {after(0, 10), after(1, 10)}, {0, 1}, 0, 2, 0, 2},
      {"two fifths of one CPU is one", {after(0, 40), after(1, 0)}, {0, 1}, 0, 2, 1, 1},
      {"busy CPUs outside our mask do not count", {after(0, 100), after(1, 100), after(2, 0), after(3, 0)},
       {2, 3}, 0, 2, 0, 2},
      {"time the host takes away (steal) is busy", {after(0, 0), after(1, 0, 90)}, {0, 1}, 0, 2, 1, 1},
      {"waiting for the disk (iowait) is idle", {after(0, 0, 0, 90), after(1, 0, 0, 90)}, {0, 1}, 0, 2, 0, 2},
      {"two of eight busy, eight asked", {after(0, 100), after(1, 100), after(2, 50), after(3, 50),
                                          after(4, 50), after(5, 50), after(6, 50), after(7, 50)},
       {0, 1, 2, 3, 4, 5, 6, 7}, 300, 8, 2, 6},
      {"one thread asked stays one", {after(0, 100), after(1, 100)}, {0, 1}, 0, 1, 2, 1},
      {"a CPU gone from the second sample is left out", {after(0, 100)}, {0, 1}, 0, 2, 1, 1},
      {"counters that went back are left out", {{0, 100, 0, 0, 100, 0, 0, 0, 0}, {1, 100, 0, 0, 100, 0, 0, 0, 0}}, {0, 1}, 0, 2, 0, 2},
  };
  for (const Case& c : cases) {
    std::vector<Cpu> before;
    for (int id = 0; id < 8; ++id) before.push_back({id, 500, 0, 0, 500, 0, 0, 0, 0});
    const auto b = vx_common::parse_cpu_ticks(stat_text(before));
    const auto a = vx_common::parse_cpu_ticks(stat_text(c.later));
    ASSERT_EQ(b.size(), 8u);
    const int busy = vx_common::others_busy_cpus(b, a, c.allowed, c.own);
    EXPECT_EQ(busy, c.busy) << c.what;
    EXPECT_EQ(vx_common::team_for_free_cpus(c.requested, static_cast<int>(c.allowed.size()), busy), c.team) << c.what;
  }
  // No sample, or nothing allowed: nobody is known to be busy.
  EXPECT_EQ(vx_common::others_busy_cpus({}, {}, {0, 1}, 0), 0);
  EXPECT_EQ(vx_common::team_for_free_cpus(4, 0, 0), 4);
  EXPECT_EQ(vx_common::team_for_free_cpus(4, 2, 5), 1);
}

TEST(ComputeTeam, BusyTimeIsReadOverAWindowOfSeveralReads) {
  constexpr int64_t kMs = 1'000'000;
  const struct {
    std::vector<int64_t> at;
    int64_t now;
    int want;
  } cases[] = {
      {{}, 100 * kMs, -1},                                            // the first read
      {{0}, 100 * kMs, 0},                                            // only a recent one: the oldest
      {{0, 100 * kMs, 200 * kMs, 300 * kMs}, 400 * kMs, 0},           // exactly the window
      {{0, 100 * kMs, 200 * kMs, 300 * kMs}, 550 * kMs, 1},           // the newest old enough
      {{0, 5000 * kMs}, 5100 * kMs, 1},                               // after a pause: the recent one
      {{0}, 5000 * kMs, 0},                                           // only an old one: that one
      {{0, 100 * kMs, 2000 * kMs}, 2500 * kMs, 2},
      {{0, 1000 * kMs, 1300 * kMs}, 1500 * kMs, 1},                   // within the longest window
  };
  for (const auto& c : cases) EXPECT_EQ(vx_common::busy_baseline(c.at, c.now), c.want) << c.now;
}

TEST(ComputeTeam, ProcStatLinesAreReadAndMalformedOnesLeftOut) {
  const auto t = vx_common::parse_cpu_ticks(
      "cpu  9 9 9 9\ncpu0 10 1 2 300 4 5 6 7 0 0\ncpu\ncpuX 1 2 3 4\ncpu1 abc\ncpu2 1 2\ncpu3 1 2 3 4\n"
      "intr 1 2\ncpu12 5 0 0 95");
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].cpu, 0);
  EXPECT_EQ(t[0].busy, 10u + 1 + 2 + 5 + 6 + 7);
  EXPECT_EQ(t[0].total, t[0].busy + 300 + 4);
  EXPECT_EQ(t[1].cpu, 3);  // an old kernel's four counters
  EXPECT_EQ(t[1].busy, 6u);
  EXPECT_EQ(t[2].cpu, 12);
  EXPECT_EQ(t[2].total, 100u);
}

TEST(ComputeTeam, SmallOperationsTakeFewerThreadsThanLargeOnes) {
  struct Case {
    double ns;
    int barriers, most, team;
  } cases[] = {
      {5'000, 10, 4, 1},           // 0.5 us an operation: a barrier costs more
      {0, 0, 8, 1},                // nothing to do
      {3'000 * 20.0, 20, 8, 2},    // 3 us an operation: two threads
      {8'000 * 30.0, 30, 8, 6},    // 8 us
      {40'000 * 30.0, 30, 4, 4},   // 40 us: all there are
      {13'500, 1, 8, 8},           // one product
      {100'000'000, 100, 8, 8},    // an encoder's worth
      {100'000'000, 100, 64, 64},  // and on a large machine
  };
  for (const Case& c : cases)
    EXPECT_EQ(vx_common::team_for_work({c.ns, c.barriers}, c.most), c.team) << c.ns << " ns, " << c.barriers;

  // A product of a 256 x 256 F32 matrix and 4 columns, viewed and reshaped:
  // one operation with a barrier, the views none.
  ggml_init_params p{16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(p);
  ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 256, 256);
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 256, 4);
  ggml_tensor* y = ggml_reshape_1d(ctx, ggml_mul_mat(ctx, w, x), 1024);
  ggml_cgraph* g = ggml_new_graph(ctx);
  ggml_build_forward_expand(g, ggml_view_1d(ctx, y, 512, 0));
  const vx_common::GraphWork work = vx_common::graph_work(g);
  EXPECT_EQ(work.barriers, 1);
  // 2 * 256 * 256 * 4 FLOP against 264 KiB of memory traffic at one core.
  EXPECT_GT(work.ns, 10'000.0);
  EXPECT_LT(work.ns, 20'000.0);
  ggml_free(ctx);
}

// A graph of several kinds of operation (products with F16 weights, a
// softmax, a norm, element-wise steps) on a backend with a pool of 4.
TEST(ComputeTeam, AGraphGivesTheSameResultOnWhateverTeamItTakes) {
  if (!vx_common::test_hooks_available()) GTEST_SKIP() << "needs the test build";
  ggml_backend_t backend = ggml_backend_cpu_init();
  ASSERT_NE(backend, nullptr);
  vx_common::ThreadPool pool;
  pool.attach(backend, 4, vx_common::PoolWait::Sleep);
  const int pool_threads = pool.n_threads();
  ggml_init_params p{32 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(p);
  ggml_tensor* w1 = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 96, 160);
  ggml_tensor* w2 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 160, 64);
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 96, 37);
  ggml_tensor* h = ggml_gelu(ctx, ggml_mul_mat(ctx, w1, x));
  h = ggml_soft_max(ctx, ggml_norm(ctx, h, 1e-5f));
  ggml_tensor* y = ggml_add(ctx, ggml_mul_mat(ctx, w2, ggml_scale(ctx, h, 3.0f)), ggml_sum_rows(ctx, x));
  ggml_cgraph* g = ggml_new_graph(ctx);
  ggml_build_forward_expand(g, y);
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
  ASSERT_NE(buf, nullptr);
  const auto fill = [](ggml_tensor* t, int seed) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>((i * 7919 + seed * 31) % 97) / 97.0f - 0.5f;
    if (t->type == GGML_TYPE_F16) {
      std::vector<ggml_fp16_t> h16(v.size());
      ggml_fp32_to_fp16_row(v.data(), h16.data(), static_cast<int64_t>(v.size()));
      ggml_backend_tensor_set(t, h16.data(), 0, h16.size() * sizeof(ggml_fp16_t));
    } else {
      ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
    }
  };
  fill(w1, 1);
  fill(w2, 2);
  fill(x, 3);
  const auto run = [&](int team) {
    vx_common::force_team_for_testing(team);
    EXPECT_TRUE(vx_common::compute_graph(backend, g));
    EXPECT_EQ(vx_common::last_team_for_testing(), std::min(team, pool_threads));
    std::vector<float> out(static_cast<size_t>(ggml_nelements(y)));
    ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
    return out;
  };
  const std::vector<float> one = run(1);
  for (int team : {4, 2, 3, 1, 4}) EXPECT_EQ(run(team), one) << "team " << team;
  // And on the team the rules choose.
  vx_common::force_team_for_testing(0);
  ASSERT_TRUE(vx_common::compute_graph(backend, g));
  EXPECT_GE(vx_common::last_team_for_testing(), 1);
  EXPECT_LE(vx_common::last_team_for_testing(), pool_threads);
  std::vector<float> chosen(one.size());
  ggml_backend_tensor_get(y, chosen.data(), 0, chosen.size() * sizeof(float));
  EXPECT_EQ(chosen, one);
  ggml_backend_buffer_free(buf);
  ggml_free(ctx);
  ggml_backend_free(backend);
}

}  // namespace

// Steps of a live stream, one every 0.5 s, on a team of 4: each line is one
// step (when it started, what it took, its estimated one-thread time) and
// the threads the next steps take.
TEST(ComputeTeam, PacedStepsThatTakeLittleOfTheirPeriodRunOnOneThread) {
  struct Step {
    double start, took, estimated;
    int threads;
  };
  const auto run = [](int full, const std::vector<Step>& steps, const char* what) {
    vx_common::PacedTeam team(full);
    EXPECT_EQ(team.threads(), full) << what;
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step& s = steps[i];
      EXPECT_EQ(team.after_step(s.start, s.took, s.estimated), s.threads) << what << ", step " << i;
      EXPECT_EQ(team.threads(), s.threads) << what << ", step " << i;
    }
  };
  // The first step has no period yet; the second takes a tenth of it.
  run(4, {{10.0, 0.012, 0.048, 4}, {10.5, 0.012, 0.048, 1}, {11.0, 0.05, 0, 1}}, "light steps");
  // A team that waits at its barriers takes longer than its share of the
  // work: the estimate, not its time on every thread, says the step fits.
  run(4, {{10.0, 0.3, 0.04, 4}, {10.5, 0.3, 0.04, 1}, {11.0, 0.045, 0, 1}}, "a slow team");
  // Work of more than a quarter of the period keeps the team.
  run(4, {{10.0, 0.04, 0.16, 4}, {10.5, 0.04, 0.16, 4}, {11.0, 0.04, 0.16, 4}}, "heavy steps");
  // Back to back (a recording read as fast as it goes): the team.
  run(4, {{10.0, 0.01, 0.04, 4}, {10.01, 0.01, 0.04, 4}, {10.02, 0.01, 0.04, 4}}, "back to back");
  // One thread that takes more than half of the period gives the team back,
  // and the team stays while that time counts, until the team's own time
  // on every thread shows the work fits again.
  run(4,
      {{10.0, 0.01, 0.04, 4},
       {10.5, 0.01, 0.04, 1},
       {11.0, 0.3, 0, 4},
       {11.5, 0.1, 0.04, 4},
       {12.0, 0.02, 0.04, 1}},
      "one thread too slow");
  // A pool of one thread has nothing to choose.
  run(1, {{10.0, 0.3, 0, 1}, {10.5, 0.3, 0, 1}}, "one thread");
}

// The estimate of the graphs a pool of more than one thread computes adds
// up on the computing thread; a pool of one thread adds nothing.
TEST(ComputeTeam, TheEstimatedWorkOfAPoolsGraphsAddsUp) {
  ggml_init_params p{16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(p);
  ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 256, 256);
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 256, 4);
  ggml_cgraph* g = ggml_new_graph(ctx);
  ggml_build_forward_expand(g, ggml_mul_mat(ctx, w, x));
  const double one = vx_common::graph_work(g).ns;
  const double before = vx_common::estimated_work_ns();
  (void)vx_common::compute_team(4, g);
  (void)vx_common::compute_team(4, g);
  EXPECT_DOUBLE_EQ(vx_common::estimated_work_ns() - before, 2 * one);
  (void)vx_common::compute_team(1, g);
  (void)vx_common::compute_team(4, nullptr);
  EXPECT_DOUBLE_EQ(vx_common::estimated_work_ns() - before, 2 * one);
  ggml_free(ctx);
}

// Every team sized is counted by its size, whatever rule chose it, so that
// a benchmark can tell the teams its computations took.
TEST(ComputeTeam, TheTeamsSizedAreCountedBySize) {
  if (!vx_common::test_hooks_available()) GTEST_SKIP() << "needs the test build";
  const auto count = [](const std::vector<uint64_t>& c, size_t n) { return n < c.size() ? c[n] : 0; };
  const std::vector<uint64_t> before = vx_common::team_counts();
  vx_common::force_team_for_testing(3);
  EXPECT_EQ(vx_common::compute_team(8, nullptr), 3);
  EXPECT_EQ(vx_common::compute_team(2, nullptr), 2);  // at most the pool
  vx_common::force_team_for_testing(0);
  EXPECT_EQ(vx_common::compute_team(1, nullptr), 1);
  const std::vector<uint64_t> after = vx_common::team_counts();
  ASSERT_GE(after.size(), 4u);
  EXPECT_EQ(after[0], 0u);
  for (size_t n = 1; n <= 3; ++n) EXPECT_EQ(count(after, n) - count(before, n), 1u) << "teams of " << n;
  for (size_t n = 4; n < after.size(); ++n) EXPECT_EQ(count(after, n), count(before, n)) << "teams of " << n;
  EXPECT_GT(after.back(), 0u);  // it ends at the largest team sized
}

// The barrier cost learnt from the teams' times: a team that took far more
// than its share of the work teaches a cost that sends graphs of small
// operations to one thread while large ones keep their team; a team that
// took its share brings it down, and without new computations it fades.
TEST(ComputeTeam, TheBarrierCostIsLearntFromTheTeamsTimes) {
  using vx_common::BarrierCost;
  using vx_common::kBarrierNs;
  constexpr int64_t kSecond = 1'000'000'000;
  const vx_common::GraphWork step{10'000'000, 100};     // 10 ms of work, 100 barriers
  const vx_common::GraphWork token{2'000'000, 44};      // a decoder token's graph
  const vx_common::GraphWork encoder{200'000'000, 183};  // an encoder's
  BarrierCost cost;
  EXPECT_EQ(cost.ns(0), kBarrierNs);
  EXPECT_EQ(vx_common::team_for_work(token, 4, cost.ns(0)), 4);

  // A team that took more than its estimated share, but less than twice
  // it (an estimate a little short), shows nothing of its barriers.
  cost.observe(step, 4, 1.8 * step.ns / 4, 0);
  EXPECT_EQ(cost.ns(0), kBarrierNs);

  // Teams of 4 that wake a sleeping worker at every barrier: 200 us a
  // barrier and log2 of the team beyond twice their share.
  const double slow = 2 * step.ns / 4 + 100 * 2 * 200'000.0;
  for (int i = 0; i < 20; ++i) cost.observe(step, 4, slow, 10 * kSecond);
  EXPECT_NEAR(cost.ns(10 * kSecond), 200'000.0, 1'000.0);
  EXPECT_EQ(vx_common::team_for_work(token, 4, cost.ns(10 * kSecond)), 1);
  EXPECT_GT(vx_common::team_for_work(encoder, 4, cost.ns(10 * kSecond)), 1);

  // A graph of a few barriers moves it little.
  BarrierCost small;
  small.observe({200'000, 7}, 3, 2'000'000, 0);
  EXPECT_LT(small.ns(0), 10'000.0);

  // Nothing new for a minute halves what it holds beyond kBarrierNs.
  EXPECT_NEAR(cost.ns(70 * kSecond) - kBarrierNs, (cost.ns(10 * kSecond) - kBarrierNs) / 2, 1.0);

  // A team of one, a graph without barriers or a time that is no time
  // tells nothing of the barriers.
  const double before = cost.ns(10 * kSecond);
  cost.observe(step, 1, 0, 10 * kSecond);
  cost.observe({1'000'000, 0}, 4, 0, 10 * kSecond);
  cost.observe(step, 4, std::numeric_limits<double>::quiet_NaN(), 10 * kSecond);
  EXPECT_EQ(cost.ns(10 * kSecond), before);

  // Teams that took their share bring it back to kBarrierNs.
  for (int i = 0; i < 60; ++i) cost.observe(step, 4, step.ns / 4, 10 * kSecond);
  EXPECT_NEAR(cost.ns(10 * kSecond), kBarrierNs, 10.0);
  EXPECT_EQ(vx_common::team_for_work(token, 4, cost.ns(10 * kSecond)), 4);
}

// A cost learnt while a CPU was shared sends token steps to one thread,
// whose times teach nothing: once a second such a graph runs on the team
// the plain cost gives it, and teams that take their share bring the
// threads back within seconds, not after the minute the cost takes to fade.
TEST(ComputeTeam, ALearntBarrierCostIsProbedAgainEverySecond) {
  using vx_common::BarrierCost;
  constexpr int64_t kSecond = 1'000'000'000;
  const vx_common::GraphWork step{10'000'000, 100};
  const vx_common::GraphWork token{2'000'000, 44};
  BarrierCost cost;
  const double slow = 2 * step.ns / 4 + 100 * 2 * 200'000.0;
  for (int i = 0; i < 20; ++i) cost.observe(step, 4, slow, 10 * kSecond);
  ASSERT_EQ(vx_common::team_for_work(token, 4, cost.ns(10 * kSecond)), 1);
  EXPECT_TRUE(cost.probe_due(10 * kSecond));
  EXPECT_FALSE(cost.probe_due(10 * kSecond + kSecond / 2));
  EXPECT_TRUE(cost.probe_due(11 * kSecond));
  // The probes find teams that take their share.
  int64_t now = 11 * kSecond;
  int seconds = 0;
  while (vx_common::team_for_work(token, 4, cost.ns(now)) < 4 && seconds < 60) {
    now += kSecond;
    ++seconds;
    ASSERT_TRUE(cost.probe_due(now));
    cost.observe(step, 4, step.ns / 4, now);
  }
  EXPECT_LT(seconds, 20);
}

// A decoder's token step streams its weights: on a team it takes about as
// long as that traffic on a core or two, which is no barrier's cost, and
// its team must not shrink for it. Steps slower than that still teach one.
TEST(ComputeTeam, MemoryTrafficThatTakesItsTimeTeachesNoBarrierCost) {
  using vx_common::BarrierCost;
  using vx_common::kBarrierNs;
  constexpr int64_t kSecond = 1'000'000'000;
  // 59 ms of weights at one core's speed, 564 barriers.
  const vx_common::GraphWork token{59'000'000, 564, 59'000'000};
  BarrierCost cost;
  // On 8 threads at the memory's pace (67 ms; 7.4 ms is its share).
  for (int i = 0; i < 30; ++i) cost.observe(token, 8, 67'000'000, 10 * kSecond);
  EXPECT_EQ(cost.ns(10 * kSecond), kBarrierNs);
  EXPECT_EQ(vx_common::team_for_work(token, 8, cost.ns(10 * kSecond)), 8);
  // The same time from a graph whose work is arithmetic is its barriers'.
  BarrierCost arithmetic;
  for (int i = 0; i < 30; ++i) arithmetic.observe({59'000'000, 564}, 8, 67'000'000, 10 * kSecond);
  EXPECT_GT(arithmetic.ns(10 * kSecond), 20'000.0);
  // Steps that wake a sleeping worker at every barrier: 300 us a barrier and
  // log2 of the team beyond twice their traffic.
  for (int i = 0; i < 30; ++i) cost.observe(token, 8, 2 * 59'000'000.0 + 564 * 3 * 300'000.0, 10 * kSecond);
  EXPECT_NEAR(cost.ns(10 * kSecond), 300'000.0, 3'000.0);
  EXPECT_LT(vx_common::team_for_work(token, 8, cost.ns(10 * kSecond)), 8);

  // graph_work tells a product of one column (traffic) from one of many
  // (arithmetic).
  ggml_init_params p{16 * ggml_tensor_overhead() + 2 * ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(p);
  ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 1024, 1024);
  ggml_tensor* one = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1024, 1);
  ggml_tensor* many = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1024, 512);
  for (ggml_tensor* x : {one, many}) {
    ggml_cgraph* g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, ggml_mul_mat(ctx, w, x));
    const vx_common::GraphWork work = vx_common::graph_work(g);
    if (x == one)
      EXPECT_EQ(work.memory_ns, work.ns);
    else
      EXPECT_EQ(work.memory_ns, 0.0);
  }
  ggml_free(ctx);
}

// Graphs of large operations that go slower than their estimate (the host
// of a virtual machine takes the CPUs a part of the time) teach the pace of
// the work, not a barrier cost: a decoder's token steps keep their team, and
// their barriers are charged only what they take beyond that pace.
TEST(ComputeTeam, LargeOperationsThatGoSlowTeachThePaceOfTheWork) {
  using vx_common::BarrierCost;
  using vx_common::kBarrierNs;
  constexpr int64_t kSecond = 1'000'000'000;
  const vx_common::GraphWork encoder{2'000'000'000, 368};  // 2 s of work, 368 barriers
  const vx_common::GraphWork token{63'000'000, 564};       // a 28-layer decoder's token step
  BarrierCost cost;
  EXPECT_EQ(cost.pace(0), 1.0);

  // Encoders on 8 threads at five times their share: the pace, 5.
  for (int i = 0; i < 30; ++i) cost.observe(encoder, 8, 5.0 * encoder.ns / 8, 10 * kSecond);
  EXPECT_NEAR(cost.pace(10 * kSecond), 5.0, 0.01);
  EXPECT_EQ(cost.ns(10 * kSecond), kBarrierNs);
  EXPECT_EQ(vx_common::team_for_work(token, 8, cost.ns(10 * kSecond)), 8);

  // Token steps at that pace (beyond twice their share) show nothing of
  // their barriers either.
  for (int i = 0; i < 30; ++i) cost.observe(token, 8, 4.0 * token.ns / 8, 10 * kSecond);
  EXPECT_EQ(cost.ns(10 * kSecond), kBarrierNs);

  // Steps that wake a sleeping worker at every barrier still teach its
  // cost beyond the pace: 100 us a barrier and log2 of the team.
  for (int i = 0; i < 30; ++i)
    cost.observe(token, 8, 2 * 5.0 * token.ns / 8 + 564 * 3 * 100'000.0, 10 * kSecond);
  EXPECT_NEAR(cost.ns(10 * kSecond), 100'000.0, 1'000.0);
  EXPECT_LT(vx_common::team_for_work(token, 8, cost.ns(10 * kSecond)), 8);

  // The pace fades as the barrier cost does, and large operations that go
  // at their estimate bring it back to 1.
  EXPECT_NEAR(cost.pace(70 * kSecond) - 1.0, (cost.pace(10 * kSecond) - 1.0) / 2, 1e-9);
  for (int i = 0; i < 60; ++i) cost.observe(encoder, 8, 0.5 * encoder.ns / 8, 10 * kSecond);
  EXPECT_NEAR(cost.pace(10 * kSecond), 1.0, 1e-3);
}

// A decoder's token step streams its weights; beside another program's
// memory traffic its team takes more than twice that traffic at one core's
// speed and teaches a barrier cost that sends it to one thread, where it
// takes five times its estimate (measured: 4 ms a Parakeet step on one
// thread against 1 ms on four). That one-thread time comes back as the
// pace of one thread: the step goes back to its team and stays there.
TEST(ComputeTeam, OneThreadTimesBringASlowOneThreadStepBackToItsTeam) {
  using vx_common::BarrierCost;
  constexpr int64_t kSecond = 1'000'000'000;
  const vx_common::GraphWork token{850'000, 12, 550'000};  // 0.85 ms estimated, 12 barriers
  const double team_ns = 2 * 550'000.0 + 12 * 2 * 40'000.0;  // 2.06 ms on 2-4 threads
  BarrierCost cost;
  EXPECT_EQ(cost.one_thread_pace(0), 1.0);
  for (int i = 0; i < 200; ++i) cost.observe(token, 4, team_ns, 10 * kSecond);
  ASSERT_GT(cost.ns(10 * kSecond), 30'000.0);
  ASSERT_EQ(vx_common::team_for_work(token, 4, cost.ns(10 * kSecond), cost.one_thread_pace(10 * kSecond)), 1);
  // Steps as the rule sizes them: 4.25 ms on one thread.
  int one_thread_steps = 0, team = 1;
  for (int i = 0; i < 100; ++i) {
    team = vx_common::team_for_work(token, 4, cost.ns(10 * kSecond), cost.one_thread_pace(10 * kSecond));
    one_thread_steps += team == 1;
    cost.observe(token, team, team == 1 ? 5.0 * token.ns : team_ns, 10 * kSecond);
  }
  EXPECT_LE(one_thread_steps, 3);
  EXPECT_EQ(team, 4);
  EXPECT_NEAR(cost.pace(10 * kSecond), 1.0, 1e-12);  // the pace of large operations is another one
  // The one-thread pace fades with the others' half-life; a graph too small
  // to tell teaches nothing, one thread that keeps to the estimate brings
  // it back to 1.
  const double held = cost.one_thread_pace(10 * kSecond) - 1.0;
  ASSERT_GT(held, 0.5);
  EXPECT_NEAR(cost.one_thread_pace(70 * kSecond) - 1.0, held / 2, 1e-9);
  cost.observe({100'000, 12}, 1, 5'000'000, 10 * kSecond);
  EXPECT_EQ(cost.one_thread_pace(10 * kSecond) - 1.0, held);
  for (int i = 0; i < 60; ++i) cost.observe(token, 1, token.ns, 10 * kSecond);
  EXPECT_NEAR(cost.one_thread_pace(10 * kSecond), 1.0, 1e-3);
}
