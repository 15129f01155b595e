#include "vantro/session_runtime/async_runtime/app_runtime.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "kavlo/base/log.hpp"
#include "kavlo/base/thread.hpp"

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
  asio::post(*strand_, [sig = signal_] { sig->emit(asio::cancellation_type::all); });
}

AppRuntime::AppRuntime(std::size_t threads) : work_(asio::make_work_guard(ctx_)) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  try {
    for (std::size_t i = 0; i < threads; ++i) {
      threads_.push_back(kavlo::spawn_named(kAppRuntimeThreadName, [this] {
        t_on_runtime = true;
        ctx_.run();
      }));
    }
  } catch (...) {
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

std::size_t remove_stale_oneshot_temp_files(const std::filesystem::path& dir,
                                            std::filesystem::file_time_type now) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  std::size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    std::string name = p.filename().string();
    if (name.size() < kOneshotTempPrefix.size() || !name.starts_with(kOneshotTempPrefix) ||
        !name.ends_with(kOneshotTempSuffix))
      continue;
    // Metadata of the entry itself, not of what a symbolic link points to.
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    auto mtime = fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) +
                                                     std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                         std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (now <= mtime) continue;  // a modification time in the future is kept
    if (now - mtime <= kOneshotTempMaxAge) continue;
    std::error_code rec;
    if (fs::remove(p, rec) && !rec) ++removed;
  }
  return removed;
}

kavlo::Status init_app_runtime() {
  if (app_runtime_ready()) return {};
  std::lock_guard lk(g_init_mu);
  if (app_runtime_ready()) return {};
  KLOG_INFO(kTarget, "Initializing app runtime");
  AppRuntime* rt = nullptr;
  try {
    rt = new AppRuntime();
  } catch (const std::exception& e) {
    return kavlo::failf("Failed to build the app async runtime: {}", e.what());
  }
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (!ec) {
    std::size_t count = remove_stale_oneshot_temp_files(tmp, std::filesystem::file_time_type::clock::now());
    if (count > 0) KLOG_INFO(kTarget, "Removed stale oneshot temp FLAC files on startup", {{"count", count}});
  }
  g_runtime.store(rt, std::memory_order_release);
  return {};
}

}  // namespace vantro::session_runtime
