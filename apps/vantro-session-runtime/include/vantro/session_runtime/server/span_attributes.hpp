// The attributes of a starting session's span.
#pragma once

#include <string>
#include <vector>

#include "vantro/session_runtime/server/auth_check.hpp"
#include "vantro/session_runtime/server/session_telemetry.hpp"

namespace vantro::session_runtime {

// Session id and the recorder identity.
std::vector<SpanAttribute> recorder_context_attributes(const std::string& session_id,
                                                       const RecorderIdentity& identity);

}  // namespace vantro::session_runtime
