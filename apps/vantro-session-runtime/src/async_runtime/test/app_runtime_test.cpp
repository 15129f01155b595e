/*
 * Checks that the shared runtime is set up once, clears stale temp files at that moment, and runs
 * coroutines on its own named threads. A death test covers blocking from inside the pool.
 */
#include "vantro/session_runtime/async_runtime/app_runtime.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "kavlo/base/thread.hpp"
#include "kavlo/testing/gguf_writer.hpp"
#include "vantro/session_runtime/test_support/log_capture.hpp"

using namespace vantro::session_runtime;
namespace fs = std::filesystem;
using std::chrono::seconds;

namespace {
void touch(const fs::path& p, fs::file_time_type mtime) {
  std::ofstream(p) << "x";
  fs::last_write_time(p, mtime);
}
}  // namespace

// One test: the runtime is process-wide and created once.
TEST(AppRuntime, InitialisesOnceCleaningTheTempDirectoryAndRunsTasks) {
  kavlo::testing::TempDir dir;
  // Has to precede the first initialisation, which does the cleaning; the private directory also
  // keeps the expected count at 1.
  setenv("TMPDIR", dir.path().c_str(), 1);
  auto old = fs::file_time_type::clock::now() - seconds(4000);
  touch(dir / "vantro-oneshot-a.flac", old);
  {
    test_support::LogCapture logs;
    ASSERT_TRUE(init_app_runtime());
    EXPECT_TRUE(logs.contains("Initializing app runtime"));
    EXPECT_EQ(logs.field("Removed stale oneshot temp FLAC files on startup", "count"), "1");
  }
  EXPECT_FALSE(fs::exists(dir / "vantro-oneshot-a.flac"));

  // As old as the first file, so its survival shows that the second call returns before cleaning.
  touch(dir / "vantro-oneshot-b.flac", old);
  {
    test_support::LogCapture logs;
    ASSERT_TRUE(init_app_runtime());
    EXPECT_TRUE(logs.events().empty());
  }
  EXPECT_TRUE(fs::exists(dir / "vantro-oneshot-b.flac"));
  unsetenv("TMPDIR");

  auto& rt = app_runtime();
  EXPECT_EQ(rt.worker_count(), std::max(1u, std::thread::hardware_concurrency()));
  std::string name = rt.block_on([]() -> asio::awaitable<std::string> {
    // The wait suspends the coroutine, so the name is read after a resumption.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
    co_return kavlo::current_thread_name();
  }());
  EXPECT_EQ(name, kAppRuntimeThreadName);
  EXPECT_FALSE(AppRuntime::on_runtime_thread());
}

TEST(AppRuntimeDeathTest, BlockingOnARuntimeThreadAborts) {
  // This style runs the test binary anew for the child, which avoids forking a process that
  // already has pool threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        (void)init_app_runtime();
        app_runtime().block_on([]() -> asio::awaitable<void> {
          // This inner call runs on a pool thread, which is what triggers the abort.
          app_runtime().block_on([]() -> asio::awaitable<void> { co_return; }());
          co_return;
        }());
      },
      "");
}
