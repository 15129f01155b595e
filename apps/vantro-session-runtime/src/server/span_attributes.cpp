/*
 * Turns a session's identity into key and value pairs for its span; both ids are present in every
 * result, optional context values only when set.
 */
#include "vantro/session_runtime/server/span_attributes.hpp"

namespace vantro::session_runtime {

std::vector<SpanAttribute> recorder_context_attributes(const std::string& session_id,
                                                       const RecorderIdentity& identity) {
  std::vector<SpanAttribute> out;
  out.push_back({"session_id", session_id});
  out.push_back({"user_id", identity.app_user_id});
  const RecorderContext& c = identity.context;
  auto add = [&](const char* key, const std::optional<std::string>& v) {
    if (v) out.push_back({key, *v});
  };
  // The identity's own device id wins over the context's; with neither, the key is left out.
  add("device_id", identity.device_id ? identity.device_id : c.device_id);
  add("app_version", c.app_version);
  add("app_build", c.app_build);
  add("app_commit", c.app_commit);
  add("deployment_environment", c.deployment_environment);
  add("device_platform", c.device_platform);
  return out;
}

}  // namespace vantro::session_runtime
