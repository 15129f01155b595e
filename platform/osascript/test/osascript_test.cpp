#include "kavlo/platform/osascript.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kavlo::platform::osascript {
namespace {

namespace fs = std::filesystem;

// A stand-in program that runs its -e text as shell code with the rest of
// its arguments as $1, $2, ...
class ProcessRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kavlo-test-osascript-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    program = dir / "fake-osascript";
    std::ofstream(program) << "#!/bin/sh\nshift\nscript=\"$1\"\nshift\neval \"$script\"\n";
    fs::permissions(program, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir, program;
};

TEST_F(ProcessRunnerTest, PassesArgumentsAndCapturesOutput) {
  ProcessScriptRunner runner(program.string());
  auto run = runner.run("printf '%s|%s' \"$1\" \"$2\"; echo oops >&2; exit 3", {"a b", "it's \"quoted\""},
                        std::chrono::milliseconds(10000));
  EXPECT_EQ(run.outcome, ScriptRun::Outcome::Exited);
  EXPECT_EQ(run.exit_status, 3);
  EXPECT_FALSE(run.succeeded());
  EXPECT_EQ(run.standard_output, "a b|it's \"quoted\"");
  EXPECT_EQ(run.standard_error, "oops\n");

  auto ok = runner.run("echo fine", {}, std::chrono::milliseconds(10000));
  EXPECT_TRUE(ok.succeeded());
  EXPECT_EQ(ok.standard_output, "fine\n");
}

TEST_F(ProcessRunnerTest, AMissingProgramIsASpawnFailure) {
  ProcessScriptRunner runner((dir / "no-such-program").string());
  auto run = runner.run("x", {}, std::chrono::milliseconds(1000));
  EXPECT_EQ(run.outcome, ScriptRun::Outcome::SpawnFailed);
  EXPECT_FALSE(run.error.empty());
}

TEST_F(ProcessRunnerTest, AHangingScriptIsKilledWithWhatItStarted) {
  ProcessScriptRunner runner(program.string());
  const fs::path pid_file = dir / "sleeper.pid";
  const auto start = std::chrono::steady_clock::now();
  auto run = runner.run("sleep 60 & echo $! > \"$1\"; wait", {pid_file.string()}, std::chrono::milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.outcome, ScriptRun::Outcome::TimedOut);
  EXPECT_LT(took, std::chrono::seconds(30));
  pid_t sleeper = 0;
  std::ifstream(pid_file) >> sleeper;
  ASSERT_GT(sleeper, 0);
  // The grandchild went with the group (it may linger a moment as a zombie of init).
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
    std::string pid, comm, state;
    gone = !(stat >> pid >> comm >> state) || state == "Z";
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace kavlo::platform::osascript
