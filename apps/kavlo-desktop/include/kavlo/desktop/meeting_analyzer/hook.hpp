// The meeting-detection hook lent to the session runtime: analyze_meeting
// and the monitor's confirmed application. Every monitor operation first
// makes sure the monitor runs.
#pragma once

#include <memory>

#include "vantro/session_runtime/platform_services/platform_services.hpp"

namespace kavlo::desktop::meeting_analyzer {

std::shared_ptr<vantro::session_runtime::MeetingAnalysisHook> make_meeting_monitor_hook();

}  // namespace kavlo::desktop::meeting_analyzer
