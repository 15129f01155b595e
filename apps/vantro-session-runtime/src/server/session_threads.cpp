#include "session_threads.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "kavlo/base/log.hpp"
#include "vantro/session_runtime/server/session_support.hpp"

namespace vantro::session_runtime {

namespace {
constexpr const char* kTarget = "vantro_session_runtime::server";

[[noreturn]] void programming_error(const char* what) {
  KLOG_ERROR(kTarget, what);
  kavlo::log::flush();
  std::abort();
}

// Completion bookkeeping, keyed by id and generation so that a finished run
// never touches a newer session that reuses its id. The entry's final flags
// are in place before the broadcast tells JS the session is gone.
void finish_session(ServerHandle& server, const std::string& id, uint64_t generation, bool ended_ok) {
  uint64_t sequence = server.completion_counter->fetch_add(1);
  mark_session_completed(*server.sessions, id, generation, ended_ok, sequence);
  remove_session_runtime_state(server.runtime, id, generation);
  unregister_session_event_sink(*server.runtime.session_sinks, id, generation);
}

void register_sink(ServerHandle& server, const std::string& id, uint64_t generation, const EventSender& events) {
  register_session_event_sink(*server.runtime.session_sinks, id, generation,
                              std::make_shared<ChannelSessionEventSink>(events));
}

SessionState replay_state(const Replay& replay, uint64_t generation) {
  SessionState s;
  s.generation = generation;
  s.session_kind = SessionKind::Meeting;
  s.session_mode = SessionMode::Replay;
  if (replay.meeting_config && replay.meeting_config->inference_backend)
    s.inference_backend = *replay.meeting_config->inference_backend;
  s.recorder_state = RecorderState::starting();
  return s;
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

void session_thread_main(SessionLaunch launch) {
  auto attached = session_telemetry()->attach(launch.span);
  ServerHandle& server = launch.server;
  const std::string id = launch.session_id;
  const uint64_t generation = launch.generation;
  register_sink(server, id, generation, launch.events);

  auto bodies = session_bodies();
  kavlo::Status result;
  if (launch.kind == SessionKind::Dictation) {
    KLOG_INFO(kTarget, fmt::format("Dictation session thread started for session: {}", id));
    if (!launch.cancel_token) programming_error("dictation session owns a processing cancellation token");
    result = bodies->dictation_session_run(DictationSessionArgs{
        std::move(launch.start), std::move(launch.identity), launch.start_reply, id, generation,
        std::move(launch.commands), launch.events, server, launch.cancel_token, std::nullopt});
    if (!result) KLOG_ERROR(kTarget, fmt::format("Dictation session {} failed: {}", id, result.error().display()));
    KLOG_INFO(kTarget, fmt::format("Dictation session thread ended for session: {}", id));
  } else {
    KLOG_INFO(kTarget, fmt::format("Recording session thread started for session: {}", id));
    result = bodies->recording_session_main(RecordingSessionArgs{std::move(launch.start), std::move(launch.identity),
                                                                 launch.start_reply, id, generation,
                                                                 std::move(launch.commands), launch.events, server});
    if (!result) KLOG_ERROR(kTarget, fmt::format("Recording session {} failed: {}", id, result.error().display()));
    KLOG_INFO(kTarget, fmt::format("Recording session thread ended for session: {}", id));
  }
  // A start the body never answered now reads as "exited before replying".
  launch.start_reply.reset();

  finish_session(server, id, generation, result.has_value());
  attached.reset();
  launch.span.reset();
  launch.events = EventSender();
}

void replay_session_thread_main(ReplayLaunch launch) {
  auto attached = session_telemetry()->attach(launch.span);
  ServerHandle& server = launch.server;
  const std::string id = launch.session_id;
  const uint64_t generation = launch.generation;
  register_sink(server, id, generation, launch.events);

  auto bodies = session_bodies();
  kavlo::Status result;
  if (launch.dictation) {
    KLOG_INFO(kTarget, fmt::format("Dictation replay session thread started for session: {}", id));
    if (!launch.cancel_token) programming_error("dictation replay owns a processing cancellation token");
    if (!launch.replay.dictation_config) programming_error("dictation replay must include dictation_config");
    ReplayParams params{launch.replay.checkpoint, launch.replay.rate_limit_hz, launch.replay.workflow_intent};
    result = bodies->dictation_session_run(DictationSessionArgs{
        dictation_start_from_replay(launch.replay), std::move(launch.identity), launch.reply, id, generation,
        std::move(launch.commands), launch.events, server, launch.cancel_token, std::move(params)});
    if (!result)
      KLOG_ERROR(kTarget, fmt::format("Dictation replay session {} failed: {}", id, result.error().display()));
  } else {
    KLOG_INFO(kTarget, fmt::format("Replay session thread started for session: {}", id));
    publish_replay_session_state(server.runtime, id, replay_state(launch.replay, generation));
    result = bodies->replay_session_run(ReplaySessionArgs{launch.replay, std::move(launch.identity), launch.reply, id,
                                                          generation, std::move(launch.commands), launch.events,
                                                          server});
    if (!result) {
      const kavlo::Error& err = result.error();
      KLOG_ERROR(kTarget, "Failed to run replay session", {{"error", err.display()}});
      ReplayFailure failure = classify_replay_failure(err);
      if (!launch.reply.answered())
        launch.reply.send(std::unexpected(session_error_new(id, failure.code, err.display())));
      SessionState failed = replay_state(launch.replay, generation);
      failed.recorder_state = RecorderState::failed(failure.recorder_code, failure.recorder_message);
      publish_replay_session_state(server.runtime, id, std::move(failed));
      KLOG_ERROR(kTarget, fmt::format("Replay session {} failed: {}", id, err.display()));
    }
  }
  launch.reply.reset();

  finish_session(server, id, generation, result.has_value());
  KLOG_INFO(kTarget, "Replay session thread ended", {{"session_id", id}});
  attached.reset();
  launch.span.reset();
  launch.events = EventSender();
}

}  // namespace vantro::session_runtime
