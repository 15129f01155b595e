// The bodies of the session threads: a thin frame around the session's
// real work that makes the session reachable for events and does the
// bookkeeping the stop protocol and the state broadcast rely on.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <variant>

#include "vantro/session_runtime/server/session_bodies.hpp"
#include "vantro/session_runtime/server/session_telemetry.hpp"

namespace vantro::session_runtime {

// Which body a session thread runs.
enum class SessionBody : uint8_t { Dictation, Recording, DictationReplay, MeetingReplay };

// What the start and replay handlers hand to a new session thread.
struct SessionLaunch {
  SessionBody body = SessionBody::Dictation;
  std::string session_id;
  uint64_t generation = 0;
  std::variant<Start, Replay> request;  // Start for Dictation and Recording, else Replay
  RecorderIdentity identity;
  AckSender reply;  // the start acknowledgement
  CommandReceiver commands;
  EventSender events;
  ServerHandle server;
  std::shared_ptr<std::atomic<bool>> cancel_token;  // dictation bodies only
  std::shared_ptr<SessionSpan> span;
};

// The thread of every session: a dictation, a recording, or a replay
// through the dictation driver or the meeting pipeline.
void session_thread_main(SessionLaunch launch);

// A dictation replay as a dictation start: the replay's identity, config
// (without its WAV and checkpoint inputs), output, carrier and band count.
Start dictation_start_from_replay(const Replay& replay);

}  // namespace vantro::session_runtime
