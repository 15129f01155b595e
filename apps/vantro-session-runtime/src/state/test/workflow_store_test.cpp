/*
 * Exercises the workflow records that dictation and meeting updates feed. An update is matched to
 * the record of its session id by generation, merged into it, and sent as a versioned snapshot to
 * the sink registered for that id. A test that expects snapshots registers a sink first; a
 * rejected update then shows up as a missing snapshot. The last test covers the guard over the two
 * process-wide recording registries and needs no fixture.
 */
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
  // The first update for an id creates its record, so the version starts at 1. No recorder state
  // was published, which is why the lifecycle is Inactive.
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
  // A meeting update under the same id: the fresh record takes the new kind and does not inherit
  // the dictation state of generation 2.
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
  // One more increment would wrap to 0 and make the newest snapshot look like the oldest; the
  // version stays at the maximum instead.
  e->version = std::numeric_limits<uint64_t>::max();
  auto top = build_workflow_snapshot("s", *e);
  EXPECT_EQ(std::get<Box<SessionWorkflowSnapshot>>(top)->version, std::numeric_limits<uint64_t>::max());
}

TEST_F(WorkflowStoreTest, OnlyStickyDictationErrorsStopLaterUpdates) {
  // code is what the failed update carries; sticky says whether the record then refuses further
  // updates of the same generation.
  struct Case {
    std::optional<DictationErrorCode> code;
    bool sticky;
  };
  const Case cases[] = {
      {DictationErrorCode::CaptureGapExceeded, true},  {DictationErrorCode::ResumeRecoveryFailed, true},
      {DictationErrorCode::IncompleteTranscript, true}, {DictationErrorCode::LocalModelUnavailable, false},
      {DictationErrorCode::RecordingTooLong, false},    {std::nullopt, false},
  };
  // A higher generation per case gives each one a fresh record, so a sticky error cannot leak into
  // the next case. The six cases use 1 to 6 and the block after the loop uses 7.
  uint64_t gen = 1;
  for (const auto& c : cases) {
    register_sink("s", gen);
    auto failed = dictation("s", gen, DictationStatus::Error);
    failed.error_code = c.code;
    session_registry_apply_dictation_update(state, failed);
    session_registry_apply_dictation_update(state, dictation("s", gen, DictationStatus::Completed, "done"));
    session_registry_apply_dictation_update(state, dictation("s", gen, DictationStatus::Connecting));
    // Three updates were applied. A sticky error lets only itself through, giving 1 snapshot that
    // stays at Error; otherwise all 3 arrive and the last reads Connecting.
    auto snaps = snapshots(drain());
    ASSERT_EQ(snaps.size(), c.sticky ? 1u : 3u) << gen;
    EXPECT_EQ(snaps.back().dictation_state->status, c.sticky ? DictationStatus::Error : DictationStatus::Connecting);
    ++gen;
  }
  // A completed dictation still takes updates (a late cleanup result).
  register_sink("s", gen);
  session_registry_apply_dictation_update(state, dictation("s", gen, DictationStatus::Completed, "raw"));
  session_registry_apply_dictation_update(state, dictation("s", gen, DictationStatus::Completed, "clean"));
  EXPECT_EQ(snapshots(drain()).back().dictation_state->result_text, "clean");
}

TEST_F(WorkflowStoreTest, AnErrorWithoutTranscriptsKeepsTheStoredOnes) {
  register_sink("s", 1);
  auto recording = dictation("s", 1, DictationStatus::Recording);
  recording.state = TranscriptState{1.5, 3, {Transcript{"u", "hello"}}};
  session_registry_apply_dictation_update(state, recording);
  // Carries no transcripts, so the record keeps those from the recording update and the second
  // snapshot repeats them.
  session_registry_apply_dictation_update(state, dictation("s", 1, DictationStatus::Error));
  auto with_state = dictation("s", 1, DictationStatus::Error);
  // A state that is present replaces the stored one, even with an empty transcript list.
  with_state.state = TranscriptState{2.0, 4, {}};
  session_registry_apply_dictation_update(state, with_state);
  auto snaps = snapshots(drain());
  ASSERT_EQ(snaps.size(), 3u);
  EXPECT_EQ(snaps[1].dictation_state->state, recording.state);
  EXPECT_EQ(snaps[2].dictation_state->state, with_state.state);
}

TEST_F(WorkflowStoreTest, AMeetingErrorWithoutTextKeepsThePreviousText) {
  register_sink("m", 1);
  EXPECT_FALSE(session_registry_meeting_error(state, "m"));
  auto err = [](std::optional<std::string> text) {
    MeetingStateUpdate u{"m", 1, MeetingStreamStatus::Error};
    u.error = std::move(text);
    return u;
  };
  session_registry_apply_stream_update(state, err("first"));
  session_registry_apply_stream_update(state, err(std::nullopt));
  EXPECT_EQ(session_registry_meeting_error(state, "m"), "first");
  session_registry_apply_stream_update(state, err("second"));
  EXPECT_EQ(session_registry_meeting_error(state, "m"), "second");
  // Only an Error update inherits the text.
  session_registry_apply_stream_update(state, MeetingStateUpdate{"m", 1, MeetingStreamStatus::Streaming});
  EXPECT_FALSE(session_registry_meeting_error(state, "m"));
  // Four updates give four snapshots; reading the error sends nothing.
  EXPECT_EQ(snapshots(drain()).size(), 4u);
}

TEST_F(WorkflowStoreTest, SnapshotsWithoutARegisteredSinkAreDroppedAndOtherEventsAreLogged) {
  test_support::LogCapture logs;
  session_registry_set_save_progress(state, "nobody", 1, MeetingSaveProgress{});
  EXPECT_TRUE(drain().empty());

  std::vector<RuntimeEvent> evs;
  // A State is not a workflow snapshot: it is logged with its text form and dropped, not
  // forwarded.
  evs.emplace_back(State{});
  apply_workflow_transition(*state.session_sinks, std::move(evs));
  EXPECT_TRUE(drain().empty());
  auto field = logs.field("reducer produced unexpected variant; dropping", "event");
  ASSERT_TRUE(field);
  // rfind limited to position 0 is a prefix test; the rest of the printed state is not compared.
  EXPECT_EQ(field->rfind("State(State { sessions: {}", 0), 0u);
}

TEST_F(WorkflowStoreTest, UnregisteringAnOlderGenerationKeepsTheNewerSink) {
  register_sink("s", 1);
  register_sink("s", 2);  // a new run of the same id replaces the registration
  // Generation 1 no longer matches the stored 2, so a late unregister from the first run removes
  // nothing.
  session_registry_unregister_sink(state, "s", 1);
  EXPECT_NE(lookup_session_sink(*state.session_sinks, "s"), nullptr);
  session_registry_unregister_sink(state, "s", 2);
  EXPECT_EQ(lookup_session_sink(*state.session_sinks, "s"), nullptr);
}

TEST(RecordingRegistryGuard, ReleasingTwiceRemovesTheEntriesOnce) {
  auto& metrics = meeting_performance_metrics_registry();
  auto& analysis = meeting_analysis_registry();
  metrics.insert({"rec", 4}, std::make_shared<int>(1));
  analysis.insert({"rec", 4}, std::make_shared<int>(2));
  // Same id but another generation, which the guard must leave alone because the key includes
  // both.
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
  // The registries outlive the test, so what is left has to be removed by hand.
  metrics.remove({"rec", 4});
  analysis.remove({"rec", 5});
}

}  // namespace
}  // namespace vantro::session_runtime
