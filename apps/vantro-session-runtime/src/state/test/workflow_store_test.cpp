#include <limits>

#include "state_fixture.hpp"
#include "vantro/session_runtime/state/session_registries.hpp"
#include "vantro/session_runtime/test_support/log_capture.hpp"

namespace vantro::session_runtime {
namespace {

DictationStateUpdate dictation(const std::string& id, uint64_t gen, DictationStatus status,
                               std::optional<std::string> text = std::nullopt) {
  DictationStateUpdate u;
  u.session_id = id;
  u.generation = gen;
  u.status = status;
  u.result_text = std::move(text);
  return u;
}

using WorkflowStoreTest = StateFixture;

TEST_F(WorkflowStoreTest, UpdatesOfAnOlderGenerationAreIgnoredAndANewerOneStartsAFreshRecord) {
  register_sink("s", 2);
  session_registry_apply_dictation_update(state, dictation("s", 2, DictationStatus::Recording, "two"));
  auto first = snapshots(drain());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].version, 1u);
  EXPECT_EQ(first[0].session_kind, SessionKind::Dictation);
  EXPECT_EQ(first[0].recorder_lifecycle, RecorderLifecycle::Inactive);

  // Generation 1 arrives late: no snapshot, the generation-2 record is unchanged.
  session_registry_apply_dictation_update(state, dictation("s", 1, DictationStatus::Recording, "one"));
  EXPECT_TRUE(drain().empty());
  state.workflow_store->with([](WorkflowStoreData& st) {
    EXPECT_EQ(st.records.at("s").generation, 2u);
    EXPECT_EQ(st.records.at("s").dictation_state->result_text, "two");
  });

  // Generation 3 replaces the record: its version starts again.
  register_sink("s", 3);
  session_registry_apply_stream_update(state, MeetingStateUpdate{"s", 3});
  auto third = snapshots(drain());
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].generation, 3u);
  EXPECT_EQ(third[0].version, 1u);
  EXPECT_EQ(third[0].session_kind, SessionKind::Meeting);
  EXPECT_FALSE(third[0].dictation_state.has_value());
  ASSERT_TRUE(third[0].meeting_state.has_value());
}

TEST_F(WorkflowStoreTest, VersionsRiseAndSaturate) {
  WorkflowStoreData store;
  WorkflowEntry* e = select_workflow_record(store, "s", 1, SessionKind::Meeting);
  ASSERT_NE(e, nullptr);
  (void)build_workflow_snapshot("s", *e);
  auto second = build_workflow_snapshot("s", *e);
  EXPECT_EQ(std::get<Box<SessionWorkflowSnapshot>>(second)->version, 2u);
  e->version = std::numeric_limits<uint64_t>::max();
  auto top = build_workflow_snapshot("s", *e);
  EXPECT_EQ(std::get<Box<SessionWorkflowSnapshot>>(top)->version, std::numeric_limits<uint64_t>::max());
}

TEST_F(WorkflowStoreTest, AFinalDictationStateTakesNoMoreUpdates) {
  register_sink("s", 1);
  auto cleanup_pending = dictation("s", 1, DictationStatus::Completed, "raw");
  cleanup_pending.cleanup_is_final = false;
  session_registry_apply_dictation_update(state, cleanup_pending);
  auto done = dictation("s", 1, DictationStatus::Completed, "clean");
  session_registry_apply_dictation_update(state, done);  // still accepted: cleanup was pending
  session_registry_apply_dictation_update(state, dictation("s", 1, DictationStatus::Recording, "late"));
  auto snaps = snapshots(drain());
  ASSERT_EQ(snaps.size(), 2u);
  EXPECT_EQ(snaps[1].dictation_state->result_text, "clean");
}

TEST_F(WorkflowStoreTest, SnapshotsWithoutARegisteredSinkAreDroppedAndOtherEventsAreLogged) {
  test_support::LogCapture logs;
  session_registry_apply_save_progress(state, "nobody", 1, MeetingSaveProgress{});
  EXPECT_TRUE(drain().empty());

  std::vector<RuntimeEvent> evs;
  evs.emplace_back(State{});
  apply_workflow_transition(*state.session_sinks, std::move(evs));
  EXPECT_TRUE(drain().empty());
  auto field = logs.field("reducer produced unexpected variant; dropping", "event");
  ASSERT_TRUE(field);
  EXPECT_EQ(field->rfind("State(State { sessions: {}", 0), 0u);
}

TEST_F(WorkflowStoreTest, UnregisteringAnOlderGenerationKeepsTheNewerSink) {
  register_sink("s", 1);
  register_sink("s", 2);  // a new run of the same id replaces the registration
  unregister_session_event_sink(*state.session_sinks, "s", 1);
  EXPECT_NE(lookup_session_sink(*state.session_sinks, "s"), nullptr);
  unregister_session_event_sink(*state.session_sinks, "s", 2);
  EXPECT_EQ(lookup_session_sink(*state.session_sinks, "s"), nullptr);
}

TEST(RecordingRegistryGuard, ReleasingTwiceRemovesTheEntriesOnce) {
  auto& metrics = meeting_performance_metrics_registry();
  auto& analysis = meeting_analysis_registry();
  metrics.insert({"rec", 4}, std::make_shared<int>(1));
  analysis.insert({"rec", 4}, std::make_shared<int>(2));
  analysis.insert({"rec", 5}, std::make_shared<int>(3));
  RecordingRegistryGuard guard("rec", 4);
  guard.release();
  EXPECT_FALSE(guard.armed());
  EXPECT_EQ(metrics.get({"rec", 4}), nullptr);
  EXPECT_EQ(analysis.get({"rec", 4}), nullptr);
  // A later entry under the same key is not touched by a second release.
  metrics.insert({"rec", 4}, std::make_shared<int>(9));
  guard.release();
  EXPECT_NE(metrics.get({"rec", 4}), nullptr);
  EXPECT_NE(analysis.get({"rec", 5}), nullptr);
  metrics.remove({"rec", 4});
  analysis.remove({"rec", 5});
}

}  // namespace
}  // namespace vantro::session_runtime
