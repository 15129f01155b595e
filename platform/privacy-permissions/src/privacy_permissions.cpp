#include "kavlo/platform/privacy_permissions.hpp"

namespace kavlo::platform {

void ScriptedPrivacyPermissions::set(Answers a) {
  std::lock_guard lk(mu_);
  a_ = a;
  system_audio_requested_ = false;
}

ScriptedPrivacyPermissions::Answers ScriptedPrivacyPermissions::answers() const {
  std::lock_guard lk(mu_);
  return a_;
}

std::vector<std::string> ScriptedPrivacyPermissions::prompts() const {
  std::lock_guard lk(mu_);
  return prompts_;
}

MicrophoneAuthorization ScriptedPrivacyPermissions::microphone_authorization() {
  std::lock_guard lk(mu_);
  return a_.microphone;
}

std::optional<bool> ScriptedPrivacyPermissions::request_microphone_access(std::chrono::milliseconds) {
  std::lock_guard lk(mu_);
  prompts_.push_back("microphone");
  if (a_.microphone_request_answer)
    a_.microphone = *a_.microphone_request_answer ? MicrophoneAuthorization::Authorized : MicrophoneAuthorization::Denied;
  return a_.microphone_request_answer;
}

bool ScriptedPrivacyPermissions::screen_capture_preflight() {
  std::lock_guard lk(mu_);
  return a_.screen_capture;
}

bool ScriptedPrivacyPermissions::screen_capture_request() {
  std::lock_guard lk(mu_);
  prompts_.push_back("screen_capture");
  if (a_.screen_capture_request_grants) a_.screen_capture = true;
  return a_.screen_capture;
}

TccPreflight ScriptedPrivacyPermissions::system_audio_preflight() {
  std::lock_guard lk(mu_);
  return system_audio_requested_ ? a_.system_audio_after_request : a_.system_audio;
}

void ScriptedPrivacyPermissions::system_audio_request() {
  std::lock_guard lk(mu_);
  prompts_.push_back("system_audio");
  system_audio_requested_ = true;
}

bool ScriptedPrivacyPermissions::accessibility_trusted() {
  std::lock_guard lk(mu_);
  return a_.accessibility;
}

void ScriptedPrivacyPermissions::accessibility_prompt() {
  std::lock_guard lk(mu_);
  prompts_.push_back("accessibility");
}

ScriptedPrivacyPermissions& privacy_permissions() {
  static auto* p = new ScriptedPrivacyPermissions();
  return *p;
}

}  // namespace kavlo::platform
