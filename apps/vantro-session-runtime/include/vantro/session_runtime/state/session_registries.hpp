// Process-wide registries keyed by (session id, generation) that recording
// sessions fill, and the guard that empties a session's entries when it ends.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace vantro::session_runtime {

using SessionKey = std::pair<std::string, uint64_t>;

// The values belong to the code that fills the registry.
class SessionKeyedRegistry {
 public:
  void insert(SessionKey key, std::shared_ptr<void> value);
  std::shared_ptr<void> get(const SessionKey& key) const;
  // Removes the entry if present; an absent one is no error.
  bool remove(const SessionKey& key);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<SessionKey, std::shared_ptr<void>> entries_;
};

// One metrics record per recording session.
SessionKeyedRegistry& meeting_performance_metrics_registry();
// The meeting-analysis state of recording sessions.
SessionKeyedRegistry& meeting_analysis_registry();

// Created armed by a recording session; releasing it (once) removes the
// session's entries from both registries.
class RecordingRegistryGuard {
 public:
  RecordingRegistryGuard(std::string session_id, uint64_t generation)
      : key_(std::move(session_id), generation), armed_(true) {}
  RecordingRegistryGuard(RecordingRegistryGuard&& o) noexcept : key_(std::move(o.key_)), armed_(o.armed_) {
    o.armed_ = false;
  }
  RecordingRegistryGuard(const RecordingRegistryGuard&) = delete;
  RecordingRegistryGuard& operator=(const RecordingRegistryGuard&) = delete;
  ~RecordingRegistryGuard() { release(); }

  void release();
  bool armed() const { return armed_; }

 private:
  SessionKey key_;
  bool armed_;
};

}  // namespace vantro::session_runtime
