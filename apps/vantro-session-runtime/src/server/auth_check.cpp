/*
 * Works out who is recording for a session, from the app's user id and a copy of the shared
 * recorder context.
 */
#include "vantro/session_runtime/server/auth_check.hpp"

#include "vantro/session_runtime/types/text.hpp"

namespace vantro::session_runtime {

RecorderContext clone_recorder_context(const RecorderContextSlot& slot) { return slot.copy(); }

std::expected<RecorderIdentity, SessionError> check_recorder_auth_context(const RecorderContextSlot& slot,
                                                                          const std::string& session_id,
                                                                          const RecorderAuthContext& auth) {
  RecorderContext ctx = clone_recorder_context(slot);
  // Trimmed before the test, so a user id made only of blanks is refused like a missing one.
  std::string user(trim_whitespace(auth.app_user_id));
  if (user.empty()) return std::unexpected(session_error_recorder_user_id_required(session_id));
  // The device and user ids are copied out here because the next line moves ctx away.
  RecorderIdentity id{std::move(user), ctx.device_id, ctx.user_id, {}};
  id.context = std::move(ctx);
  return id;
}

}  // namespace vantro::session_runtime
