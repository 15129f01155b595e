/*
 * Turns start, replay, stop, pause, resume, device and configuration requests into work for one
 * thread per session. Start and replay share a launch path that adds a table entry with the
 * command channel, and the other requests find that entry by session id. Commands are sent under
 * the sessions lock but replies are awaited outside it, so a slow session does not block the
 * table. An entry's terminal_ok has two meanings: before completion it says that a stop was sent,
 * afterwards whether the session ended well.
 */
#include "vantro/session_runtime/server/handlers.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "kavlo/base/log.hpp"
#include "kavlo/base/utf8.hpp"
#include "session_threads.hpp"
#include "vantro/session_runtime/server/plugin_audio_check.hpp"
#include "vantro/session_runtime/server/span_attributes.hpp"
#include "vantro/session_runtime/server/session_telemetry.hpp"

namespace vantro::session_runtime {

namespace {
constexpr const char* kTarget = "vantro_session_runtime::server";

std::unexpected<SessionError> already_exists(const std::string& id) {
  return std::unexpected(
      session_error_new(id, SessionErrorCode::AlreadyExists, fmt::format("Session {} already exists", kavlo::echo_text(id))));
}

// Completed entries count too, so an id stays taken until a stop collects its entry or the entry
// is evicted.
bool has_entry(ServerHandle& server, const std::string& id) {
  return server.sessions->with([&](auto& table) { return table.count(id) != 0; });
}

// The log is flushed first because abort skips destructors and exit handlers.
[[noreturn]] void thread_start_failed() {
  KLOG_ERROR(kTarget, "failed to spawn session thread");
  kavlo::log::flush();
  std::abort();
}

// Looks the entry up and sends `payload` to it under the sessions lock, then
// waits for the acknowledgement without it. For pause, resume, device
// changes and configuration updates.
template <typename Payload>
SessionReply send_command(ServerHandle& server, const std::string& id, Payload payload) {
  // Counts as activity even if the lookup below fails.
  touch_last_activity(server);
  auto [reply_tx, reply_rx] = make_reply_channel();
  std::optional<SessionError> failed;
  server.sessions->with([&](auto& table) {
    auto it = table.find(id);
    // A completed entry looks like an unknown id to these commands, since it is kept only for a
    // later stop.
    if (it == table.end() || it->second.completed) {
      failed = session_error_not_found(id);
      return;
    }
    if (it->second.terminal_ok) {
      failed = session_error_new(id, SessionErrorCode::Internal, "session is already stopping");
      return;
    }
    // The sender travels inside the command, and the session answers through it to the receiver
    // that is awaited after the lock.
    auto sent = send_session_command(it->second.commands, id, SessionCommand{std::move(payload), std::move(reply_tx)});
    if (!sent) failed = sent.error();
  });
  if (failed) return std::unexpected(*failed);
  return send_session_command_and_wait(std::move(reply_rx), id, op::kSessionCommand, server.ack_timeout);
}

// The one launch path of start_session and replay: identity, generation,
// span, thread and table entry.
struct LaunchPlan {
  SessionBody body;
  std::string session_id;
  // Not owned: the pointed-to object must outlive the launch_session call.
  const RecorderAuthContext* auth;
  std::optional<std::string> checkpoint;  // the folder whose metadata lifts the generation
  const char* span_name;
  TextMap carrier;
  std::vector<SpanAttribute> extra_attributes;  // after the identity's, before the generation
  // When true, an acknowledged stop leaves the entry in place until the session has completed.
  // When false, the acknowledgement is enough to remove it.
  bool keep_until_completion;
  std::string_view op;
};

SessionReply launch_session(ServerHandle& server, LaunchPlan plan, std::variant<Start, Replay> request) {
  const std::string& id = plan.session_id;
  if (has_entry(server, id)) return already_exists(id);

  auto identity = check_recorder_auth_context(*server.recorder_context, id, *plan.auth);
  if (!identity) return std::unexpected(identity.error());
  std::optional<uint64_t> requested;
  // Done before the sessions lock is taken, so reading the checkpoint does not hold up other
  // requests.
  if (plan.checkpoint) requested = next_generation_from_checkpoint(*plan.checkpoint);

  const bool dictation = plan.body == SessionBody::Dictation || plan.body == SessionBody::DictationReplay;
  auto [reply_tx, reply_rx] = make_reply_channel();
  // The thread and the table entry share this token, so a discarding stop can set it without going
  // through the command channel. It stays null for sessions that are not dictation.
  auto token = dictation ? std::make_shared<std::atomic<bool>>(false) : nullptr;
  auto [cmd_tx, cmd_rx] = make_command_channel();

  // The duplicate check and the insertion are one hold of the sessions lock,
  // so two overlapping starts of one id can never both start a thread (the
  // early check above only orders the errors).
  bool duplicate = false;
  server.sessions->with([&](auto& table) {
    if (table.count(id)) {
      duplicate = true;
      return;
    }
    // Comes after the duplicate check, so a start refused here uses up no generation.
    uint64_t generation = allocate_session_generation(*server.generations, id, requested);
    std::vector<SpanAttribute> attrs = recorder_context_attributes(id, *identity);
    for (auto& a : plan.extra_attributes) attrs.push_back(std::move(a));
    attrs.push_back({"generation", static_cast<int64_t>(generation)});
    auto span = session_telemetry()->start_span(kSessionTracer, plan.span_name, plan.carrier, std::move(attrs));

    SessionLaunch launch{plan.body,
                         id,
                         generation,
                         std::move(request),
                         std::move(*identity),
                         AckSender(std::move(reply_tx)),
                         std::move(cmd_rx),
                         server.events,
                         server,
                         token,
                         std::move(span)};
    SessionEntry entry;
    // The thread runs before its entry exists, but the lock is still held. A session that ends at
    // once must wait for that lock to record its end, and by then the entry is in the table.
    if (!SessionThread::start([l = std::move(launch)]() mutable { session_thread_main(std::move(l)); },
                              entry.thread))
      thread_start_failed();
    entry.commands = std::move(cmd_tx);
    entry.session_id = id;
    entry.generation = generation;
    entry.cancel_token = token;
    entry.keep_until_completion = plan.keep_until_completion;
    table.emplace(id, std::move(entry));
  });
  if (duplicate) return already_exists(id);
  // A failed wait is only reported; the entry is not removed here.
  return send_session_command_and_wait(std::move(reply_rx), id, plan.op, server.ack_timeout);
}
}  // namespace

SessionReply handle_start_session(ServerHandle server, Start start) {
  if (!plugin_audio_input_is_valid_and_exclusive(start))
    return std::unexpected(session_error_new(start.session_id, SessionErrorCode::UnsupportedStreamConfiguration,
                                             "Plugin audio requires a valid exclusive dictation input"));
  touch_last_activity(server);
  // The dictation configuration alone picks the body, even when a meeting configuration is set as
  // well.
  const bool dictation = start.dictation_config.has_value();
  // A copy, because the request is moved into the launch call while the plan still points at the
  // auth context.
  RecorderAuthContext auth = start.auth_context;
  LaunchPlan plan{dictation ? SessionBody::Dictation : SessionBody::Recording,
                  start.session_id,
                  &auth,
                  start.checkpoint,
                  dictation ? "dictation_session" : "recording_session",
                  start.otel_carrier,
                  {{"checkpoint", start.checkpoint.value_or("")},
                   {"enable_meeting_analysis", start.enable_meeting_analysis.value_or(false)},
                   {"dictation", dictation}},
                  true,
                  op::kStartSession};
  return launch_session(server, std::move(plan), std::move(start));
}

SessionReply handle_replay(ServerHandle server, Replay replay) {
  touch_last_activity(server);
  // A request that carries both configurations runs as a meeting replay.
  const bool dictation = replay.dictation_config.has_value() && !replay.meeting_config.has_value();
  RecorderAuthContext auth = replay.auth_context;
  LaunchPlan plan{dictation ? SessionBody::DictationReplay : SessionBody::MeetingReplay,
                  replay.session_id,
                  &auth,
                  replay.checkpoint,
                  "replay_session",
                  replay.otel_carrier,
                  {{"checkpoint", replay.checkpoint}},
                  dictation,
                  op::kReplaySession};
  return launch_session(server, std::move(plan), std::move(replay));
}

// The first stop is sent to the session and awaited. A later one is answered from the entry
// without a second command, and a stop after completion collects the stored outcome. Next carries
// that choice out of the lock; it starts as Fail, so an early return there only has to set
// failure.
SessionReply handle_stop_session(ServerHandle server, Stop stop) {
  const std::string id = stop.session_id;
  touch_last_activity(server);
  auto [reply_tx, reply_rx] = make_reply_channel();

  enum class Next { Fail, Answer, Wait };
  Next next = Next::Fail;
  std::optional<SessionError> failure;
  SessionCallResult answer;
  uint64_t generation = 0;
  std::optional<SessionEntry> dropped;  // released after the lock
  server.sessions->with([&](auto& table) {
    auto it = table.find(id);
    if (it == table.end()) {
      failure = session_error_not_found(id);
      return;
    }
    SessionEntry& e = it->second;
    const bool discard = stop.reason == StopReason::ManualDiscard;
    // The outcome can be collected once. A good end gives the id and generation, a bad one gives
    // not-found, and in both cases the entry goes and the id becomes free.
    if (e.completed) {
      // Read before e is moved into dropped.
      bool ok = e.terminal_ok;
      answer = SessionCallResult{e.session_id, e.generation};
      dropped.emplace(std::move(e));
      table.erase(it);
      if (ok) {
        KLOG_INFO(kTarget, "Returning terminal ack for stop after session completion", {{"session_id", id}});
        next = Next::Answer;
      } else {
        KLOG_INFO(kTarget, "Stop after failed session completion stays actionable", {{"session_id", id}});
        failure = session_error_not_found(id);
      }
      return;
    }
    if (!e.terminal_ok) {
      // The first stop reaches the session.
      if (discard && e.cancel_token) e.cancel_token->store(true);
      auto sent = send_session_command(e.commands, id,
                                       SessionCommand{command::Stop{stop.reason, stop.wait_for}, std::move(reply_tx)});
      if (!sent) {
        failure = sent.error();
        return;
      }
      // Set only after a successful send, so a stop that could not be sent may be tried again.
      // From here on send_command refuses further commands for this session.
      e.terminal_ok = true;
      generation = e.generation;
      next = Next::Wait;
      return;
    }
    // A stop was sent earlier.
    if (discard && e.cancel_token) e.cancel_token->store(true);
    // A caller that sets wait_for asks for more than the earlier acknowledgement, so it gets the
    // invalid-state error until the session has completed.
    if (e.stop_acknowledged && !stop.wait_for) {
      answer = SessionCallResult{e.session_id, e.generation};
      next = Next::Answer;
      return;
    }
    failure = session_error_invalid_state(id, "Stop is still in progress; its requested completion has not been confirmed");
  });
  dropped.reset();
  if (next == Next::Answer) return answer;
  if (next == Next::Fail) return std::unexpected(*failure);

  // If this wait fails, terminal_ok stays true and stop_acknowledged false, so further stops get
  // the invalid-state error until the session completes.
  SessionReply reply = send_session_command_and_wait(std::move(reply_rx), id, op::kStopSession, server.ack_timeout);
  if (reply) {
    std::optional<SessionEntry> removed;
    server.sessions->with([&](auto& table) {
      auto it = table.find(id);
      // Only this run's entry: a newer session with the same id is not touched.
      if (it == table.end() || it->second.generation != generation) return;
      // A session that is still finishing keeps its entry, and the flag tells the completion step
      // to drop it. One that completed before this lock was taken could not see the flag, so its
      // entry is removed here.
      if (it->second.keep_until_completion && !it->second.completed) {
        it->second.stop_acknowledged = true;
        return;
      }
      removed.emplace(std::move(it->second));
      table.erase(it);
    });
  }
  return reply;
}

SessionReply handle_pause_session(ServerHandle server, Pause pause) {
  return send_command(server, pause.session_id, command::Pause{});
}

SessionReply handle_resume_session(ServerHandle server, Resume resume) {
  return send_command(server, resume.session_id, command::Resume{});
}

SessionReply handle_set_audio_input_device(ServerHandle server, SetAudioInputDevice request) {
  return send_command(server, request.session_id,
                      command::SetAudioInputDevice{std::move(request.audio_input_device_name)});
}

SessionReply handle_update_dictation_config(ServerHandle server, DictationConfigUpdate update) {
  // Copied first because update is moved into the command within the same call.
  std::string id = update.session_id;
  return send_command(server, id, command::DictationConfigUpdate{std::move(update)});
}

SessionReply handle_update_meeting_config(ServerHandle server, MeetingConfigUpdate update) {
  std::string id = update.session_id;
  return send_command(server, id, command::MeetingConfigUpdate{std::move(update)});
}

}  // namespace vantro::session_runtime
