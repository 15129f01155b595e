// Session bodies that follow a script, for driving the server's handlers and
// threads in tests (C++ and, through a test-only export, JS).
//
//   auto bodies = std::make_shared<ScriptedSessions>();
//   bodies->script("s1").refuse_start = session_error_new(...);
//   set_session_bodies(bodies);
//
// A scripted session publishes its state (Recording), answers its start,
// then answers every command until a Stop, which it acknowledges and ends
// on. Gates let a test hold a session at chosen points.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vantro/session_runtime/server/session_bodies.hpp"

namespace vantro::session_runtime::test_support {

// A one-way latch that tests open.
class Gate {
 public:
  void open();
  // Waits until opened (false after `timeout`).
  bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool is_open() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct SessionScript {
  // Answer the start with this error (and end with an error).
  std::optional<SessionError> refuse_start;
  // End without answering the start.
  bool skip_start_reply = false;
  // Hold before answering the start until this gate opens.
  std::shared_ptr<Gate> before_start_reply;
  // End right after answering the start (without waiting for a stop).
  bool end_after_start = false;
  // Drop commands without answering.
  bool drop_commands = false;
  // Answer commands other than Stop with this error.
  std::optional<SessionError> refuse_commands;
  // Hold before answering a Stop until this gate opens.
  std::shared_ptr<Gate> before_stop_reply;
  // Hold after the Stop (or the early end) before returning.
  std::shared_ptr<Gate> before_exit;
  // The longest a gate holds the session when nobody opens it.
  std::chrono::milliseconds gate_timeout{30000};
  // What the body returns (an error makes the session end "with an error").
  std::optional<std::string> exit_error;
  // Error for a meeting replay's run, with an optional code (error kind).
  std::optional<std::string> replay_error;
  std::string replay_error_code;
  // Whether the replay error is returned after answering the acknowledgement.
  bool replay_error_after_ack = false;
};

// What one run of a scripted session saw.
struct SessionRun {
  std::string session_id;
  uint64_t generation = 0;
  std::string body;  // "dictation", "recording" or "replay"
  std::optional<Start> start;
  std::optional<Replay> replay;
  std::optional<ReplayParams> replay_params;
  std::shared_ptr<std::atomic<bool>> cancel_token;
  std::vector<std::string> commands;  // debug text, in arrival order
  bool cancel_token_at_stop = false;  // the token's value when the Stop arrived
  bool ended = false;
};

class ScriptedSessions final : public SessionBodies {
 public:
  // The script for `session_id` (created with defaults on first use).
  SessionScript& script(const std::string& session_id);
  // The script used for ids that have none.
  SessionScript& default_script();

  // Every run so far, in start order.
  std::vector<SessionRun> runs() const;
  std::optional<SessionRun> last_run(const std::string& session_id) const;
  std::size_t run_count() const;
  // Waits until `n` runs have ended.
  bool wait_ended(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  kavlo::Status dictation_session_run(DictationSessionArgs args) override;
  kavlo::Status recording_session_main(RecordingSessionArgs args) override;
  kavlo::Status replay_session_run(ReplaySessionArgs args) override;

 private:
  SessionScript script_copy(const std::string& id);
  std::size_t add_run(SessionRun run);
  void note_command(std::size_t run, std::string text);
  void note_ended(std::size_t run);
  kavlo::Status run_loop(std::size_t run, const SessionScript& s, const std::string& id, uint64_t generation,
                         AckSender& reply, CommandReceiver& commands);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, SessionScript> scripts_;
  SessionScript default_;
  std::vector<SessionRun> runs_;
};

}  // namespace vantro::session_runtime::test_support
