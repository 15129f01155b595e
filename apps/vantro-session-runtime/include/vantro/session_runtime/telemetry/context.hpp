// The user, device and app identity stamped on every exported log record
// and span, and the recorder context it is copied from.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantro::session_runtime::telemetry {

struct TelemetryContext {
  std::optional<std::string> user_id;
  std::optional<std::string> db_user_id;
  std::optional<std::string> device_id;
  std::optional<std::string> app_version;
  std::optional<std::string> app_build;
  std::optional<std::string> app_commit;
  std::optional<std::string> deployment_environment;
  std::optional<std::string> device_platform;
  // Kept with the context but never turned into an attribute.
  std::optional<std::string> grpc_auth_token;
};

using StringAttributes = std::vector<std::pair<std::string, std::string>>;

// Replaces the process-wide context with a copy of `ctx`.
void set_telemetry_context(const TelemetryContext& ctx);
// "user_id", "device_id", "device.id", "db_user_id", "app.version",
// "app.build", "app.commit", "deployment.environment", "device.platform",
// each when its field is present; empty before the first set.
StringAttributes telemetry_context_attributes();
// The token of the current context (for scrubbing it from output).
std::optional<std::string> telemetry_context_token();

// The identity fields the front end pushes with set_recorder_context.
struct RecorderIdentity {
  std::optional<std::string> user_id;
  std::optional<std::string> device_id;
  std::optional<std::string> app_version;
  std::optional<std::string> app_build;
  std::optional<std::string> app_commit;
  std::optional<std::string> deployment_environment;
  std::optional<std::string> device_platform;
};

// The session runtime's recorder context setters. Each text is trimmed and
// a blank one counts as absent; each updates the recorder context and then
// sets the telemetry context from the whole of it, so the two stay equal.
//  - identity: replaces the identity fields, keeps the token, leaves the
//    database user id absent;
//  - grpc token: replaces the token only;
//  - auth context: replaces the user id and the token.
void apply_recorder_context(const RecorderIdentity& identity);
void apply_grpc_auth_token(const std::optional<std::string>& token);
void apply_recorder_auth_context(const std::optional<std::string>& user_id,
                                 const std::optional<std::string>& grpc_auth_token);
// A copy of the recorder context (the token included).
TelemetryContext recorder_context();

}  // namespace vantro::session_runtime::telemetry
