// The one seam through which the session threads run the real work of a
// dictation, a recording or a meeting replay. The bodies live with their own
// subsystems and install themselves with set_session_bodies; until then a
// start of such a session fails with a clear SessionError.
//
// Contract of every body: it answers the start acknowledgement exactly once
// ({session_id, generation} once started, or a SessionError), answers every
// command it receives exactly once (reply_to_session_command), and returns
// nothing or the error that ended it.
//
// What a body builds on: the checkpoint folder (checkpoint/checkpoint.hpp:
// create, metadata, validate_checkpoint whose CheckpointError::to_error()
// the replay frame classifies), the session registry through
// args.server.runtime (state/runtime_state.hpp: session_registry_set_state,
// stream updates, save progress), the dictation state records
// (dictation_grpc/state_records.hpp), oneshot temp files
// (oneshot_temp/oneshot_temp.hpp) and the recorder-stopped notice
// (record_session/recorder_stopped.hpp). The frame registers the session's
// event sink before the body runs and retires the session after it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kavlo/base/error.hpp"
#include "vantro/session_runtime/records/session.hpp"
#include "vantro/session_runtime/server/server.hpp"

namespace vantro::session_runtime {

// What a dictation replay passes beside its start record.
struct ReplayParams {
  std::filesystem::path checkpoint;  // the audio source
  std::optional<uint32_t> rate_limit_hz;
  ReplayWorkflowIntent workflow_intent = ReplayWorkflowIntent::ManualRerun;
};

struct DictationSessionArgs {
  Start start;
  RecorderIdentity identity;
  AckSender start_reply;
  std::string session_id;
  uint64_t generation = 0;
  CommandReceiver commands;
  EventSender events;
  ServerHandle server;
  std::shared_ptr<std::atomic<bool>> cancel_token;  // set by a manual_discard stop
  std::optional<ReplayParams> replay;               // present for a dictation replay
};

struct RecordingSessionArgs {
  Start start;
  RecorderIdentity identity;
  AckSender start_reply;
  std::string session_id;
  uint64_t generation = 0;
  CommandReceiver commands;
  EventSender events;
  ServerHandle server;
};

struct ReplaySessionArgs {
  Replay replay;
  RecorderIdentity identity;
  AckSender reply;
  std::string session_id;
  uint64_t generation = 0;
  CommandReceiver commands;
  EventSender events;
  ServerHandle server;
};

class SessionBodies {
 public:
  virtual ~SessionBodies() = default;
  virtual kavlo::Status dictation_session_run(DictationSessionArgs args) = 0;
  virtual kavlo::Status recording_session_main(RecordingSessionArgs args) = 0;
  virtual kavlo::Status replay_session_run(ReplaySessionArgs args) = 0;
};

// The bodies that refuse every start ("... are not available in this
// build"): the defaults until the addon installs its own, and what a body of
// one kind of session runs for the other kinds when it is given none.
std::shared_ptr<SessionBodies> unavailable_session_bodies();

// Installs the bodies (null restores the defaults).
void set_session_bodies(std::shared_ptr<SessionBodies> bodies);
// Replaces the defaults (null: the built-in ones that refuse to start). The
// addon installs the real bodies here at load.
void set_default_session_bodies(std::shared_ptr<SessionBodies> bodies);
std::shared_ptr<SessionBodies> session_bodies();

}  // namespace vantro::session_runtime
