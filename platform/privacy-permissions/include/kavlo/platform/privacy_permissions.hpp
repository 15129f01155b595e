// The privacy permissions of the process: microphone (AVFoundation's audio
// authorisation), screen capture (CoreGraphics' preflight and request),
// system-audio capture (the TCC service for audio capture) and
// accessibility (AXIsProcessTrusted).
//
// The Linux build has no such gatekeeper: `ScriptedPrivacyPermissions`
// holds the answers in memory (all granted unless a test says otherwise)
// and records the prompts it was asked to show.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>
#include <string>

namespace kavlo::platform {

// The microphone authorisation status, numbered as the system numbers it.
enum class MicrophoneAuthorization : int { NotDetermined = 0, Restricted = 1, Denied = 2, Authorized = 3 };

// A TCC preflight answer.
enum class TccPreflight { Granted, Denied, Unknown };

class PrivacyPermissions {
 public:
  virtual ~PrivacyPermissions() = default;
  virtual MicrophoneAuthorization microphone_authorization() = 0;
  // Asks the user; the answer, or none when it did not come within `timeout`.
  virtual std::optional<bool> request_microphone_access(std::chrono::milliseconds timeout) = 0;
  virtual bool screen_capture_preflight() = 0;
  virtual bool screen_capture_request() = 0;
  virtual TccPreflight system_audio_preflight() = 0;
  virtual void system_audio_request() = 0;
  virtual bool accessibility_trusted() = 0;
  // Shows the system's accessibility dialog.
  virtual void accessibility_prompt() = 0;
};

class ScriptedPrivacyPermissions final : public PrivacyPermissions {
 public:
  struct Answers {
    MicrophoneAuthorization microphone = MicrophoneAuthorization::Authorized;
    std::optional<bool> microphone_request_answer = true;  // none: the prompt times out
    bool screen_capture = true;
    bool screen_capture_request_grants = false;
    TccPreflight system_audio = TccPreflight::Granted;
    TccPreflight system_audio_after_request = TccPreflight::Granted;
    bool accessibility = true;
  };

  void set(Answers a);
  Answers answers() const;
  // The prompts shown so far ("microphone", "screen_capture", "system_audio", "accessibility").
  std::vector<std::string> prompts() const;

  MicrophoneAuthorization microphone_authorization() override;
  std::optional<bool> request_microphone_access(std::chrono::milliseconds timeout) override;
  bool screen_capture_preflight() override;
  bool screen_capture_request() override;
  TccPreflight system_audio_preflight() override;
  void system_audio_request() override;
  bool accessibility_trusted() override;
  void accessibility_prompt() override;

 private:
  mutable std::mutex mu_;
  Answers a_;
  bool system_audio_requested_ = false;
  std::vector<std::string> prompts_;
};

// The process's permissions (a ScriptedPrivacyPermissions on this build).
ScriptedPrivacyPermissions& privacy_permissions();

}  // namespace kavlo::platform
