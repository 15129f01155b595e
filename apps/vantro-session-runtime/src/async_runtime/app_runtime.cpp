/*
 * Runs a pool of equally named threads over one asio context and shares it across the process.
 * `init_app_runtime` builds it once and publishes the pointer; `app_runtime` hands it out and
 * aborts when called earlier. A thread-local flag marks the pool's threads so that
 * `require_plain_thread` can abort a call made from one of them.
 */
#include "vantro/session_runtime/async_runtime/app_runtime.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "kavlo/base/log.hpp"
#include "kavlo/base/thread.hpp"
#include "vantro/session_runtime/oneshot_temp/oneshot_temp.hpp"

namespace vantro::session_runtime {

namespace {
constexpr const char* kTarget = "vantro_session_runtime::async_runtime";

thread_local bool t_on_runtime = false;

std::mutex g_init_mu;
// Never deleted: the runtime lives until the process exits.
std::atomic<AppRuntime*> g_runtime{nullptr};
}  // namespace

void TaskHandle::abort() {
  if (!signal_ || !strand_) return;
  // Emitted on the task's strand because a cancellation signal must not be used concurrently with
  // the task; the captured copy keeps it alive until then.
  asio::post(*strand_, [sig = signal_] { sig->emit(asio::cancellation_type::all); });
}

AppRuntime::AppRuntime(std::size_t threads) : work_(asio::make_work_guard(ctx_)) {
  // `hardware_concurrency` may return 0, hence the minimum of one.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  try {
    for (std::size_t i = 0; i < threads; ++i) {
      threads_.push_back(kavlo::spawn_named(kAppRuntimeThreadName, [this] {
        t_on_runtime = true;
        ctx_.run();
      }));
    }
  } catch (...) {
    // The destructor does not run when a constructor throws, and destroying a joinable thread
    // terminates the process. If the third spawn fails, the first two are stopped and joined here.
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
    throw;
  }
}

AppRuntime::~AppRuntime() {
  work_.reset();
  ctx_.stop();
  for (auto& t : threads_) kavlo::join_quietly(t);
}

void AppRuntime::report_task_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    KLOG_ERROR(kTarget, "async task ended with an exception", {{"error", ex.what()}});
  } catch (...) {
    KLOG_ERROR(kTarget, "async task ended with an exception", {{"error", "unknown"}});
  }
}

bool AppRuntime::on_runtime_thread() { return t_on_runtime; }

void AppRuntime::require_plain_thread(const char* what) {
  if (!t_on_runtime) return;
  KLOG_ERROR(kTarget, std::string(what) + " called from a thread of the shared async runtime");
  kavlo::log::flush();
  std::abort();
}

bool app_runtime_ready() { return g_runtime.load(std::memory_order_acquire) != nullptr; }

AppRuntime& app_runtime() {
  AppRuntime* rt = g_runtime.load(std::memory_order_acquire);
  if (!rt) {
    KLOG_ERROR(kTarget, "the shared async runtime was used before init_app_runtime");
    kavlo::log::flush();
    std::abort();
  }
  return *rt;
}

kavlo::Status init_app_runtime() {
  if (app_runtime_ready()) return {};
  std::lock_guard lk(g_init_mu);
  // Another thread may have finished the work while this one waited for the lock.
  if (app_runtime_ready()) return {};
  KLOG_INFO(kTarget, "Initializing app runtime");
  AppRuntime* rt = nullptr;
  try {
    rt = new AppRuntime();
  } catch (const std::exception& e) {
    return kavlo::failf("Failed to build the app async runtime: {}", e.what());
  }
  remove_stale_oneshot_temp_files();
  // Published last; the release pairs with the acquire loads, so whoever sees the pointer sees a
  // complete runtime.
  g_runtime.store(rt, std::memory_order_release);
  return {};
}

}  // namespace vantro::session_runtime
