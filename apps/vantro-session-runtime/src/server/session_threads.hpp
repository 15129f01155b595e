// The bodies of the session threads: a thin frame around the session's
// real work that makes the session reachable for events and does the
// bookkeeping the stop protocol and the state broadcast rely on.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "vantro/session_runtime/server/session_bodies.hpp"
#include "vantro/session_runtime/server/session_telemetry.hpp"

namespace vantro::session_runtime {

// What the start handler hands to a new dictation or recording thread.
struct SessionLaunch {
  SessionKind kind = SessionKind::Dictation;
  std::string session_id;
  uint64_t generation = 0;
  Start start;
  RecorderIdentity identity;
  AckSender start_reply;
  CommandReceiver commands;
  EventSender events;
  ServerHandle server;
  std::shared_ptr<std::atomic<bool>> cancel_token;  // dictation only
  std::shared_ptr<SessionSpan> span;
};

// What the replay handler hands to a new replay thread.
struct ReplayLaunch {
  bool dictation = false;  // a dictation replay (else a meeting replay)
  std::string session_id;
  uint64_t generation = 0;
  Replay replay;
  RecorderIdentity identity;
  AckSender reply;
  CommandReceiver commands;
  EventSender events;
  ServerHandle server;
  std::shared_ptr<std::atomic<bool>> cancel_token;  // dictation replay only
  std::shared_ptr<SessionSpan> span;
};

void session_thread_main(SessionLaunch launch);
void replay_session_thread_main(ReplayLaunch launch);

// A dictation replay as a dictation start: the replay's identity, config
// (without its WAV and checkpoint inputs), output, carrier and band count.
Start dictation_start_from_replay(const Replay& replay);

}  // namespace vantro::session_runtime
