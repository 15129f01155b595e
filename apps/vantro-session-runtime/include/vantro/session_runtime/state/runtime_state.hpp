// The server's shared state that the tick, the session threads and the
// network monitor work on, and the operations on it: the state snapshot,
// the workflow store with its record selection and version rule, the
// per-session sink registry, and the tick itself.
//
// Each part has its own mutex; no event is ever sent while one is held.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantro/session_runtime/platform_services/platform_services.hpp"
#include "vantro/session_runtime/state/guarded.hpp"
#include "vantro/session_runtime/types/sinks.hpp"
#include "vantro/session_runtime/types/state.hpp"

namespace vantro::session_runtime {

// The workflow view of one session id (one per id, not per generation).
struct WorkflowEntry {
  uint64_t generation = 0;
  SessionKind session_kind = SessionKind::Meeting;
  RecorderLifecycle recorder_lifecycle = RecorderLifecycle::Inactive;
  std::optional<SessionState> recorder_session;
  std::optional<DictationStateUpdate> dictation_state;
  std::optional<MeetingStateUpdate> meeting_state;
  std::optional<MeetingSaveProgress> meeting_save_progress;
  uint64_t version = 0;
};

struct WorkflowStoreData {
  std::map<std::string, WorkflowEntry> records;
  bool ticked = false;              // a tick has reconciled the store
  uint64_t last_tick_timestamp = 0;  // of the State snapshot that tick used
  std::set<std::pair<std::string, uint64_t>> last_tick_sessions;  // (id, generation)
};

using WorkflowStore = Guarded<WorkflowStoreData>;

// A session's registered event sink, with the generation that registered it.
struct SinkRegistration {
  uint64_t generation = 0;
  std::shared_ptr<SessionEventSink> sink;
};

using SessionStateMap = Guarded<std::map<std::string, SessionState>>;
using NetworkStatusSlot = Guarded<std::optional<OstrelNetworkStatus>>;
using LastActivity = Guarded<std::chrono::steady_clock::time_point>;
using SessionSinkRegistry = Guarded<std::map<std::string, SinkRegistration>>;
using RuntimeSinkSlot = Guarded<std::shared_ptr<RuntimeSink>>;

// Cheap to copy: every part is a shared reference.
struct RuntimeStateShared {
  std::shared_ptr<SessionStateMap> session_states;
  std::shared_ptr<NetworkStatusSlot> network_status;
  std::shared_ptr<LastActivity> last_activity;
  SharedPlatformServices platform;
  std::shared_ptr<WorkflowStore> workflow_store;
  std::shared_ptr<SessionSinkRegistry> session_sinks;
  std::shared_ptr<RuntimeSinkSlot> runtime_sink;  // the null sink until the server installs its own

  static RuntimeStateShared create(SharedPlatformServices platform);
};

// --- the state snapshot and the tick -------------------------------------------

// Copies sessions, network status and the meeting app (when the hook is
// present), rewrites the active session id list and stamps the host clock.
State snapshot_state(const RuntimeStateShared& state);

// One server tick: the State snapshot, the workflow reconciliation, the
// `state` event through the runtime sink, then the produced snapshots to
// their sessions' sinks.
void session_registry_tick(const RuntimeStateShared& state);

// The process-wide list of session ids of the last snapshot (power monitor,
// capture diagnostics); readers copy it.
std::vector<std::string> active_session_ids();

// --- workflow store steps --------------------------------------------------------

// Under the store lock: the entry for (id, generation), created fresh or
// replacing an older generation; null when the stored generation is larger.
WorkflowEntry* select_workflow_record(WorkflowStoreData& store, const std::string& session_id,
                                      uint64_t generation, SessionKind kind);
// Under the store lock: raises the version (saturating) and copies the entry.
RuntimeEvent build_workflow_snapshot(const std::string& session_id, WorkflowEntry& entry);
// After the store lock: delivers each snapshot to its session's sink; drops
// (and logs) anything else.
void apply_workflow_transition(SessionSinkRegistry& sinks, std::vector<RuntimeEvent> events);

// A dictation update (refused once the stored dictation state is final).
void session_registry_apply_dictation_update(const RuntimeStateShared& state, DictationStateUpdate update);
void session_registry_apply_stream_update(const RuntimeStateShared& state, MeetingStateUpdate update);
void session_registry_apply_save_progress(const RuntimeStateShared& state, const std::string& session_id,
                                          uint64_t generation, MeetingSaveProgress progress);

// True when a stored dictation state takes no more updates: it completed or
// failed and no cleanup result is still pending.
bool dictation_state_is_final(const DictationStateUpdate& s);

// --- session state map ---------------------------------------------------------------

// Writes one session's state.
void publish_session_state(const RuntimeStateShared& state, const std::string& session_id, SessionState s);
// Writes the state and broadcasts at once.
void publish_replay_session_state(const RuntimeStateShared& state, const std::string& session_id, SessionState s);
// Removes the session's state (only when it belongs to `generation`, so a
// finished run never removes a newer session with the same id) and
// broadcasts at once.
void remove_session_runtime_state(const RuntimeStateShared& state, const std::string& session_id,
                                  uint64_t generation);

// --- session sinks ------------------------------------------------------------------

std::shared_ptr<SessionEventSink> lookup_session_sink(SessionSinkRegistry& sinks, std::string_view session_id);
// Replaces any earlier registration under the id.
void register_session_event_sink(SessionSinkRegistry& sinks, const std::string& session_id, uint64_t generation,
                                 std::shared_ptr<SessionEventSink> sink);
// Removes the registration only when `generation` registered it.
void unregister_session_event_sink(SessionSinkRegistry& sinks, const std::string& session_id,
                                   uint64_t generation);

}  // namespace vantro::session_runtime
