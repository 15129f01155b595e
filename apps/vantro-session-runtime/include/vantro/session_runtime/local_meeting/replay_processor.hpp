// The replay's on-device branch: a checkpoint's stereo audio processed
// offline by the meeting engine, with its progress on the session registry.
//
//   install_offline_meeting_processor();   // at runtime start
#pragma once

#include <cstdint>
#include <string>

#include "vantro/session_runtime/state/runtime_state.hpp"
#include "vantro/voice_engine/meeting/offline.hpp"

namespace vantro::session_runtime {

// The progress sink of a replay session: a meeting state update per changed
// fraction (status waiting, job status diarizing / running / polishing).
voice_engine::meeting::OfflineProgress registry_progress(std::string session_id, uint64_t generation,
                                                         SessionRegistry registry);

// Makes the replay of a checkpoint on the device run through the meeting
// engine's offline processing.
void install_offline_meeting_processor();

}  // namespace vantro::session_runtime
