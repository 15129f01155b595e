// The one thread policy of every model's CPU work, set in one place: each
// CPU backend computes on a thread pool of its own (never a pool made and
// freed per computation), of at most as many threads as the CPUs the
// process may run on, and its caller says how the workers wait for the next
// graph:
//
//   PoolWait::Poll   short graphs one right after another (token-by-token
//                    decoding: the Parakeet step, the Qwen3 and LLM text
//                    decoders): workers spin a while before they sleep.
//   PoolWait::Sleep  long graphs, and streams that run beside other streams
//                    (encoders, diarization tracks, preprocessor networks):
//                    workers sleep as soon as a graph ends.
//
// ggml is built with OpenMP (cmake/KavloDeps.cmake): the pool then holds the
// workers' state and OpenMP's team runs the graph, of as many of the pool's
// threads as each computation takes (size_team: fewer beside busy CPUs or
// for a graph of small operations), started from the process's one compute
// thread whichever thread asked (run_team_computation), waiting as OpenMP
// does:
// a waiting worker spins some 75 us, then sleeps (libkavlo_openmp_wait,
// libs/openmp_wait), so that a worker that lost its core to another
// process is moved to the core a sleeping team mate left, and the graph
// goes on at the pace of the cores there are. The wait above takes effect
// in a build with ggml's own worker threads (GGML_OPENMP OFF), whose
// workers spin at every node's barrier and never sleep there, which a
// machine with more runnable threads than cores cannot afford.
//
//   vx_common::ThreadPool pool;                       // beside the backend
//   pool.attach(backend, n_threads, vx_common::PoolWait::Sleep);
//   ...
//   ggml_backend_free(backend);                       // then the pool goes
//
// llama.cpp contexts take a pool from new_pool() through
// llama_attach_threadpool.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>

#include <ggml-backend.h>
#include <ggml-cpu.h>

namespace vx_common {

enum class PoolWait { Poll, Sleep };

// ggml's polling level for the wait (0: sleep at once; 50: llama.cpp's own
// default, as llama-bench runs).
uint32_t poll_level(PoolWait wait);

// The thread count a pool gets for a request: at least 1, at most the CPUs
// the process may run on.
int pool_threads(int requested);

struct ThreadpoolFree {
  void operator()(ggml_threadpool* p) const;
};
using ThreadpoolPtr = std::unique_ptr<ggml_threadpool, ThreadpoolFree>;

// A new pool of pool_threads(n_threads) threads.
ThreadpoolPtr new_pool(int n_threads, PoolWait wait);

// Whether the calling thread can have a team of `n_threads` compute on it.
// OpenMP starts a team's workers for each thread that computes, and ends the
// process when it cannot start one (their stacks take address space), so
// every graph computation of the library asks this first: the address space
// of the workers' stacks is tried, once for each larger team on a thread.
bool compute_threads_available(int n_threads);

// Runs `work`, a computation on `n_threads` threads, and returns what it
// returned: on the calling thread for one thread, else on the process's
// compute thread, once compute_threads_available(n_threads) said yes there
// (false when it did not). The caller waits meanwhile; computations of
// several threads run there one after another, in the order they came.
//
// OpenMP keeps a team of workers for every thread that ever started one,
// and counts them all: once they outnumber the CPUs the process may run on,
// every waiting worker of every team spins some 100 rounds (a few
// microseconds) instead of its usual spin and then sleeps, at each barrier
// of every graph. A process whose models compute from several threads
// (the recogniser's worker of each dictation, a model's warm-up on another
// thread, meeting tracks) soon holds more workers than CPUs, most of them
// idle, and its graphs pass a futex wake-up at nearly every operation. Computed from one thread, the workers are one team, at most
// the CPUs less that thread, and they keep their spin.
bool run_team_computation(int n_threads, bool (*work)(void*), void* arg);

template <class F>
bool run_team_computation(int n_threads, F&& work) {
  using Fn = std::remove_reference_t<F>;
  return run_team_computation(
      n_threads, [](void* f) -> bool { return (*static_cast<Fn*>(f))(); },
      const_cast<void*>(static_cast<const void*>(&work)));
}

// The threads of the pool attached to `backend` (1 when none is).
int attached_threads(ggml_backend_t backend);

// Sizes the team of the next computation of `backend` for `graph`
// (compute_team, compute_team.hpp: the CPUs other processes leave free and
// the graph's work per operation, at most the pool's threads) and returns
// it; a backend without a pool of ours is left as it is (1).
int size_team(ggml_backend_t backend, const ggml_cgraph* graph);

// The pool of one ggml backend. It is freed with this object, which must
// outlive the backend's last computation: keep it next to the backend and
// free the backend first (or in the same destructor body).
class ThreadPool {
 public:
  ThreadPool() = default;
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Gives `backend` a pool of pool_threads(n_threads) threads that wait as
  // `wait` says; n_threads below 1 asks for ggml's default count. A backend
  // other than the CPU one (or none) is left as it is. Attaching again (the
  // same backend with a new count, or the next backend once the previous
  // one is gone) keeps the pool when the count and the wait are the same.
  void attach(ggml_backend_t backend, int n_threads, PoolWait wait);

  // A new thread count for the attached backend (a new pool when it
  // differs); below 1 changes nothing. No graph of the backend may be
  // computing meanwhile.
  void set_n_threads(int n_threads);

  // Frees the pool; the backend must be gone or never compute again.
  void reset();

  // The threads the backend's graphs run on (0 before attach or for a
  // backend other than the CPU one).
  int n_threads() const { return n_threads_; }

 private:
  void use(int n_threads);

  ggml_backend_t backend_ = nullptr;
  PoolWait wait_ = PoolWait::Sleep;
  int n_threads_ = 0;
  ThreadpoolPtr pool_;
};

}  // namespace vx_common
