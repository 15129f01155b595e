// The session registry: the process-wide place where sessions publish what
// JS should see about them. It holds every live session's SessionState, the
// backend reachability, one workflow entry per session id and one event
// sink per session; the server's loop ticks it every 500 ms.
//
// Each write that changes a workflow entry sends that session's snapshot at
// once, on the writing thread; each tick sends one snapshot per session with
// a state, and a last ("inactive") one for a session whose state went away.
//
// Each part has its own mutex; no event is ever sent while one is held.
#pragma once

#include <atomic>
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

// One per runtime. Cheap to copy: every part is a shared reference.
struct SessionRegistry {
  std::shared_ptr<SessionStateMap> session_states;
  std::shared_ptr<NetworkStatusSlot> network_status;
  std::shared_ptr<LastActivity> last_activity;
  SharedPlatformServices platform;
  std::shared_ptr<WorkflowStore> workflow_store;
  std::shared_ptr<SessionSinkRegistry> session_sinks;
  std::shared_ptr<RuntimeSinkSlot> runtime_sink;  // the null sink until the server installs its own
  // Set once the server shuts down: a session that is waiting for its
  // backend worker's last word stops waiting and tells the worker to stop.
  std::shared_ptr<std::atomic<bool>> shutting_down;

  static SessionRegistry create(SharedPlatformServices platform);
  bool is_shutting_down() const { return shutting_down && shutting_down->load(std::memory_order_acquire); }
};
// The name the server's handle and the network monitor knew it by.
using RuntimeStateShared = SessionRegistry;

// --- the state snapshot and the tick -------------------------------------------

// Copies sessions, network status and the meeting app (when the hook is
// present), rewrites the active session id list and stamps the host clock.
State snapshot_state(const SessionRegistry& state);

// One server tick: the State snapshot, the workflow reconciliation, the
// `state` event through the runtime sink, then the produced snapshots to
// their sessions' sinks.
void session_registry_tick(const SessionRegistry& state);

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

// A dictation's state (see session_registry_apply_dictation_update in
// dictation_grpc/state_records.hpp for the rules).
void session_registry_apply_dictation_update(const SessionRegistry& state, DictationStateUpdate update);
// The meeting part; an Error update without a text keeps the previous text.
void session_registry_apply_stream_update(const SessionRegistry& state, MeetingStateUpdate update);
void session_registry_set_save_progress(const SessionRegistry& state, const std::string& session_id,
                                        uint64_t generation, MeetingSaveProgress progress);
// The error text of the session's meeting part, if any.
// The transcripts of a session's meeting part (of that generation), if any.
std::optional<TranscriptState> session_registry_meeting_transcripts(const SessionRegistry& state,
                                                                    const std::string& session_id, uint64_t generation);
std::optional<std::string> session_registry_meeting_error(const SessionRegistry& state,
                                                          const std::string& session_id);

// True for the dictation error codes that end a dictation for good: a later
// update of the same run never replaces them.
bool dictation_error_is_sticky(DictationErrorCode code);

// --- session state map ---------------------------------------------------------------

// Writes one session's state (seen by the next tick).
void publish_session_state(const SessionRegistry& state, const std::string& session_id, SessionState s);
// Writes the state and ticks at once.
void session_registry_set_state(const SessionRegistry& state, const std::string& session_id, SessionState s);
// Removes the session's state (only when it belongs to `generation`, so a
// finished run never removes a newer session with the same id) and ticks.
void session_registry_remove_session(const SessionRegistry& state, const std::string& session_id,
                                     uint64_t generation);

// --- session sinks ------------------------------------------------------------------

std::shared_ptr<SessionEventSink> lookup_session_sink(SessionSinkRegistry& sinks, std::string_view session_id);
// Replaces any earlier registration under the id.
void session_registry_register_sink(const SessionRegistry& state, const std::string& session_id,
                                    uint64_t generation, std::shared_ptr<SessionEventSink> sink);
// Removes the registration only when `generation` registered it.
void session_registry_unregister_sink(const SessionRegistry& state, const std::string& session_id,
                                      uint64_t generation);

}  // namespace vantro::session_runtime
