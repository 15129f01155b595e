/*
 * Turns the token pushed for a user, or whatever resolve_ostrel_auth_token finds in its place,
 * into a metadata value for meeting calls. The result has three outcomes: a value, success without
 * a value, or an error.
 */
#include "vantro/session_runtime/backend/meeting_auth.hpp"

#include "vantro/session_runtime/backend/auth_token.hpp"

namespace vantro::session_runtime::backend {

kavlo::Result<std::optional<std::string>> resolve_meeting_auth_token(std::string_view session_id,
                                                                     std::string_view request_user_id,
                                                                     RecorderContextSlot& slot) {
  auto pushed =
      pushed_token_for_user(slot, request_user_id, "meeting", "vantro_session_runtime::meeting_grpc", session_id);
  auto token = resolve_ostrel_auth_token(pushed, request_user_id);
  if (!token) {
    // Only a missing token lets the meeting go on without one; other token errors fail the call.
    if (token.error().kind == AuthTokenError::Kind::Missing) return std::optional<std::string>();
    return kavlo::fail(token.error().display());
  }
  auto value = auth_token_metadata_value(*token);
  if (!value) return kavlo::fail(std::move(value.error()));
  return std::optional<std::string>(std::move(*value));
}

}  // namespace vantro::session_runtime::backend
