// The thread pools of the CPU backends: graphs give the same results on any
// thread count and either way of waiting, a changed count takes effect, two
// backends compute side by side, a pool never outgrows the CPUs, callers on
// several threads share the one team of the compute thread, and a pool
// goes promptly right after a computation (its workers still polling),
// idle workers give their cores back, and a team whose stacks do not fit is
// refused before OpenMP is asked.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <time.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include "vx_common/compute.hpp"
#include "vx_common/compute_team.hpp"
#include "vx_common/thread_pool.hpp"
#include "vx_test/address_limit.hpp"

namespace {

using vx_common::PoolWait;

int cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
}

// y = W x for a 256 x 256 W with W[i][j] = (i + j) % 7 and x[j] = j % 5, on
// the given backend; row sums checked against the same sums done here.
class Product {
 public:
  explicit Product(ggml_backend_t backend) : backend_(backend) {
    ggml_init_params p{8 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
    ctx_ = ggml_init(p);
    w_ = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, kN, kN);
    x_ = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, kN, 4);
    y_ = ggml_mul_mat(ctx_, w_, x_);
    graph_ = ggml_new_graph(ctx_);
    ggml_build_forward_expand(graph_, y_);
    buf_ = ggml_backend_alloc_ctx_tensors(ctx_, backend_);
    std::vector<float> w(kN * kN), x(kN * 4);
    for (int i = 0; i < kN; ++i)
      for (int j = 0; j < kN; ++j) w[size_t(i) * kN + j] = float((i + j) % 7);
    for (int c = 0; c < 4; ++c)
      for (int j = 0; j < kN; ++j) x[size_t(c) * kN + j] = float((j + c) % 5);
    ggml_backend_tensor_set(w_, w.data(), 0, w.size() * sizeof(float));
    ggml_backend_tensor_set(x_, x.data(), 0, x.size() * sizeof(float));
    for (int c = 0; c < 4; ++c)
      for (int i = 0; i < kN; ++i) {
        double s = 0;
        for (int j = 0; j < kN; ++j) s += double(w[size_t(i) * kN + j]) * x[size_t(c) * kN + j];
        expected_.push_back(float(s));
      }
  }
  ~Product() {
    ggml_backend_buffer_free(buf_);
    ggml_free(ctx_);
  }

  // True when a computation (ggml's own, or the library's compute_graph)
  // gives the expected values.
  bool run(bool library = false) {
    if (library ? !vx_common::compute_graph(backend_, graph_)
                : ggml_backend_graph_compute(backend_, graph_) != GGML_STATUS_SUCCESS)
      return false;
    std::vector<float> y(expected_.size());
    ggml_backend_tensor_get(y_, y.data(), 0, y.size() * sizeof(float));
    return y == expected_;
  }

 private:
  static constexpr int kN = 256;
  ggml_backend_t backend_;
  ggml_context* ctx_ = nullptr;
  ggml_tensor *w_ = nullptr, *x_ = nullptr, *y_ = nullptr;
  ggml_cgraph* graph_ = nullptr;
  ggml_backend_buffer_t buf_ = nullptr;
  std::vector<float> expected_;
};

TEST(ThreadPool, GraphsAreRightOnEveryCountAndWait) {
  for (PoolWait wait : {PoolWait::Poll, PoolWait::Sleep}) {
    vx_common::ThreadPool pool;
    ggml_backend_t backend = ggml_backend_cpu_init();
    ASSERT_NE(backend, nullptr);
    pool.attach(backend, 0, wait);
    EXPECT_EQ(pool.n_threads(), vx_common::pool_threads(GGML_DEFAULT_N_THREADS));
    {
      Product p(backend);
      for (int n : {1, 3, 2, 3}) {
        pool.set_n_threads(n);
        EXPECT_EQ(pool.n_threads(), vx_common::pool_threads(n));
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(p.run()) << "threads " << n;
      }
      pool.set_n_threads(0);  // changes nothing
      EXPECT_EQ(pool.n_threads(), vx_common::pool_threads(3));
      EXPECT_TRUE(p.run());
    }
    ggml_backend_free(backend);
  }
}

TEST(ThreadPool, CountsStayWithinTheCpus) {
  const int n = cpus();
  EXPECT_EQ(vx_common::pool_threads(0), 1);
  EXPECT_EQ(vx_common::pool_threads(-5), 1);
  EXPECT_EQ(vx_common::pool_threads(1), 1);
  EXPECT_EQ(vx_common::pool_threads(n), n);
  EXPECT_EQ(vx_common::pool_threads(INT_MAX), std::min(n, GGML_MAX_N_THREADS));

  // Nothing to attach to: no backend.
  vx_common::ThreadPool none;
  none.attach(nullptr, 4, PoolWait::Sleep);
  none.set_n_threads(2);
  EXPECT_EQ(none.n_threads(), 0);
}

TEST(ThreadPool, TwoBackendsComputeSideBySide) {
  struct Side {
    vx_common::ThreadPool pool;
    ggml_backend_t backend = ggml_backend_cpu_init();
    ~Side() { ggml_backend_free(backend); }
  };
  Side a, b;
  a.pool.attach(a.backend, 2, PoolWait::Sleep);
  b.pool.attach(b.backend, 2, PoolWait::Poll);
  Product pa(a.backend), pb(b.backend);
  bool ok_a = true, ok_b = true;
  std::thread t([&] {
    for (int i = 0; i < 50; ++i) ok_a = pa.run() && ok_a;
  });
  for (int i = 0; i < 50; ++i) ok_b = pb.run() && ok_b;
  t.join();
  EXPECT_TRUE(ok_a);
  EXPECT_TRUE(ok_b);
}

TEST(ThreadPool, GoesRightAfterAComputation) {
  // With ggml's own workers, polling ones spin for a while after a graph:
  // freeing the pool then stops them (a hang here ends in the test's
  // time-out).
  for (int i = 0; i < 20; ++i) {
    vx_common::ThreadPool pool;
    ggml_backend_t backend = ggml_backend_cpu_init();
    pool.attach(backend, 4, PoolWait::Poll);
    {
      Product p(backend);
      ASSERT_TRUE(p.run());
    }
    ggml_backend_free(backend);
  }
}

TEST(ComputeThreads, ATeamWhoseStacksDoNotFitIsRefused) {
  // 32 MiB to spare: one more worker's stack fits, 255 do not; a thread that
  // was refused still gets the team that fits.
  const int code = vx_test::run_with_address_limit(size_t{32} << 20, [] {
    if (vx_common::compute_threads_available(256)) return 1;
    if (!vx_common::compute_threads_available(2)) return 2;
    return vx_common::compute_threads_available(1) ? 0 : 3;
  });
  EXPECT_EQ(code, 0);
}

int process_threads() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

TEST(ComputeThread, CallersOnSeveralThreadsShareOneTeam) {
  // OpenMP keeps the workers of every thread that started a team; once they
  // outnumber the CPUs, every worker of the process sleeps at every barrier.
  // Three callers, each computing on a team of n and staying alive, must
  // leave one team of workers (and the compute thread), not three.
  const int n = std::min(cpus(), 4);
  if (n < 2) GTEST_SKIP() << "one CPU: no workers";
  constexpr int kCallers = 3;
  struct Side {
    vx_common::ThreadPool pool;
    ggml_backend_t backend = ggml_backend_cpu_init();
    ~Side() { ggml_backend_free(backend); }
  };
  Side sides[kCallers];
  for (Side& s : sides) s.pool.attach(s.backend, n, PoolWait::Sleep);
  const int before = process_threads();
  std::latch computed(kCallers), counted(1);
  bool ok[kCallers] = {};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c)
    callers.emplace_back([&, c] {
      {
        Product p(sides[c].backend);
        vx_common::force_team_for_testing(n);
        ok[c] = true;
        for (int i = 0; i < 5; ++i) ok[c] = p.run(true) && ok[c];
        vx_common::force_team_for_testing(0);
      }
      computed.count_down();
      counted.wait();
    });
  computed.wait();
  const int during = process_threads();
  counted.count_down();
  for (std::thread& t : callers) t.join();
  for (int c = 0; c < kCallers; ++c) EXPECT_TRUE(ok[c]) << "caller " << c;
  // The callers, the compute thread and its n - 1 workers (workers of
  // earlier tests on the compute thread are among them, or already gone).
  EXPECT_LE(during - before, kCallers + 1 + (n - 1)) << "before " << before << ", during " << during;
}

TEST(ComputeThread, RunsWorkOfSeveralThreadsThereAndBringsBackItsOutcome) {
  const std::thread::id caller = std::this_thread::get_id();
  // One thread: computed where it is asked.
  EXPECT_TRUE(vx_common::run_team_computation(1, [&] { return std::this_thread::get_id() == caller; }));
  EXPECT_FALSE(vx_common::run_team_computation(1, [] { return false; }));
  // Several: on the compute thread, and work it asks for there runs there
  // too rather than waiting for itself.
  std::thread::id there, nested;
  EXPECT_TRUE(vx_common::run_team_computation(2, [&] {
    there = std::this_thread::get_id();
    return vx_common::run_team_computation(2, [&] {
      nested = std::this_thread::get_id();
      return true;
    });
  }));
  EXPECT_NE(there, caller);
  EXPECT_EQ(nested, there);
  EXPECT_FALSE(vx_common::run_team_computation(2, [] { return false; }));
  EXPECT_THROW(vx_common::run_team_computation(2, []() -> bool { throw std::runtime_error("thrown there"); }),
               std::runtime_error);
  // The compute thread goes on after that.
  EXPECT_TRUE(vx_common::run_team_computation(2, [&] { return std::this_thread::get_id() == there; }));
}

double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

TEST(ThreadPool, IdleWorkersSleepSoonAfterAGraph) {
  // OpenMP's own default keeps every worker spinning some 7 ms after each
  // graph (longer than many graphs take), holding cores other processes and
  // other streams need. Ten graphs with pauses between them then cost tens
  // of milliseconds of CPU on top of the products (a few microseconds each).
  const int n = std::min(cpus(), 4);
  if (n < 2) GTEST_SKIP() << "one CPU: no workers";
  // Started with a wait of its own (the test suite sleeps its workers at
  // once): the same test again in a program started without one.
  std::ifstream in("/proc/self/environ");
  const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (env.find("OMP_WAIT_POLICY=") != std::string::npos || env.find("GOMP_SPINCOUNT=") != std::string::npos) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string cmd = "env -u OMP_WAIT_POLICY -u GOMP_SPINCOUNT '" + self +
                            "' --gtest_filter=ThreadPool.IdleWorkersSleepSoonAfterAGraph > /dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "the same test without a wait in the environment failed";
    return;
  }
  vx_common::ThreadPool pool;
  ggml_backend_t backend = ggml_backend_cpu_init();
  pool.attach(backend, n, PoolWait::Sleep);
  {
    Product p(backend);
    ASSERT_TRUE(p.run());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double cpu0 = process_cpu_ms();
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(p.run());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // OpenMP's default spin costs some 700 ms here; a short spin a few ms,
    // more on a machine busy with other work.
    EXPECT_LT(process_cpu_ms() - cpu0, 150.0) << "on " << n << " threads";
  }
  ggml_backend_free(backend);

  // The setting is gone from the environment again.
  EXPECT_EQ(std::getenv("GOMP_SPINCOUNT"), nullptr);
}

}  // namespace
