#include "kavlo/platform/ax_element.hpp"

namespace kavlo::platform::accessibility {

namespace {
std::mutex g_mu;
std::shared_ptr<ElementServer>& slot() {
  // Never destroyed: detached threads may still use it while the process exits.
  static auto* s = new std::shared_ptr<ElementServer>(std::make_shared<InMemoryElementServer>());
  return *s;
}
}  // namespace

std::shared_ptr<ElementServer> element_server() {
  std::lock_guard lk(g_mu);
  return slot();
}
void set_element_server(std::shared_ptr<ElementServer> s) {
  std::lock_guard lk(g_mu);
  slot() = s ? std::move(s) : std::make_shared<InMemoryElementServer>();
}

AXUIElementRef InMemoryElementServer::create_application(int32_t pid) {
  std::lock_guard lk(mu_);
  auto it = apps_.find(pid);
  if (it != apps_.end() && it->second) return it->second;
  return std::make_shared<AXElement>();
}

std::optional<AXValue> InMemoryElementServer::copy_attribute_value(const AXUIElementRef& element,
                                                                   const std::string& attribute) {
  if (!element) return std::nullopt;
  auto it = element->attributes.find(attribute);
  if (it == element->attributes.end()) return std::nullopt;
  return it->second;
}

void InMemoryElementServer::set_application(int32_t pid, AXUIElementRef root) {
  std::lock_guard lk(mu_);
  apps_[pid] = std::move(root);
}

}  // namespace kavlo::platform::accessibility
