#include "kavlo/platform/permission.hpp"

#include <fmt/format.h>

#include "kavlo/base/channel.hpp"
#include "kavlo/base/log.hpp"
#include "kavlo/platform/system_audio_permission.hpp"
#include "kavlo/platform/accessibility.hpp"
#include "kavlo/platform/avfoundation.hpp"
#include "kavlo/platform/screen_capture_access.hpp"

namespace kavlo::platform::permission {

namespace av = kavlo::platform::avfoundation;
namespace ax = kavlo::platform::accessibility;
namespace sc = kavlo::platform::screen_capture_access;

bool check_microphone_permission(bool request, std::chrono::milliseconds wait) {
  KLOG_INFO(kTarget, fmt::format("Checking microphone permission (request_permission: {})...", request));
  auto& auth = av::capture_authorization();
  switch (auth.audio_authorization_status()) {
    case av::AVAuthorizationStatusAuthorized:
      KLOG_INFO(kTarget, "Microphone permission: AUTHORIZED");
      return true;
    case av::AVAuthorizationStatusDenied:
      KLOG_WARN(kTarget, "Microphone permission: DENIED");
      KLOG_INFO(kTarget,
                "Please grant microphone permission in System Preferences > Security & Privacy > Privacy > Microphone");
      return false;
    case av::AVAuthorizationStatusRestricted:
      KLOG_WARN(kTarget, "Microphone permission: RESTRICTED");
      return false;
    case av::AVAuthorizationStatusNotDetermined: {
      KLOG_INFO(kTarget, "Microphone permission: NOT_DETERMINED");
      if (!request) return false;
      KLOG_INFO(kTarget, "Requesting microphone permission from user...");
      auto [tx, rx] = kavlo::make_channel<bool>(1);
      auth.request_audio_access([tx](bool granted) mutable { (void)tx.try_send(granted); });
      tx = kavlo::Sender<bool>();  // only the completion block holds a sender now
      auto answer = rx.recv_deadline(std::chrono::steady_clock::now() + wait);
      if (!answer) {
        KLOG_WARN(kTarget, "Timed out waiting for microphone permission request",
                  {{"error", answer.error() == kavlo::RecvError::Disconnected ? "Disconnected" : "Timeout"}});
        return false;
      }
      if (*answer) {
        KLOG_INFO(kTarget, "Microphone permission: User granted permission");
        return true;
      }
      KLOG_WARN(kTarget, "Microphone permission: User denied permission");
      return false;
    }
    default:
      KLOG_WARN(kTarget, "Microphone permission: UNKNOWN status");
      return false;
  }
}

bool check_accessibility_permission(bool request) {
  KLOG_INFO(kTarget, fmt::format("Checking accessibility permission (request_permission: {})...", request));
  auto& trust = ax::trust();
  if (trust.is_process_trusted()) {
    KLOG_INFO(kTarget, "Accessibility permission check: SUCCESS");
    return true;
  }
  KLOG_WARN(kTarget, "Accessibility permission check: FAILED - Process is not trusted");
  if (request) {
    KLOG_INFO(kTarget, "Requesting accessibility permission from user...");
    (void)trust.is_process_trusted_with_options({{ax::kAXTrustedCheckOptionPrompt, true}});
    KLOG_INFO(kTarget, "Accessibility permission dialog shown to user");
  }
  return false;  // trust takes effect later, through System Settings
}

bool check_screenshot_permission(bool request) {
  KLOG_INFO(kTarget, fmt::format("Checking screenshot permission (request_permission: {})...", request));
  auto& access = sc::access();
  if (access.preflight()) {
    KLOG_INFO(kTarget, "Screenshot permission check: SUCCESS");
    return true;
  }
  KLOG_WARN(kTarget, "Screenshot permission check: FAILED - Screen recording permission not granted");
  if (!request) return false;
  KLOG_INFO(kTarget, "Requesting screen recording permission from user...");
  if (access.request()) {
    KLOG_INFO(kTarget, "Screenshot permission: User granted permission");
    return true;
  }
  KLOG_INFO(kTarget, "Screenshot permission dialog shown to user (requires System Preferences)");
  return false;
}

PermissionCheckResult run_permission_checks(const PermissionCheck& check, std::chrono::milliseconds microphone_wait) {
  PermissionCheckResult r;
  r.session_id = check.session_id;
  r.microphone_permission = check_microphone_permission(check.request_microphone_permission, microphone_wait);
  KLOG_INFO(kTarget, "Checking system audio permission...");
  r.system_audio_permission = check_system_audio_permission(check.request_system_audio_permission);
  r.accessibility_permission = check_accessibility_permission(check.request_accessibility_permission);
  r.screenshot_permission = check_screenshot_permission(check.request_screenshot_permission);
  return r;
}

}  // namespace kavlo::platform::permission
