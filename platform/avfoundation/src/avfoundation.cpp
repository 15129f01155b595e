#include "kavlo/platform/avfoundation.hpp"

namespace kavlo::platform::avfoundation {

namespace {
std::mutex g_mu;
std::shared_ptr<CaptureAuthorization>& slot() {
  // Never destroyed: detached threads may still use it while the process exits.
  static auto* a = new std::shared_ptr<CaptureAuthorization>(std::make_shared<InMemoryCaptureAuthorization>());
  return *a;
}
}  // namespace

CaptureAuthorization& capture_authorization() {
  std::lock_guard lk(g_mu);
  return *slot();
}
void set_capture_authorization(std::shared_ptr<CaptureAuthorization> a) {
  std::lock_guard lk(g_mu);
  slot() = a ? std::move(a) : std::make_shared<InMemoryCaptureAuthorization>();
}

InMemoryCaptureAuthorization::~InMemoryCaptureAuthorization() {
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

int64_t InMemoryCaptureAuthorization::audio_authorization_status() {
  std::lock_guard lk(mu_);
  return status_;
}

void InMemoryCaptureAuthorization::request_audio_access(std::function<void(bool)> completion) {
  std::lock_guard lk(mu_);
  ++requests_;
  switch (answer_) {
    case Answer::Grant:
    case Answer::Deny: {
      bool granted = answer_ == Answer::Grant;
      // The answer arrives on another thread, as it does from the system queue.
      threads_.emplace_back([c = std::move(completion), granted] { c(granted); });
      break;
    }
    case Answer::Never:
      held_.push_back(std::move(completion));
      break;
    case Answer::Release:
      threads_.emplace_back([c = std::move(completion)]() mutable { c = nullptr; });
      break;
  }
}

void InMemoryCaptureAuthorization::set_status(int64_t s) {
  std::lock_guard lk(mu_);
  status_ = s;
}
void InMemoryCaptureAuthorization::set_answer(Answer a) {
  std::lock_guard lk(mu_);
  answer_ = a;
}
int InMemoryCaptureAuthorization::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

}  // namespace kavlo::platform::avfoundation
