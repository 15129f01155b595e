// The token of one backend meeting request (StreamMeeting and the oneshot
// meeting calls): the token the front end pushed, but only when it was
// pushed for the meeting's user; otherwise the process-wide fallbacks
// (OSTREL_TOKEN, a locally signed JWT).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kavlo/base/error.hpp"
#include "vantro/session_runtime/server/auth_check.hpp"

namespace vantro::session_runtime::backend {

// The "token" metadata value, nothing when no source has a token (the
// caller asks the front end for a refresh), or the failure text (a token
// that cannot travel as metadata, or a signing error with its causes).
// Holds the slot's lock only while it compares and copies. A pushed token
// of another user is skipped with the warning "Ignoring meeting gRPC auth
// token because it belongs to a different user".
kavlo::Result<std::optional<std::string>> resolve_meeting_auth_token(std::string_view session_id,
                                                                     std::string_view request_user_id,
                                                                     RecorderContextSlot& slot);

}  // namespace vantro::session_runtime::backend
