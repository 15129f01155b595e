// Stand-in for running AppleScript through the osascript program:
// `osascript -e <script> <arg>...`, whose `on run argv` handler receives the
// arguments. A script text is always a fixed text of the caller; anything
// variable goes in as an argument, never into the text.
//
// Every run has a time limit: when it passes, the child's process group is
// killed and reaped, and the run reports a time-out.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kavlo::platform::osascript {

struct ScriptRun {
  enum class Outcome { Exited, SpawnFailed, TimedOut };
  Outcome outcome = Outcome::Exited;
  int exit_status = 0;  // Exited: the exit code, or 128 + the signal that ended it
  std::string standard_output;
  std::string standard_error;
  std::string error;  // SpawnFailed: why
  bool succeeded() const { return outcome == Outcome::Exited && exit_status == 0; }
};

class ScriptRunner {
 public:
  virtual ~ScriptRunner() = default;
  virtual ScriptRun run(std::string_view script, const std::vector<std::string>& args,
                        std::chrono::milliseconds time_limit) = 0;
};

// Process-wide instance: a ProcessScriptRunner of "osascript" until replaced.
std::shared_ptr<ScriptRunner> script_runner();
void set_script_runner(std::shared_ptr<ScriptRunner> runner);

// Runs `<program> -e <script> <args>...` as a child process (found on PATH),
// with its output captured.
class ProcessScriptRunner : public ScriptRunner {
 public:
  explicit ProcessScriptRunner(std::string program = "osascript") : program_(std::move(program)) {}
  ScriptRun run(std::string_view script, const std::vector<std::string>& args,
                std::chrono::milliseconds time_limit) override;

 private:
  std::string program_;
};

// Answers each run through a handler that tests script; with `hang` set a
// run waits out its whole time limit and reports a time-out, as a script
// stuck on a permission prompt would.
class ScriptedScriptRunner : public ScriptRunner {
 public:
  using Handler = std::function<ScriptRun(std::string_view script, const std::vector<std::string>& args)>;
  struct Call {
    std::string script;
    std::vector<std::string> args;
    std::chrono::milliseconds time_limit{0};
  };

  ScriptRun run(std::string_view script, const std::vector<std::string>& args,
                std::chrono::milliseconds time_limit) override;

  void set_handler(Handler h);
  void set_hang(bool hang);
  std::vector<Call> calls() const;

  // A run that exited with `status` and printed `out` (with the line end
  // osascript adds) and `err`.
  static ScriptRun exited(std::string out, int status = 0, std::string err = {});

 private:
  mutable std::mutex mu_;
  Handler handler_;
  bool hang_ = false;
  std::vector<Call> calls_;
};

}  // namespace kavlo::platform::osascript
