#include "session_threads.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "kavlo/base/log.hpp"
#include "vantro/session_runtime/server/session_table.hpp"
#include "vantro/session_runtime/types/replay_failure.hpp"
#include "vantro/session_runtime/types/session_error.hpp"

namespace vantro::session_runtime {

namespace {
constexpr const char* kTarget = "vantro_session_runtime::server";

[[noreturn]] void programming_error(const char* what) {
  KLOG_ERROR(kTarget, what);
  kavlo::log::flush();
  std::abort();
}

SessionState replay_state(const Replay& replay, uint64_t generation) {
  SessionState s;
  s.generation = generation;
  s.session_kind = SessionKind::Meeting;
  s.session_mode = SessionMode::Replay;
  if (replay.meeting_config && replay.meeting_config->inference_backend)
    s.inference_backend = *replay.meeting_config->inference_backend;
  s.recorder_state = RecorderState::recording();
  return s;
}

DictationSessionArgs dictation_args(SessionLaunch& l, Start start, std::optional<ReplayParams> replay) {
  if (!l.cancel_token) programming_error("dictation session owns a processing cancellation token");
  return DictationSessionArgs{std::move(start), std::move(l.identity), l.reply,        l.session_id,
                              l.generation,     std::move(l.commands), l.events,       l.server,
                              l.cancel_token,   std::move(replay)};
}

kavlo::Status run_dictation(SessionLaunch& l) {
  const std::string& id = l.session_id;
  KLOG_INFO(kTarget, fmt::format("Dictation session thread started for session: {}", id));
  auto result = session_bodies()->dictation_session_run(
      dictation_args(l, std::move(std::get<Start>(l.request)), std::nullopt));
  if (!result) KLOG_ERROR(kTarget, fmt::format("Dictation session {} failed: {}", id, result.error().display()));
  KLOG_INFO(kTarget, fmt::format("Dictation session thread ended for session: {}", id));
  return result;
}

kavlo::Status run_recording(SessionLaunch& l) {
  const std::string& id = l.session_id;
  KLOG_INFO(kTarget, fmt::format("Recording session thread started for session: {}", id));
  auto result = session_bodies()->recording_session_main(
      RecordingSessionArgs{std::move(std::get<Start>(l.request)), std::move(l.identity), l.reply, id, l.generation,
                           std::move(l.commands), l.events, l.server});
  if (!result) KLOG_ERROR(kTarget, fmt::format("Recording session {} failed: {}", id, result.error().display()));
  KLOG_INFO(kTarget, fmt::format("Recording session thread ended for session: {}", id));
  return result;
}

kavlo::Status run_dictation_replay(SessionLaunch& l) {
  const std::string& id = l.session_id;
  const Replay& replay = std::get<Replay>(l.request);
  KLOG_INFO(kTarget, fmt::format("Dictation replay session thread started for session: {}", id));
  if (!replay.dictation_config) programming_error("dictation replay must include dictation_config");
  ReplayParams params{replay.checkpoint, replay.rate_limit_hz, replay.workflow_intent};
  auto result =
      session_bodies()->dictation_session_run(dictation_args(l, dictation_start_from_replay(replay), std::move(params)));
  if (!result) KLOG_ERROR(kTarget, fmt::format("Dictation replay session {} failed: {}", id, result.error().display()));
  return result;
}

kavlo::Status run_meeting_replay(SessionLaunch& l) {
  const std::string& id = l.session_id;
  const Replay& replay = std::get<Replay>(l.request);
  SessionRegistry& registry = l.server.runtime;
  KLOG_INFO(kTarget, fmt::format("Replay session thread started for session: {}", id));
  session_registry_set_state(registry, id, replay_state(replay, l.generation));
  auto result = session_bodies()->replay_session_run(ReplaySessionArgs{
      replay, std::move(l.identity), l.reply, id, l.generation, std::move(l.commands), l.events, l.server});
  if (!result) {
    const kavlo::Error& err = result.error();
    KLOG_ERROR(kTarget, "Failed to run replay session", {{"error", err.display()}});
    ReplayFailure failure = classify_replay_failure(err);
    if (!l.reply.answered()) l.reply.send(std::unexpected(session_error_new(id, failure.code, err.display())));
    SessionState failed = replay_state(replay, l.generation);
    failed.recorder_state = RecorderState::failed(failure.recorder_code, failure.recorder_message);
    session_registry_set_state(registry, id, std::move(failed));
    KLOG_ERROR(kTarget, fmt::format("Replay session {} failed: {}", id, err.display()));
  }
  return result;
}

kavlo::Status session_thread_failed(SessionLaunch& l, std::exception_ptr failure) {
  const std::string text = fmt::format("Session thread failed: {}", thread_failure_message(failure));
  KLOG_ERROR(kTarget, fmt::format("Session {} failed: {}", l.session_id, text),
             {{"session_id", l.session_id}, {"error_type", "session_thread_exception"}});
  if (!l.reply.answered()) l.reply.send(std::unexpected(session_error_new(l.session_id, SessionErrorCode::Internal, text)));
  return kavlo::fail(text);
}

// A command the body never read: the session has ended, so a stop gets the
// session's outcome (its acknowledgement, or its error) and any other
// command finds no session.
void answer_after_end(SessionCommand c, const std::string& id, uint64_t generation, const kavlo::Status& result) {
  if (!std::holds_alternative<command::Stop>(c.payload))
    return reply_to_session_command(std::move(c), std::unexpected(session_error_not_found(id)));
  if (result) return reply_to_session_command(std::move(c), SessionCallResult{id, generation});
  reply_to_session_command(std::move(c),
                           std::unexpected(session_error_new(id, SessionErrorCode::Internal, result.error().display())));
}

// The frame every session thread runs in: the span attached for the whole
// run, the event sink registered before the body and, at the end, in this
// order: the entry retired (keyed by id and generation, so a finished run
// never touches a newer session of the same id), the state removed (its
// tick sends the last, inactive snapshot through the still registered
// sink), the sink unregistered.
void run_session_thread(SessionLaunch& l) {
  auto attached = session_telemetry()->attach(l.span);
  ServerHandle server = l.server;
  const std::string id = l.session_id;
  const uint64_t generation = l.generation;
  session_registry_register_sink(server.runtime, id, generation, std::make_shared<ChannelSessionEventSink>(l.events));
  // Keeps the command channel open past the body: what is sent until the
  // entry is retired is answered below.
  CommandReceiver late_commands = l.commands;

  kavlo::Status result;
  try {
    switch (l.body) {
      case SessionBody::Dictation: result = run_dictation(l); break;
      case SessionBody::Recording: result = run_recording(l); break;
      case SessionBody::DictationReplay: result = run_dictation_replay(l); break;
      case SessionBody::MeetingReplay: result = run_meeting_replay(l); break;
    }
  } catch (...) {
    // Nothing a body throws (an allocation that cannot be met, a library
    // error) may end the process: it becomes the session's error.
    result = session_thread_failed(l, std::current_exception());
  }
  // A start the body never answered now reads as "exited before replying".
  l.reply.reset();

  retire_session(*server.sessions, id, generation, result.has_value(), server.completion_counter->fetch_add(1));
  // A retired entry takes no more commands.
  while (auto c = late_commands.try_recv()) answer_after_end(std::move(*c), id, generation, result);
  late_commands = CommandReceiver();
  session_registry_remove_session(server.runtime, id, generation);
  session_registry_unregister_sink(server.runtime, id, generation);
  if (l.body == SessionBody::DictationReplay || l.body == SessionBody::MeetingReplay)
    KLOG_INFO(kTarget, "Replay session thread ended", {{"session_id", id}});
  attached.reset();
  l.span.reset();
  l.events = EventSender();
}
}  // namespace

Start dictation_start_from_replay(const Replay& replay) {
  Start start;
  start.session_id = replay.session_id;
  start.auth_context = replay.auth_context;
  start.dictation_config = replay.dictation_config;
  if (start.dictation_config) {
    start.dictation_config->audio_input_wav.reset();
    start.dictation_config->checkpoint.reset();
  }
  start.audio_output = replay.audio_output;
  start.otel_carrier = replay.otel_carrier;
  start.num_bands = replay.num_bands;
  return start;
}

void session_thread_main(SessionLaunch launch) { run_session_thread(launch); }

}  // namespace vantro::session_runtime
