// What the parts of one replay run share.
#pragma once

#include <cstdint>
#include <optional>

#include "vantro/session_runtime/replay_session/replay_session.hpp"
#include "vantro/session_runtime/state/runtime_state.hpp"

namespace vantro::session_runtime {

struct ReplayRun {
  ReplaySessionArgs& args;
  ReplaySessionState state;
  SessionRegistry registry;
  CheckpointPaths paths;
  uint64_t sequence_id = 0;  // blocks delivered
  uint64_t elapsed_ns = 0;   // replayed audio
  // A final status of the backend worker already taken from its channel.
  std::optional<MeetingWorkerStatus> final_status;
};

kavlo::Status run_local_offline_replay(ReplayRun& r);

}  // namespace vantro::session_runtime
