/*
 * Holds one process-wide Trust object behind a mutex, with an in-memory one in place at the start
 * and again whenever null is set.
 */
#include "kavlo/platform/accessibility.hpp"

namespace kavlo::platform::accessibility {

namespace {
std::mutex g_mu;
std::shared_ptr<Trust>& slot() {
  // Never destroyed: detached threads may still use it while the process exits.
  static auto* t = new std::shared_ptr<Trust>(std::make_shared<InMemoryTrust>());
  return *t;
}
}  // namespace

Trust& trust() {
  std::lock_guard lk(g_mu);
  return *slot();
}
void set_trust(std::shared_ptr<Trust> t) {
  std::lock_guard lk(g_mu);
  slot() = t ? std::move(t) : std::make_shared<InMemoryTrust>();
}

bool InMemoryTrust::is_process_trusted() {
  std::lock_guard lk(mu_);
  return trusted_;
}
bool InMemoryTrust::is_process_trusted_with_options(const std::map<std::string, bool>& options) {
  std::lock_guard lk(mu_);
  auto it = options.find(kAXTrustedCheckOptionPrompt);
  // Counts a prompt only if the option is present and true while trust is missing; prompting
  // grants nothing, so the result stays false until set_trusted(true).
  if (it != options.end() && it->second && !trusted_) ++prompts_;
  return trusted_;
}
void InMemoryTrust::set_trusted(bool v) { std::lock_guard lk(mu_); trusted_ = v; }
int InMemoryTrust::prompts() const { std::lock_guard lk(mu_); return prompts_; }

}  // namespace kavlo::platform::accessibility
