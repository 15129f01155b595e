// Stand-in for the AppKit workspace: NSWorkspace.sharedWorkspace
// .runningApplications (processIdentifier, localizedName, bundleIdentifier,
// isActive)
// and NSScreen.mainScreen.backingScaleFactor.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kavlo::platform::workspace {

struct RunningApplication {
  int32_t process_identifier = 0;
  std::optional<std::string> localized_name;     // nil when absent
  std::optional<std::string> bundle_identifier;  // nil when absent
  bool is_active = false;                        // the frontmost application
  bool operator==(const RunningApplication&) const = default;
};

// What NSScreen answers.
struct MainScreen {
  bool screen_class_found = true;               // NSClassFromString(@"NSScreen") != nil
  std::optional<double> backing_scale_factor;   // nullopt: mainScreen is nil
};

class Workspace {
 public:
  virtual ~Workspace() = default;
  // In the workspace's order.
  virtual std::vector<RunningApplication> running_applications() = 0;
  virtual MainScreen main_screen() = 0;
};

// Process-wide instance: an InMemoryWorkspace (no applications, a 2x
// screen) until replaced.
// A shared handle, so a replacement never pulls it from under a caller.
std::shared_ptr<Workspace> workspace();
void set_workspace(std::shared_ptr<Workspace> w);

class InMemoryWorkspace : public Workspace {
 public:
  std::vector<RunningApplication> running_applications() override;
  MainScreen main_screen() override;

  void set_running_applications(std::vector<RunningApplication> apps);
  void set_main_screen(MainScreen s);
  int enumerations() const;  // calls of running_applications()

 private:
  mutable std::mutex mu_;
  std::vector<RunningApplication> apps_;
  MainScreen screen_{true, 2.0};
  int enumerations_ = 0;
};

}  // namespace kavlo::platform::workspace
