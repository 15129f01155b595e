// The user, device and app identity stamped on every exported log record
// and span. The addon's recorder-context setters (set_recorder_context,
// set_recorder_auth_context, set_grpc_auth_token) hand a copy of their
// whole recorder context to set_telemetry_context after every change.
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
  bool operator==(const TelemetryContext&) const = default;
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

}  // namespace vantro::session_runtime::telemetry
