// Who a starting session belongs to: the recorder auth check and the copy
// of the recorder context it is made against.
#pragma once

#include <optional>
#include <string>

#include "vantro/session_runtime/records/meeting.hpp"
#include "vantro/session_runtime/state/guarded.hpp"
#include "vantro/session_runtime/telemetry/context.hpp"
#include "vantro/session_runtime/types/session_error.hpp"

namespace vantro::session_runtime {

// Who the user is and which device and build the app runs on, and the
// backend token pushed by the front end: nine optional texts. The same
// record is handed whole to the telemetry context after every change.
using RecorderContext = telemetry::TelemetryContext;
using RecorderContextSlot = Guarded<RecorderContext>;

// The identity of a session, fixed when it starts: the request's trimmed
// user id, and the device id and user id the front end last pushed with
// set_recorder_context; `context` is the whole recorder context at that
// moment (span attributes fall back to it).
struct RecorderIdentity {
  std::string app_user_id;
  std::optional<std::string> device_id;
  std::optional<std::string> db_user_id;
  RecorderContext context;
};

// A deep copy of the recorder context (absent stays absent, empty stays empty).
RecorderContext clone_recorder_context(const RecorderContextSlot& slot);

// The identity for a session call, or invalid_state "Recorder
// auth_context.app_user_id is required" when the trimmed user id is empty.
std::expected<RecorderIdentity, SessionError> check_recorder_auth_context(const RecorderContextSlot& slot,
                                                                          const std::string& session_id,
                                                                          const RecorderAuthContext& auth);

}  // namespace vantro::session_runtime
