// Which privacy permissions the process holds (microphone, system audio,
// accessibility, screen recording), optionally asking the user.
#pragma once

#include <chrono>
#include <string>

namespace kavlo::platform::permission {

inline constexpr const char* kTarget = "kavlo_desktop::permission";
inline constexpr std::chrono::seconds kMicrophonePromptWait{120};

struct PermissionCheck {
  std::string session_id;
  bool request_microphone_permission = false;
  bool request_screenshot_permission = false;
  bool request_system_audio_permission = false;
  bool request_accessibility_permission = false;
};

struct PermissionCheckResult {
  std::string session_id;
  bool microphone_permission = false;
  bool screenshot_permission = false;
  bool system_audio_permission = false;
  bool accessibility_permission = false;
  bool operator==(const PermissionCheckResult&) const = default;
};

// Microphone, system audio, accessibility, screenshot, in this order. Blocks
// up to `microphone_wait` while a microphone prompt is open.
PermissionCheckResult run_permission_checks(const PermissionCheck& check,
                                            std::chrono::milliseconds microphone_wait = kMicrophonePromptWait);

bool check_microphone_permission(bool request, std::chrono::milliseconds wait = kMicrophonePromptWait);
bool check_accessibility_permission(bool request);
bool check_screenshot_permission(bool request);

}  // namespace kavlo::platform::permission
