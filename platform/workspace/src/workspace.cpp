#include "kavlo/platform/workspace.hpp"

namespace kavlo::platform::workspace {

namespace {
std::mutex g_mu;
std::shared_ptr<Workspace>& slot() {
  // Never destroyed: detached threads may still use it while the process exits.
  static auto* w = new std::shared_ptr<Workspace>(std::make_shared<InMemoryWorkspace>());
  return *w;
}
}  // namespace

std::shared_ptr<Workspace> workspace() {
  std::lock_guard lk(g_mu);
  return slot();
}
void set_workspace(std::shared_ptr<Workspace> w) {
  std::lock_guard lk(g_mu);
  slot() = w ? std::move(w) : std::make_shared<InMemoryWorkspace>();
}

std::vector<RunningApplication> InMemoryWorkspace::running_applications() {
  std::lock_guard lk(mu_);
  ++enumerations_;
  return apps_;
}
MainScreen InMemoryWorkspace::main_screen() {
  std::lock_guard lk(mu_);
  return screen_;
}
void InMemoryWorkspace::set_running_applications(std::vector<RunningApplication> apps) {
  std::lock_guard lk(mu_);
  apps_ = std::move(apps);
}
void InMemoryWorkspace::set_main_screen(MainScreen s) {
  std::lock_guard lk(mu_);
  screen_ = s;
}
int InMemoryWorkspace::enumerations() const {
  std::lock_guard lk(mu_);
  return enumerations_;
}

}  // namespace kavlo::platform::workspace
