// How a failed replay (of a meeting or of a dictation) is reported to JS and
// in its recorder state.
#pragma once

#include <string>

#include "kavlo/base/error.hpp"
#include "vantro/session_runtime/types/session_error.hpp"
#include "vantro/session_runtime/types/state.hpp"

namespace vantro::session_runtime {

struct ReplayFailure {
  SessionErrorCode code;
  RecorderErrorCode recorder_code;
  std::string recorder_message;  // the checkpoint error's own text when one was found
};
// The outermost checkpoint error of the chain decides; a missing first
// microphone chunk is microphone_sync_unavailable; anything else internal.
ReplayFailure classify_replay_failure(const kavlo::Error& error);

}  // namespace vantro::session_runtime
