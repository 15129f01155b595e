#include "vantro/session_runtime/test_support/scripted_sessions.hpp"

#include "vantro/session_runtime/state/runtime_state.hpp"
#include "vantro/session_runtime/worker_utils/command_channel.hpp"

namespace vantro::session_runtime::test_support {

using namespace std::chrono_literals;

void Gate::open() {
  {
    std::lock_guard lk(mu_);
    open_ = true;
  }
  cv_.notify_all();
}

bool Gate::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return open_; });
}

bool Gate::is_open() const {
  std::lock_guard lk(mu_);
  return open_;
}

SessionScript& ScriptedSessions::script(const std::string& session_id) {
  std::lock_guard lk(mu_);
  auto it = scripts_.find(session_id);
  if (it == scripts_.end()) it = scripts_.emplace(session_id, default_).first;
  return it->second;
}

SessionScript& ScriptedSessions::default_script() {
  std::lock_guard lk(mu_);
  return default_;
}

SessionScript ScriptedSessions::script_copy(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = scripts_.find(id);
  return it == scripts_.end() ? default_ : it->second;
}

std::vector<SessionRun> ScriptedSessions::runs() const {
  std::lock_guard lk(mu_);
  return runs_;
}

std::optional<SessionRun> ScriptedSessions::last_run(const std::string& session_id) const {
  std::lock_guard lk(mu_);
  for (auto it = runs_.rbegin(); it != runs_.rend(); ++it)
    if (it->session_id == session_id) return *it;
  return std::nullopt;
}

std::size_t ScriptedSessions::run_count() const {
  std::lock_guard lk(mu_);
  return runs_.size();
}

bool ScriptedSessions::wait_ended(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    std::size_t ended = 0;
    for (const auto& r : runs_) ended += r.ended ? 1 : 0;
    return ended >= n;
  });
}

std::size_t ScriptedSessions::add_run(SessionRun run) {
  std::lock_guard lk(mu_);
  runs_.push_back(std::move(run));
  return runs_.size() - 1;
}

void ScriptedSessions::note_command(std::size_t run, std::string text) {
  std::lock_guard lk(mu_);
  if (text.rfind("Stop ", 0) == 0 && runs_[run].cancel_token)
    runs_[run].cancel_token_at_stop = runs_[run].cancel_token->load();
  runs_[run].commands.push_back(std::move(text));
}

void ScriptedSessions::note_ended(std::size_t run) {
  {
    std::lock_guard lk(mu_);
    runs_[run].ended = true;
  }
  cv_.notify_all();
}

namespace {
SessionState scripted_state(uint64_t generation, SessionKind kind, SessionMode mode) {
  SessionState s;
  s.generation = generation;
  s.session_kind = kind;
  s.session_mode = mode;
  s.recorder_state = RecorderState::recording();
  return s;
}

kavlo::Status exit_status(const SessionScript& s) {
  if (s.exit_error) return kavlo::fail(*s.exit_error);
  return {};
}
}  // namespace

kavlo::Status ScriptedSessions::run_loop(std::size_t run, const SessionScript& s, const std::string& id,
                                         uint64_t generation, AckSender& reply, CommandReceiver& commands) {
  if (s.before_start_reply) s.before_start_reply->wait(s.gate_timeout);
  if (s.refuse_start) {
    reply.send(std::unexpected(*s.refuse_start));
    return kavlo::fail(s.refuse_start->message());
  }
  if (s.skip_start_reply) return exit_status(s);
  reply.send(SessionCallResult{id, generation});
  if (s.end_after_start) {
    if (s.before_exit) s.before_exit->wait(s.gate_timeout);
    return exit_status(s);
  }
  for (;;) {
    auto cmd = commands.recv_timeout(60s);
    if (!cmd) return kavlo::fail("scripted session got no stop");
    note_command(run, debug_text(*cmd));
    if (std::holds_alternative<command::Stop>(cmd->payload)) {
      if (s.drop_commands) return exit_status(s);
      if (s.before_stop_reply) s.before_stop_reply->wait(s.gate_timeout);
      reply_to_session_command(std::move(*cmd), SessionCallResult{id, generation});
      if (s.before_exit) s.before_exit->wait(s.gate_timeout);
      return exit_status(s);
    }
    if (s.drop_commands) continue;
    if (s.refuse_commands)
      reply_to_session_command(std::move(*cmd), std::unexpected(*s.refuse_commands));
    else
      reply_to_session_command(std::move(*cmd), SessionCallResult{id, generation});
  }
}

kavlo::Status ScriptedSessions::dictation_session_run(DictationSessionArgs args) {
  SessionScript s = script_copy(args.session_id);
  SessionRun r{args.session_id, args.generation, "dictation", args.start, std::nullopt, args.replay,
               args.cancel_token};
  std::size_t run = add_run(std::move(r));
  publish_session_state(args.server.runtime, args.session_id,
                        scripted_state(args.generation, SessionKind::Dictation,
                                       args.replay ? SessionMode::Replay : SessionMode::Live));
  auto st = run_loop(run, s, args.session_id, args.generation, args.start_reply, args.commands);
  note_ended(run);
  return st;
}

kavlo::Status ScriptedSessions::recording_session_main(RecordingSessionArgs args) {
  SessionScript s = script_copy(args.session_id);
  SessionRun r{args.session_id, args.generation, "recording", args.start};
  std::size_t run = add_run(std::move(r));
  publish_session_state(args.server.runtime, args.session_id,
                        scripted_state(args.generation, SessionKind::Meeting, SessionMode::Live));
  auto st = run_loop(run, s, args.session_id, args.generation, args.start_reply, args.commands);
  note_ended(run);
  return st;
}

kavlo::Status ScriptedSessions::replay_session_run(ReplaySessionArgs args) {
  SessionScript s = script_copy(args.session_id);
  SessionRun r{args.session_id, args.generation, "replay", std::nullopt, args.replay};
  std::size_t run = add_run(std::move(r));
  kavlo::Status st;
  if (s.replay_error && !s.replay_error_after_ack) {
    st = kavlo::fail(kavlo::Error(*s.replay_error, s.replay_error_code).context("replay failed"));
  } else {
    st = run_loop(run, s, args.session_id, args.generation, args.reply, args.commands);
    if (st && s.replay_error) st = kavlo::fail(kavlo::Error(*s.replay_error, s.replay_error_code));
  }
  note_ended(run);
  return st;
}

}  // namespace vantro::session_runtime::test_support
