// The server side of the session calls. Each runs on a worker-pool thread
// with its own copy of the handle, blocks while the session acknowledges (at
// most the handle's ack time-out, 15 s) and returns {session_id, generation}
// or a SessionError.
#pragma once

#include "vantro/session_runtime/records/dictation.hpp"
#include "vantro/session_runtime/records/meeting.hpp"
#include "vantro/session_runtime/records/session.hpp"
#include "vantro/session_runtime/server/server.hpp"

namespace vantro::session_runtime {

SessionReply handle_start_session(ServerHandle server, Start start);
SessionReply handle_replay(ServerHandle server, Replay replay);
SessionReply handle_stop_session(ServerHandle server, Stop stop);
SessionReply handle_pause_session(ServerHandle server, Pause pause);
SessionReply handle_resume_session(ServerHandle server, Resume resume);
SessionReply handle_set_audio_input_device(ServerHandle server, SetAudioInputDevice request);
SessionReply handle_update_dictation_config(ServerHandle server, DictationConfigUpdate update);
SessionReply handle_update_meeting_config(ServerHandle server, MeetingConfigUpdate update);

}  // namespace vantro::session_runtime
