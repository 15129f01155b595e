#include "vantro/session_runtime/backend/meeting_auth.hpp"

#include "kavlo/base/log.hpp"
#include "vantro/session_runtime/backend/auth_token.hpp"

namespace vantro::session_runtime::backend {

kavlo::Result<std::optional<std::string>> resolve_meeting_auth_token(std::string_view session_id,
                                                                     std::string_view request_user_id,
                                                                     RecorderContextSlot& slot) {
  std::optional<std::string> pushed, context_user;
  bool ignored = false;
  slot.with([&](RecorderContext& c) {
    if (c.user_id && *c.user_id == request_user_id) {
      pushed = c.grpc_auth_token;
    } else if (c.grpc_auth_token) {
      ignored = true;
      context_user = c.user_id;
    }
  });
  if (ignored) {
    std::vector<kavlo::log::Field> fields = {{"session_id", std::string(session_id)},
                                             {"request_user_id", std::string(request_user_id)}};
    if (context_user) fields.emplace_back("context_user_id", *context_user);
    KLOG_WARN("vantro_session_runtime::meeting_grpc",
              "Ignoring meeting gRPC auth token because it belongs to a different user", fields);
  }
  auto token = resolve_ostrel_auth_token(pushed, request_user_id);
  if (!token) {
    if (token.error().kind == AuthTokenError::Kind::Missing) return std::optional<std::string>();
    return kavlo::fail(token.error().display());
  }
  auto value = auth_token_metadata_value(*token);
  if (!value) return kavlo::fail(std::move(value.error()));
  return std::optional<std::string>(std::move(*value));
}

}  // namespace vantro::session_runtime::backend
