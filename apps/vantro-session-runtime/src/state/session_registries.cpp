/*
 * Maps session keys to type-erased shared values behind a mutex, keeps two such maps for the whole
 * process, and lets an armed guard drop its key from both and then disarm itself.
 */
#include "vantro/session_runtime/state/session_registries.hpp"

namespace vantro::session_runtime {

void SessionKeyedRegistry::insert(SessionKey key, std::shared_ptr<void> value) {
  std::lock_guard lk(mu_);
  entries_[std::move(key)] = std::move(value);
}

std::shared_ptr<void> SessionKeyedRegistry::get(const SessionKey& key) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second;
}

bool SessionKeyedRegistry::remove(const SessionKey& key) {
  // Declared before the lock, so it is destroyed after it: the value's destructor may call back
  // into the registry without deadlocking.
  std::shared_ptr<void> dropped;  // released outside the lock
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  dropped = std::move(it->second);
  entries_.erase(it);
  return true;
}

std::size_t SessionKeyedRegistry::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

SessionKeyedRegistry& meeting_performance_metrics_registry() {
  // Never deleted, so the registry stays usable while other statics are destroyed at exit.
  static auto* r = new SessionKeyedRegistry();
  return *r;
}

SessionKeyedRegistry& meeting_analysis_registry() {
  static auto* r = new SessionKeyedRegistry();
  return *r;
}

void RecordingRegistryGuard::release() {
  if (!armed_) return;
  meeting_performance_metrics_registry().remove(key_);
  meeting_analysis_registry().remove(key_);
  armed_ = false;
}

}  // namespace vantro::session_runtime
