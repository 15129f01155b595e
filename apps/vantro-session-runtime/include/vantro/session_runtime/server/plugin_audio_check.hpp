// The start handler's check of plugin audio input.
#pragma once

#include "vantro/session_runtime/records/session.hpp"

namespace vantro::session_runtime {

// Plugin audio must be valid (port, rate, 64 lower-case hex digits) and the
// dictation's only input.
bool plugin_audio_input_is_valid_and_exclusive(const Start& start);

}  // namespace vantro::session_runtime
