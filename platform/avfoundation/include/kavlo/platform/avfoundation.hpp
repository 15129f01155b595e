// Stand-in for AVFoundation's microphone authorization
// (AVCaptureDevice authorizationStatusForMediaType: / requestAccessForMediaType:
// completionHandler: with AVMediaTypeAudio).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kavlo::platform::avfoundation {

// AVAuthorizationStatus values.
constexpr int64_t AVAuthorizationStatusNotDetermined = 0;
constexpr int64_t AVAuthorizationStatusRestricted = 1;
constexpr int64_t AVAuthorizationStatusDenied = 2;
constexpr int64_t AVAuthorizationStatusAuthorized = 3;

class CaptureAuthorization {
 public:
  virtual ~CaptureAuthorization() = default;
  virtual int64_t audio_authorization_status() = 0;
  // Asks the user; `completion` runs later on a system queue with the answer,
  // or is released without being called.
  virtual void request_audio_access(std::function<void(bool granted)> completion) = 0;
};

// Process-wide instance: an InMemoryCaptureAuthorization reporting Authorized
// (Linux has no microphone consent) until replaced.
CaptureAuthorization& capture_authorization();
void set_capture_authorization(std::shared_ptr<CaptureAuthorization> a);

class InMemoryCaptureAuthorization : public CaptureAuthorization {
 public:
  enum class Answer { Grant, Deny, Never, Release };
  explicit InMemoryCaptureAuthorization(int64_t status = AVAuthorizationStatusAuthorized,
                                        Answer answer = Answer::Grant)
      : status_(status), answer_(answer) {}
  ~InMemoryCaptureAuthorization() override;

  int64_t audio_authorization_status() override;
  void request_audio_access(std::function<void(bool granted)> completion) override;

  void set_status(int64_t s);
  void set_answer(Answer a);
  int requests() const;

 private:
  mutable std::mutex mu_;
  int64_t status_;
  Answer answer_;
  int requests_ = 0;
  std::vector<std::function<void(bool)>> held_;  // Answer::Never keeps the block alive
  std::vector<std::thread> threads_;
};

}  // namespace kavlo::platform::avfoundation
