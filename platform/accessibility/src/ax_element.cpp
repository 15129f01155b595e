/*
 * Answers accessibility calls from element objects held in memory and records what was asked of
 * each one. A process-wide slot hands out the current server, and helpers build elements for it to
 * serve. Calls on an element reject null first, then go through note_call for the record and the
 * element's delay, and only then look up the result. The inspection methods read those records
 * back under the same mutex.
 */
#include "kavlo/platform/ax_element.hpp"

#include <thread>

namespace kavlo::platform::accessibility {

namespace {
std::mutex g_mu;
std::shared_ptr<ElementServer>& slot() {
  // Never destroyed: detached threads may still use it while the process exits.
  static auto* s = new std::shared_ptr<ElementServer>(std::make_shared<InMemoryElementServer>());
  return *s;
}
}  // namespace

// Returns a shared owner, so a server already fetched stays alive for its caller even if
// set_element_server replaces it meanwhile.
std::shared_ptr<ElementServer> element_server() {
  std::lock_guard lk(g_mu);
  return slot();
}
void set_element_server(std::shared_ptr<ElementServer> s) {
  std::lock_guard lk(g_mu);
  slot() = s ? std::move(s) : std::make_shared<InMemoryElementServer>();
}

// A non-empty role or child list overrides the same key in `attributes`. Empty ones add no key, so
// reading AXChildren of a leaf gives kAXErrorNoValue rather than an empty list, unless
// `attributes` held that key.
std::shared_ptr<AXElement> make_element(std::string role, std::map<std::string, AXValue> attributes,
                                        std::vector<AXUIElementRef> children) {
  auto e = std::make_shared<AXElement>();
  e->attributes = std::move(attributes);
  if (!role.empty()) e->attributes["AXRole"] = std::move(role);
  if (!children.empty()) e->attributes["AXChildren"] = std::move(children);
  return e;
}

// The frame arguments win over any AXPosition or AXSize already in `more`.
std::map<std::string, AXValue> with_frame(double x, double y, double w, double h, std::map<std::string, AXValue> more) {
  more["AXPosition"] = AXPoint{x, y};
  more["AXSize"] = AXSize{w, h};
  return more;
}

AXUIElementRef InMemoryElementServer::create_application(int32_t pid) {
  std::lock_guard lk(mu_);
  auto it = apps_.find(pid);
  // A null root counts as no registration. The fallback element is not stored, so two calls for an
  // unregistered pid give two distinct elements.
  if (it != apps_.end() && it->second) return it->second;
  auto e = std::make_shared<AXElement>();
  e->pid = pid;
  return e;
}

AXUIElementRef InMemoryElementServer::create_system_wide() {
  std::lock_guard lk(mu_);
  if (system_wide_) return system_wide_;
  return std::make_shared<AXElement>();
}

// Takes mu_ itself, so callers run it before they lock. `read` is null for calls that are counted
// but read no attribute.
void InMemoryElementServer::note_call(const AXUIElementRef& element, const std::string* read) {
  if (!element) return;
  {
    std::lock_guard lk(mu_);
    Seen& seen = seen_[element];
    ++seen.calls;
    if (read) seen.reads.push_back(*read);
  }
  // Sleeps after the lock is released, so a slow element does not hold up calls on other elements.
  if (element->delay.count() > 0) std::this_thread::sleep_for(element->delay);
}

AXError InMemoryElementServer::copy_attribute(const AXUIElementRef& element, const std::string& attribute,
                                              AXValue& out) {
  if (!element) return kAXErrorInvalidUIElement;
  note_call(element, &attribute);
  // A configured failure wins over a stored value, and the attempt is already in reads() by then.
  // `out` is written only on success.
  if (auto f = element->failing.find(attribute); f != element->failing.end()) return f->second;
  auto it = element->attributes.find(attribute);
  if (it == element->attributes.end()) return kAXErrorNoValue;
  out = it->second;
  return kAXErrorSuccess;
}

AXError InMemoryElementServer::copy_parameterized_attribute(const AXUIElementRef& element,
                                                            const std::string& attribute, const AXValue& parameter,
                                                            AXValue& out) {
  if (!element) return kAXErrorInvalidUIElement;
  note_call(element, &attribute);
  if (auto f = element->failing.find(attribute); f != element->failing.end()) return f->second;
  auto it = element->parameterized.find(attribute);
  // A missing entry and an empty function both mean unsupported, while a function that returns
  // nothing means the attribute exists but has no value for this parameter.
  if (it == element->parameterized.end() || !it->second) return kAXErrorParameterizedAttributeUnsupported;
  auto v = it->second(parameter);
  if (!v) return kAXErrorNoValue;
  out = std::move(*v);
  return kAXErrorSuccess;
}

AXError InMemoryElementServer::set_attribute(const AXUIElementRef& element, const std::string& attribute,
                                             const AXValue& value) {
  if (!element) return kAXErrorInvalidUIElement;
  note_call(element, nullptr);
  if (auto f = element->failing.find(attribute); f != element->failing.end()) return f->second;
  std::lock_guard lk(mu_);
  // Only logs the write. The element's attributes stay as they were, so a later copy_attribute
  // still returns the old value.
  writes_.push_back({element.get(), attribute, value});
  return kAXErrorSuccess;
}

AXError InMemoryElementServer::set_messaging_timeout(const AXUIElementRef& element, float seconds) {
  if (!element) return kAXErrorInvalidUIElement;
  // Rejected before note_call, so a negative timeout is not counted as a call; zero is accepted
  // and stored.
  if (seconds < 0) return kAXErrorIllegalArgument;
  note_call(element, nullptr);
  std::lock_guard lk(mu_);
  seen_[element].timeout = seconds;
  return kAXErrorSuccess;
}

AXError InMemoryElementServer::get_pid(const AXUIElementRef& element, int32_t& pid) {
  if (!element) return kAXErrorInvalidUIElement;
  note_call(element, nullptr);
  // An element without a pid gives the same error as a null one, but the call has been counted.
  // `pid` is left untouched.
  if (!element->pid) return kAXErrorInvalidUIElement;
  pid = *element->pid;
  return kAXErrorSuccess;
}

void InMemoryElementServer::set_application(int32_t pid, AXUIElementRef root) {
  std::lock_guard lk(mu_);
  apps_[pid] = std::move(root);
}

void InMemoryElementServer::set_system_wide(AXUIElementRef element) {
  std::lock_guard lk(mu_);
  system_wide_ = std::move(element);
}

std::vector<InMemoryElementServer::Write> InMemoryElementServer::writes() const {
  std::lock_guard lk(mu_);
  return writes_;
}

// Lists names in the order they were asked for, repeats and failed reads included.
std::vector<std::string> InMemoryElementServer::reads(const AXUIElementRef& element) const {
  std::lock_guard lk(mu_);
  auto it = seen_.find(element);
  return it == seen_.end() ? std::vector<std::string>{} : it->second.reads;
}

int InMemoryElementServer::calls(const AXUIElementRef& element) const {
  std::lock_guard lk(mu_);
  auto it = seen_.find(element);
  return it == seen_.end() ? 0 : it->second.calls;
}

// Empty both for an element never called and for one whose timeout was never set.
std::optional<float> InMemoryElementServer::messaging_timeout(const AXUIElementRef& element) const {
  std::lock_guard lk(mu_);
  auto it = seen_.find(element);
  return it == seen_.end() ? std::nullopt : it->second.timeout;
}

}  // namespace kavlo::platform::accessibility
