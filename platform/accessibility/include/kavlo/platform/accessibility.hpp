// Stand-in for the accessibility trust checks (AXIsProcessTrusted,
// AXIsProcessTrustedWithOptions with "AXTrustedCheckOptionPrompt").
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kavlo::platform::accessibility {

constexpr const char* kAXTrustedCheckOptionPrompt = "AXTrustedCheckOptionPrompt";

class Trust {
 public:
  virtual ~Trust() = default;
  virtual bool is_process_trusted() = 0;
  // With {"AXTrustedCheckOptionPrompt": true} the system shows its dialog.
  virtual bool is_process_trusted_with_options(const std::map<std::string, bool>& options) = 0;
};

// Process-wide instance: an InMemoryTrust that reports trusted until replaced.
Trust& trust();
void set_trust(std::shared_ptr<Trust> t);

class InMemoryTrust : public Trust {
 public:
  explicit InMemoryTrust(bool trusted = true) : trusted_(trusted) {}
  bool is_process_trusted() override;
  bool is_process_trusted_with_options(const std::map<std::string, bool>& options) override;
  void set_trusted(bool v);
  int prompts() const;

 private:
  mutable std::mutex mu_;
  bool trusted_;
  int prompts_ = 0;
};

}  // namespace kavlo::platform::accessibility
