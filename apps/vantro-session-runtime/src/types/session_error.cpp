#include "vantro/session_runtime/types/session_error.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kavlo/base/utf8.hpp"

namespace vantro::session_runtime {

SessionError session_error_new(std::string_view session_id, SessionErrorCode code,
                               std::string_view message) {
  return SessionError(std::string(session_id), code, std::string(message));
}

SessionError session_error_with_code(std::string session_id, SessionErrorCode code,
                                     std::string message) {
  return SessionError(std::move(session_id), code, std::move(message));
}

SessionError session_error_invalid_state(std::string_view session_id, std::string_view message) {
  return session_error_new(session_id, SessionErrorCode::InvalidState, message);
}

SessionError session_error_not_found(std::string_view session_id) {
  return SessionError(std::string(session_id), SessionErrorCode::NotFound,
                      fmt::format("Session {} not found", kavlo::echo_text(session_id)));
}

SessionError session_error_recorder_user_id_required(std::string session_id) {
  // invalid_state is retryable as a rule (a session busy starting or
  // stopping), but a blank user id does not go away by trying again: the
  // start handler's table of errors holds here over the rule.
  return SessionError(std::move(session_id), SessionErrorCode::InvalidState,
                      "Recorder auth_context.app_user_id is required", false);
}

std::string session_error_json(const SessionError& e) {
  try {
    nlohmann::ordered_json j;
    j["session_id"] = kavlo::echo_text(e.session_id());  // a huge id is not repeated whole
    j["code"] = std::string(wire_name(e.code()));
    j["message"] = e.message();
    j["retryable"] = e.retryable();
    return j.dump();
  } catch (const std::exception& ex) {
    nlohmann::ordered_json j;
    j["session_id"] = "";
    j["code"] = "internal";
    j["message"] = fmt::format("failed to serialize session error: {}", ex.what());
    j["retryable"] = true;
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
}

}  // namespace vantro::session_runtime
