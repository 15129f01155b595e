/*
 * Holds the process-wide HAL in one mutex-guarded slot and implements the in-memory HAL that fills
 * it by default. Callers fetch the current HAL through shared_hal() or hal(), while set_hal() and
 * replace_initial_hal() swap it. The in-memory HAL answers from maps keyed by object and selector,
 * and a stored failure status takes precedence over stored data. Setting a value calls no
 * listener; notify() has to be called separately for that.
 */
#include "kavlo/platform/coreaudio.hpp"

namespace kavlo::platform::coreaudio {

namespace {
std::mutex g_mu;
// The HAL the process starts with.
const Hal* g_initial = nullptr;
std::shared_ptr<Hal>& slot() {
  // Never destroyed: detached threads may still use it while the process exits.
  static auto* h = [] {
    auto* p = new std::shared_ptr<Hal>(std::make_shared<InMemoryHal>());
    g_initial = p->get();
    return p;
  }();
  return *h;
}
}  // namespace

// Refuses a null HAL, and refuses once set_hal() has installed another one, so that an explicit
// choice is not overwritten.
bool replace_initial_hal(std::shared_ptr<Hal> h) {
  std::lock_guard lk(g_mu);
  if (!h || slot().get() != g_initial) return false;
  slot() = std::move(h);
  return true;
}

std::shared_ptr<Hal> shared_hal() {
  std::lock_guard lk(g_mu);
  return slot();
}
// The reference does not own the HAL. Code that may overlap a set_hal() needs to hold the result
// of shared_hal() instead.
Hal& hal() { return *shared_hal(); }
void set_hal(std::shared_ptr<Hal> h) {
  std::lock_guard lk(g_mu);
  // Null installs a fresh InMemoryHal, so the slot is never empty and hal() can dereference it
  // without a test.
  slot() = h ? std::move(h) : std::make_shared<InMemoryHal>();
}

OSStatus InMemoryHal::get_property_u32(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                       uint32_t& out) {
  std::lock_guard lk(mu_);
  // Scope and element are not part of the key: reads that differ only in those get the same
  // answer.
  auto key = std::make_pair(object, address.mSelector);
  if (auto f = read_failures_.find(key); f != read_failures_.end()) return f->second;
  auto it = values_.find(key);
  if (it == values_.end()) return kAudioHardwareUnknownPropertyError;
  out = it->second;
  return kAudioHardwareNoError;
}

OSStatus InMemoryHal::add_property_listener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                            AudioObjectPropertyListenerProc proc, void* client_data) {
  std::lock_guard lk(mu_);
  if (auto f = listener_failures_.find(address.mSelector); f != listener_failures_.end()) return f->second;
  listeners_.push_back({object, address, proc, client_data});
  return kAudioHardwareNoError;
}

OSStatus InMemoryHal::remove_property_listener(AudioObjectID object,
                                               const AudioObjectPropertyAddress& address,
                                               AudioObjectPropertyListenerProc proc, void* client_data) {
  std::lock_guard lk(mu_);
  if (auto f = listener_removal_failures_.find(address.mSelector); f != listener_removal_failures_.end())
    return f->second;
  // Erases one match at most, so a listener added twice has to be removed twice.
  for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
    if (it->object == object && it->address.mSelector == address.mSelector && it->proc == proc &&
        it->client_data == client_data) {
      listeners_.erase(it);
      return kAudioHardwareNoError;
    }
  }
  return kAudioHardwareUnknownPropertyError;
}

void InMemoryHal::set_property_u32(AudioObjectID object, AudioObjectPropertySelector selector, uint32_t value) {
  std::lock_guard lk(mu_);
  // A new value also lifts a failure set by fail_property(), which would otherwise keep hiding it.
  read_failures_.erase({object, selector});
  values_[{object, selector}] = value;
}

void InMemoryHal::clear_property(AudioObjectID object, AudioObjectPropertySelector selector) {
  std::lock_guard lk(mu_);
  read_failures_.erase({object, selector});
  values_.erase({object, selector});
}

void InMemoryHal::fail_property(AudioObjectID object, AudioObjectPropertySelector selector, OSStatus status) {
  std::lock_guard lk(mu_);
  read_failures_[{object, selector}] = status;
}

void InMemoryHal::fail_listener_registration(AudioObjectPropertySelector selector, OSStatus status) {
  std::lock_guard lk(mu_);
  listener_failures_[selector] = status;
}

void InMemoryHal::fail_listener_removal(AudioObjectPropertySelector selector, OSStatus status) {
  std::lock_guard lk(mu_);
  listener_removal_failures_[selector] = status;
}

void InMemoryHal::notify(AudioObjectID object, AudioObjectPropertySelector selector) {
  // The matches are copied and called after the lock is released, so a listener can call back into
  // this HAL without deadlocking on mu_.
  std::vector<Listener> targets;
  {
    std::lock_guard lk(mu_);
    for (const auto& l : listeners_)
      if (l.object == object && l.address.mSelector == selector) targets.push_back(l);
  }
  for (const auto& l : targets) l.proc(object, 1, &l.address, l.client_data);
}

size_t InMemoryHal::listener_count(AudioObjectID object, AudioObjectPropertySelector selector) const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& l : listeners_)
    if (l.object == object && l.address.mSelector == selector) ++n;
  return n;
}

}  // namespace kavlo::platform::coreaudio
