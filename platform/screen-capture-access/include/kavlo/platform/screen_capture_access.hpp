// Stand-in for the screen-recording consent checks
// (CGPreflightScreenCaptureAccess, CGRequestScreenCaptureAccess).
#pragma once

#include <memory>
#include <mutex>

namespace kavlo::platform::screen_capture_access {

class Access {
 public:
  virtual ~Access() = default;
  virtual bool preflight() = 0;
  // Shows the system's dialog when not yet granted; true when access is granted.
  virtual bool request() = 0;
};

// Process-wide instance: an InMemoryAccess that reports granted until replaced.
Access& access();
void set_access(std::shared_ptr<Access> a);

class InMemoryAccess : public Access {
 public:
  explicit InMemoryAccess(bool granted = true, bool grant_on_request = false)
      : granted_(granted), grant_on_request_(grant_on_request) {}
  bool preflight() override;
  bool request() override;
  int requests() const;

 private:
  mutable std::mutex mu_;
  bool granted_;
  bool grant_on_request_;
  int requests_ = 0;
};

}  // namespace kavlo::platform::screen_capture_access
