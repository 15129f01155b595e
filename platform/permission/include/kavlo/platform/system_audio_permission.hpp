// Consent for capturing the audio of other processes, read and requested
// through the private TCC framework opened at run time.
#pragma once

#include <optional>

#include "kavlo/platform/tcc.hpp"

namespace kavlo::platform::permission {

inline constexpr const char* kPermissionTarget = "kavlo_desktop::record::system::permission";
inline constexpr const char* kTccFrameworkPath = "/System/Library/PrivateFrameworks/TCC.framework/Versions/A/TCC";
inline constexpr const char* kAudioCaptureService = "kTCCServiceAudioCapture";

struct TccEntryPoints {
  kavlo::platform::tcc::PreflightFn preflight;
  kavlo::platform::tcc::RequestFn request;
};

// Loads the two entry points on the first call of the process; later calls
// return the same result (absent results are not retried).
const std::optional<TccEntryPoints>& load_tcc_entry_points();
// Test builds only: the next call loads again (from the loader set then).
void reset_tcc_entry_points_for_testing();

// The request's completion: logs the answer.
void on_tcc_access_request_completed(bool granted);

// The system-audio permission: preflight, and when undecided and `request`
// is set, a request followed by a second preflight.
bool check_system_audio_permission(bool request);

}  // namespace kavlo::platform::permission
