/*
 * Holds the live session states and one workflow record per session id, and turns changes to them
 * into versioned snapshots for that session's sink. Dictation, meeting and save-progress updates
 * change a record directly, while a tick compares the live states with those of the previous tick
 * and marks sessions active or inactive. Both paths build their snapshots under the workflow
 * store's lock and deliver them after releasing it. Generations keep late calls from an earlier
 * run of an id away from the newer run.
 */
#include "vantro/session_runtime/state/runtime_state.hpp"

#include <limits>
#include <mutex>

#include "kavlo/base/log.hpp"
#include "vantro/session_runtime/types/debug_text.hpp"

namespace vantro::session_runtime {

namespace {
constexpr const char* kTarget = "vantro_session_runtime::state";

std::mutex g_active_ids_mu;
// Callers hold g_active_ids_mu. The vector is allocated once and not freed, so no destructor takes
// it away from threads that still run while the process exits.
std::vector<std::string>& active_ids() {
  static auto* ids = new std::vector<std::string>();
  return *ids;
}

// Stays at the maximum, because a wrap to 0 would make the newest version look like the oldest.
uint64_t saturating_inc(uint64_t v) { return v == std::numeric_limits<uint64_t>::max() ? v : v + 1; }

// The returned shared_ptr keeps the sink alive during an emit even if the slot is given another
// sink meanwhile.
std::shared_ptr<RuntimeSink> current_runtime_sink(const SessionRegistry& state) {
  return state.runtime_sink->copy();
}
}  // namespace

SessionRegistry SessionRegistry::create(SharedPlatformServices platform) {
  SessionRegistry s;
  s.session_states = std::make_shared<SessionStateMap>();
  s.network_status = std::make_shared<NetworkStatusSlot>();
  s.last_activity = std::make_shared<LastActivity>(std::chrono::steady_clock::now());
  s.platform = std::move(platform);
  s.workflow_store = std::make_shared<WorkflowStore>();
  s.session_sinks = std::make_shared<SessionSinkRegistry>();
  s.runtime_sink = std::make_shared<RuntimeSinkSlot>(std::make_shared<NullRuntimeSink>());
  s.shutting_down = std::make_shared<std::atomic<bool>>(false);
  return s;
}

// Returns the ids seen by the latest snapshot_state call, not the live map. A session published
// since then is missing until the next snapshot.
std::vector<std::string> active_session_ids() {
  std::lock_guard lk(g_active_ids_mu);
  return active_ids();
}

// The parts are copied one after another and not under one common lock, so a change may fall
// between them. It also replaces the list behind active_session_ids.
State snapshot_state(const SessionRegistry& state) {
  State snap;
  snap.sessions = state.session_states->copy();
  snap.ostrel_network = state.network_status->copy();
  if (state.platform && state.platform->meeting_analysis) {
    snap.meeting_app = state.platform->meeting_analysis->current_meeting_app();
    snap.meeting_app_info = state.platform->meeting_analysis->current_meeting_app_info();
  }
  {
    std::lock_guard lk(g_active_ids_mu);
    auto& ids = active_ids();
    ids.clear();
    for (const auto& [id, _] : snap.sessions) ids.push_back(id);
  }
  // Without a host clock the stamp is 0. Repeated zeros still pass the tick's order check, which
  // rejects only smaller values.
  snap.timestamp = state.platform && state.platform->host_clock_nanos ? state.platform->host_clock_nanos() : 0;
  return snap;
}

// Call with the store's lock held, and use the pointer only while holding it. With generation 3
// stored, an update for 2 gets nullptr, one for 3 gets the record as it is, and one for 4 gets a
// blank record. Blanking also resets the version, so versions compare only within one generation.
WorkflowEntry* select_workflow_record(WorkflowStoreData& store, const std::string& session_id,
                                      uint64_t generation, SessionKind kind) {
  auto it = store.records.find(session_id);
  if (it == store.records.end()) {
    it = store.records.emplace(session_id, WorkflowEntry{}).first;
  } else if (it->second.generation > generation) {
    // A late update of an older generation never touches a newer session.
    return nullptr;
  } else if (it->second.generation < generation) {
    it->second = WorkflowEntry{};
  }
  it->second.generation = generation;
  it->second.session_kind = kind;
  return &it->second;
}

// Raises the stored version as well as copying the record, so it has to run under the store's
// lock. Delivery comes after the lock is released and two threads may deliver out of order; the
// version tells which snapshot is newer.
RuntimeEvent build_workflow_snapshot(const std::string& session_id, WorkflowEntry& entry) {
  entry.version = saturating_inc(entry.version);
  SessionWorkflowSnapshot snap;
  snap.session_id = session_id;
  snap.generation = entry.generation;
  snap.version = entry.version;
  snap.session_kind = entry.session_kind;
  snap.recorder_lifecycle = entry.recorder_lifecycle;
  snap.recorder_session = entry.recorder_session;
  snap.dictation_state = entry.dictation_state;
  snap.meeting_state = entry.meeting_state;
  snap.meeting_save_progress = entry.meeting_save_progress;
  return Box<SessionWorkflowSnapshot>(std::move(snap));
}

// Returns a shared owner, so the sink can be called without the map's lock and survives being
// unregistered during the call.
std::shared_ptr<SessionEventSink> lookup_session_sink(SessionSinkRegistry& sinks, std::string_view session_id) {
  return sinks.with([&](auto& map) -> std::shared_ptr<SessionEventSink> {
    auto it = map.find(std::string(session_id));
    return it == map.end() ? nullptr : it->second.sink;
  });
}

void session_registry_register_sink(const SessionRegistry& state, const std::string& session_id,
                                    uint64_t generation, std::shared_ptr<SessionEventSink> sink) {
  // Declared outside the lambda so that the old sink, if this is its last owner, is destroyed
  // after the map's lock is released.
  std::shared_ptr<SessionEventSink> replaced;
  state.session_sinks->with([&](auto& map) {
    auto& reg = map[session_id];
    replaced = std::move(reg.sink);
    reg = SinkRegistration{generation, std::move(sink)};
  });
}

void session_registry_unregister_sink(const SessionRegistry& state, const std::string& session_id,
                                      uint64_t generation) {
  std::shared_ptr<SessionEventSink> removed;
  state.session_sinks->with([&](auto& map) {
    auto it = map.find(session_id);
    // If generation 2 has registered since, a late unregister for generation 1 stops here and the
    // newer sink stays.
    if (it == map.end() || it->second.generation != generation) return;
    removed = std::move(it->second.sink);
    map.erase(it);
  });
}

void apply_workflow_transition(SessionSinkRegistry& sinks, std::vector<RuntimeEvent> events) {
  for (auto& ev : events) {
    if (auto* snap = std::get_if<Box<SessionWorkflowSnapshot>>(&ev)) {
      auto sink = lookup_session_sink(sinks, (*snap)->session_id);
      // The snapshot is moved out of the event. With no sink registered it is dropped, and nothing
      // queues it for a later one.
      if (sink) sink->emit_workflow_snapshot(std::move(**snap));
      continue;
    }
    if (kavlo::log::enabled(kTarget, kavlo::log::Level::Warn))
      KLOG_WARN(kTarget, "reducer produced unexpected variant; dropping", {{"event", debug_text(ev)}});
  }
}

bool dictation_error_is_sticky(DictationErrorCode code) {
  return code == DictationErrorCode::CaptureGapExceeded || code == DictationErrorCode::ResumeRecoveryFailed ||
         code == DictationErrorCode::IncompleteTranscript;
}

namespace {
// Selects the record, lets `change` store its part, builds one snapshot and
// delivers it after the lock is released.
template <typename Change>
void apply_store_step(const SessionRegistry& state, const std::string& session_id, uint64_t generation,
                      SessionKind kind, Change&& change) {
  // When the generation is outdated or change returns false, out stays empty: the version does not
  // rise and nothing is sent.
  std::vector<RuntimeEvent> out;
  state.workflow_store->with([&](WorkflowStoreData& store) {
    WorkflowEntry* entry = select_workflow_record(store, session_id, generation, kind);
    if (!entry || !change(*entry)) return;
    out.push_back(build_workflow_snapshot(session_id, *entry));
  });
  if (!out.empty()) apply_workflow_transition(*state.session_sinks, std::move(out));
}
}  // namespace

void session_registry_apply_dictation_update(const SessionRegistry& state, DictationStateUpdate update) {
  std::string id = update.session_id;
  uint64_t gen = update.generation;
  apply_store_step(state, id, gen, SessionKind::Dictation, [&](WorkflowEntry& e) {
    // Refers to the record's own field, so both checks must come before the assignment below. A
    // newer generation arrives here with a blank record, so an old sticky error cannot block it.
    const auto& stored = e.dictation_state;
    // A terminal error stays visible.
    if (stored && stored->status == DictationStatus::Error && stored->error_code &&
        dictation_error_is_sticky(*stored->error_code))
      return false;
    // An error without transcripts keeps the ones already shown.
    if (update.status == DictationStatus::Error && !update.state && stored && stored->state)
      update.state = stored->state;
    e.dictation_state = std::move(update);
    return true;
  });
}

void session_registry_apply_stream_update(const SessionRegistry& state, MeetingStateUpdate update) {
  std::string id = update.session_id;
  uint64_t gen = update.generation;
  apply_store_step(state, id, gen, SessionKind::Meeting, [&](WorkflowEntry& e) {
    // An error status without a text keeps the text already stored, so a bare repeat does not
    // erase the reason.
    if (update.status == MeetingStreamStatus::Error && !update.error && e.meeting_state)
      update.error = e.meeting_state->error;
    e.meeting_state = std::move(update);
    return true;
  });
}

std::optional<TranscriptState> session_registry_meeting_transcripts(const SessionRegistry& state,
                                                                    const std::string& session_id, uint64_t generation) {
  return state.workflow_store->with([&](WorkflowStoreData& store) -> std::optional<TranscriptState> {
    auto it = store.records.find(session_id);
    // Compares the generation stored with the meeting state, so a caller from another run gets
    // nothing instead of foreign transcripts.
    if (it == store.records.end() || !it->second.meeting_state || it->second.meeting_state->generation != generation)
      return std::nullopt;
    return it->second.meeting_state->state;
  });
}

std::optional<std::string> session_registry_meeting_error(const SessionRegistry& state,
                                                          const std::string& session_id) {
  return state.workflow_store->with([&](WorkflowStoreData& store) -> std::optional<std::string> {
    auto it = store.records.find(session_id);
    if (it == store.records.end() || !it->second.meeting_state) return std::nullopt;
    return it->second.meeting_state->error;
  });
}

void session_registry_set_save_progress(const SessionRegistry& state, const std::string& session_id,
                                          uint64_t generation, MeetingSaveProgress progress) {
  apply_store_step(state, session_id, generation, SessionKind::Meeting, [&](WorkflowEntry& e) {
    e.meeting_save_progress = std::move(progress);
    return true;
  });
}

void session_registry_tick(const SessionRegistry& state) {
  State snap = snapshot_state(state);
  std::vector<RuntimeEvent> produced;
  state.workflow_store->with([&](WorkflowStoreData& store) {
    // Ticks on several threads may reach the lock out of order. After a tick stamped 200, one
    // stamped 150 must not undo its result, while an equal stamp is accepted. The return leaves
    // just the lambda, so the runtime sink still gets the older state.
    if (store.ticked && snap.timestamp < store.last_tick_timestamp) return;
    std::set<std::pair<std::string, uint64_t>> listed;
    for (const auto& [id, s] : snap.sessions) {
      listed.emplace(id, s.generation);
      WorkflowEntry* e = select_workflow_record(store, id, s.generation, s.session_kind);
      if (!e) continue;
      e->recorder_lifecycle = RecorderLifecycle::Active;
      e->recorder_session = s;
      produced.push_back(build_workflow_snapshot(id, *e));
    }
    // Sessions listed last time but gone now become inactive. The list is replaced below, so this
    // happens once per disappearance. An id that is back under another generation was handled by
    // the loop above.
    for (const auto& [id, gen] : store.last_tick_sessions) {
      if (snap.sessions.count(id)) continue;
      auto it = store.records.find(id);
      if (it == store.records.end() || it->second.generation != gen) continue;
      WorkflowEntry& e = it->second;
      e.recorder_lifecycle = RecorderLifecycle::Inactive;
      // A recorder session that ended in an error is kept, so its error stays in the snapshots
      // after the session has gone.
      if (e.recorder_session && !e.recorder_session->recorder_state.is_error()) e.recorder_session.reset();
      produced.push_back(build_workflow_snapshot(id, e));
    }
    store.last_tick_sessions = std::move(listed);
    store.ticked = true;
    store.last_tick_timestamp = snap.timestamp;
  });
  // Moving snap is possible only here, after the store step has finished reading it.
  if (auto sink = current_runtime_sink(state)) sink->emit_event(std::move(snap));
  apply_workflow_transition(*state.session_sinks, std::move(produced));
}

// Changes the map without a tick, so sinks hear of it at the next one.
void publish_session_state(const SessionRegistry& state, const std::string& session_id, SessionState s) {
  state.session_states->with([&](auto& map) { map[session_id] = std::move(s); });
}

void session_registry_set_state(const SessionRegistry& state, const std::string& session_id,
                                  SessionState s) {
  publish_session_state(state, session_id, std::move(s));
  session_registry_tick(state);
}

void session_registry_remove_session(const SessionRegistry& state, const std::string& session_id,
                                  uint64_t generation) {
  state.session_states->with([&](auto& map) {
    // The generation must match, so a late removal for generation 1 leaves a published generation
    // 2 alone.
    auto it = map.find(session_id);
    if (it != map.end() && it->second.generation == generation) map.erase(it);
  });
  // Runs after the map's lock is released, because the tick copies that same map. Seeing the
  // session gone is what makes it mark the record inactive.
  session_registry_tick(state);
}

}  // namespace vantro::session_runtime
