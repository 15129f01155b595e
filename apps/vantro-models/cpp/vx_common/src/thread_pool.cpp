#include "vx_common/thread_pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "openmp_wait.h"
#include "vx_common/compute_team.hpp"

namespace vx_common {

namespace {

// The OpenMP runtime, loaded before this code, has read its wait setting:
// it leaves the environment, which child processes inherit.
[[maybe_unused]] const int g_openmp_env_restored = kavlo_openmp_wait_restore_env();

int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? static_cast<int>(hw) : 1;
}

// The stack OpenMP gives each worker: OMP_STACKSIZE (or GOMP_STACKSIZE), a
// number with an optional B, K, M or G (K when none), else the default
// stack of a new thread.
size_t worker_stack_bytes() {
  for (const char* name : {"OMP_STACKSIZE", "GOMP_STACKSIZE"}) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') continue;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v, &end, 10);
    while (end != nullptr && std::isspace(static_cast<unsigned char>(*end))) ++end;
    size_t unit = 1024;
    switch (end != nullptr ? std::toupper(static_cast<unsigned char>(*end)) : 0) {
      case 'B': unit = 1; break;
      case 'M': unit = size_t{1} << 20; break;
      case 'G': unit = size_t{1} << 30; break;
      default: break;
    }
    if (n > 0 && n < (size_t{1} << 40) / unit) return static_cast<size_t>(n) * unit;
  }
  pthread_attr_t attr;
  size_t bytes = 0;
  if (pthread_getattr_default_np(&attr) == 0) {
    (void)pthread_attr_getstacksize(&attr, &bytes);
    pthread_attr_destroy(&attr);
  }
  if (bytes == 0) {
    rlimit lim{};
    bytes = getrlimit(RLIMIT_STACK, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY ? lim.rlim_cur : size_t{32} << 20;
  }
  return bytes;
}

thread_local int t_team_started = 1;

std::mutex g_attached_mutex;
std::unordered_map<ggml_backend_t, int>& attached() {
  static auto* m = new std::unordered_map<ggml_backend_t, int>;
  return *m;
}

}  // namespace

bool compute_threads_available(int n_threads) {
  if (n_threads <= t_team_started) return true;
  static const size_t stack = worker_stack_bytes();
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t each = stack + page;  // and its guard page
  const size_t workers = static_cast<size_t>(n_threads - 1);
  if (each == 0 || workers > SIZE_MAX / each) return false;
  void* p = mmap(nullptr, workers * each, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  munmap(p, workers * each);
  t_team_started = n_threads;
  return true;
}

namespace {

thread_local bool t_compute_thread = false;

// The compute thread: computations of several threads, one at a time, in
// the order they came. It is made with the first of them and lives as long
// as the process (never freed: computations may come from threads that end
// after the static objects).
class ComputeThread {
 public:
  // False when the thread could not be started (the caller computes itself).
  bool run(int n_threads, bool (*work)(void*), void* arg, bool* result) {
    Job job{n_threads, work, arg};
    {
      std::unique_lock lock(mu_);
      if (!started_ && !start()) return false;
      jobs_.push_back(&job);
    }
    wake_.notify_one();
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return job.finished; });
    if (job.error) std::rethrow_exception(job.error);
    *result = job.result;
    return true;
  }

 private:
  struct Job {
    int n_threads;
    bool (*work)(void*);
    void* arg;
    bool result = false;
    bool finished = false;
    std::exception_ptr error;
  };

  bool start() {
    try {
      std::thread([this] { loop(); }).detach();
    } catch (const std::exception&) {
      return false;
    }
    started_ = true;
    return true;
  }

  void loop() {
    t_compute_thread = true;
    // Its OpenMP workers take its name.
    pthread_setname_np(pthread_self(), "vx-compute");
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      bool result = false;
      std::exception_ptr error;
      try {
        result = compute_threads_available(job->n_threads) && job->work(job->arg);
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      job->result = result;
      job->error = error;
      job->finished = true;
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_, done_;
  std::deque<Job*> jobs_;
  bool started_ = false;
};

ComputeThread& compute_thread() {
  static auto* t = new ComputeThread;
  return *t;
}

}  // namespace

bool run_team_computation(int n_threads, bool (*work)(void*), void* arg) {
  if (n_threads > 1 && !t_compute_thread) {
    bool result = false;
    if (compute_thread().run(n_threads, work, arg, &result)) return result;
  }
  return compute_threads_available(n_threads) && work(arg);
}

int attached_threads(ggml_backend_t backend) {
  std::lock_guard lock(g_attached_mutex);
  auto it = attached().find(backend);
  return it == attached().end() ? 1 : it->second;
}

int size_team(ggml_backend_t backend, const ggml_cgraph* graph) {
  int pool = 0;
  {
    std::lock_guard lock(g_attached_mutex);
    auto it = attached().find(backend);
    if (it == attached().end()) return 1;
    pool = it->second;
  }
  const int team = compute_team(pool, graph);
  ggml_backend_cpu_set_n_threads(backend, team);
  return team;
}

uint32_t poll_level(PoolWait wait) { return wait == PoolWait::Poll ? 50 : 0; }

int pool_threads(int requested) {
  return std::clamp(requested, 1, std::min(usable_cpus(), GGML_MAX_N_THREADS));
}

void ThreadpoolFree::operator()(ggml_threadpool* p) const { ggml_threadpool_free(p); }

ThreadpoolPtr new_pool(int n_threads, PoolWait wait) {
  ggml_threadpool_params p = ggml_threadpool_params_default(pool_threads(n_threads));
  p.poll = poll_level(wait);
  return ThreadpoolPtr(ggml_threadpool_new(&p));
}

void ThreadPool::attach(ggml_backend_t backend, int n_threads, PoolWait wait) {
  if (!backend || !ggml_backend_is_cpu(backend)) return;
  if (wait != wait_) n_threads_ = 0;  // a new pool
  if (backend_ != nullptr && backend_ != backend) {
    std::lock_guard lock(g_attached_mutex);
    attached().erase(backend_);
  }
  backend_ = backend;
  wait_ = wait;
  use(n_threads >= 1 ? n_threads : GGML_DEFAULT_N_THREADS);
}

void ThreadPool::set_n_threads(int n_threads) {
  if (backend_ && n_threads >= 1) use(n_threads);
}

void ThreadPool::use(int n_threads) {
  const int n = pool_threads(n_threads);
  // The pool is made for its whole count; each computation takes a team of
  // up to that many (size_team).
  ThreadpoolPtr old;
  if (!pool_ || n != n_threads_) {
    old = std::move(pool_);
    pool_ = new_pool(n, wait_);
    n_threads_ = n;
  }
  ggml_backend_cpu_set_n_threads(backend_, n);
  ggml_backend_cpu_set_threadpool(backend_, pool_.get());
  {
    std::lock_guard lock(g_attached_mutex);
    attached()[backend_] = n;
  }
  // `old` goes here, after the backend was switched away from it.
}

ThreadPool::~ThreadPool() { reset(); }

void ThreadPool::reset() {
  if (backend_ != nullptr) {
    std::lock_guard lock(g_attached_mutex);
    attached().erase(backend_);
  }
  pool_.reset();
  backend_ = nullptr;
  n_threads_ = 0;
}

}  // namespace vx_common
