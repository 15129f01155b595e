/*
 * Checks what ticking, removing a session and taking a state snapshot send out or return. The
 * tests publish sessions, set the fake clock by hand, and drain the channel between steps where
 * counts must apply to the last step alone. State events go through the runtime sink, while
 * workflow snapshots need a sink registered for their session.
 */
#include "state_fixture.hpp"

namespace vantro::session_runtime {
namespace {

using TickTest = StateFixture;

TEST_F(TickTest, EveryTickEmitsStateAndOneActiveSnapshotPerLiveSession) {
  register_sink("a", 1);
  publish_session_state(state, "a", session(1));
  session_registry_tick(state);
  fake.clock_ns->store(2'000'000'000);
  session_registry_tick(state);
  // Publishing sends no State of its own, so the two ticks account for both states.
  auto evs = drain();
  auto st = states(evs);
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0].sessions.count("a"), 1u);
  EXPECT_EQ(st[1].timestamp, 2'000'000'000u);
  EXPECT_FALSE(st[0].ostrel_network.has_value());  // never reported
  auto snaps = snapshots(evs);
  ASSERT_EQ(snaps.size(), 2u);
  EXPECT_EQ(snaps[0].recorder_lifecycle, RecorderLifecycle::Active);
  EXPECT_EQ(snaps[0].recorder_session, session(1));
  // The second tick builds a new snapshot even though the session did not change, so the version
  // goes up.
  EXPECT_LT(snaps[0].version, snaps[1].version);
  EXPECT_EQ(active_session_ids(), std::vector<std::string>{"a"});
}

TEST_F(TickTest, ASessionThatLeavesGetsOneFinalInactiveSnapshot) {
  register_sink("ok", 1);
  register_sink("bad", 1);
  publish_session_state(state, "ok", session(1));
  auto failed = session(1, SessionKind::Meeting);
  failed.recorder_state = RecorderState::failed(RecorderErrorCode::CheckpointAudioMissing, "no audio");
  publish_session_state(state, "bad", failed);
  session_registry_tick(state);
  // Throws away the first tick's events; the counts below belong to the removal alone.
  drain();

  session_registry_remove_session(state, "ok", 1);  // broadcasts at once
  auto evs = drain();
  ASSERT_EQ(states(evs).size(), 1u);
  EXPECT_EQ(states(evs)[0].sessions.count("ok"), 0u);
  auto snaps = snapshots(evs);
  ASSERT_EQ(snaps.size(), 2u);  // "bad" still live, "ok" final
  auto ok = std::find_if(snaps.begin(), snaps.end(), [](auto& s) { return s.session_id == "ok"; });
  ASSERT_NE(ok, snaps.end());
  EXPECT_EQ(ok->recorder_lifecycle, RecorderLifecycle::Inactive);
  EXPECT_FALSE(ok->recorder_session.has_value());

  // "bad" held a failed recorder state, so its final snapshot is Inactive but still carries the
  // recorder session, unlike "ok" above.
  session_registry_remove_session(state, "bad", 1);
  auto bad = snapshots(drain());
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].recorder_lifecycle, RecorderLifecycle::Inactive);
  ASSERT_TRUE(bad[0].recorder_session.has_value());  // an error state is kept
  EXPECT_TRUE(bad[0].recorder_session->recorder_state.is_error());

  session_registry_tick(state);
  EXPECT_TRUE(snapshots(drain()).empty());  // no repeat
}

TEST_F(TickTest, RemovingAnOlderGenerationLeavesTheNewerSessionInPlace) {
  publish_session_state(state, "s", session(2));
  // Generation 1 does not match the stored 2, so the session stays, yet a State is still
  // broadcast; at(0) would throw if none had come.
  session_registry_remove_session(state, "s", 1);
  EXPECT_EQ(states(drain()).at(0).sessions.count("s"), 1u);
  session_registry_remove_session(state, "s", 2);
  EXPECT_EQ(states(drain()).at(0).sessions.count("s"), 0u);
}

TEST_F(TickTest, AnOlderSnapshotSkipsReconciliationButStillBroadcasts) {
  register_sink("a", 1);
  publish_session_state(state, "a", session(1));
  session_registry_tick(state);
  drain();
  fake.clock_ns->store(1);  // the clock went backwards
  // The timestamp is now below the previous tick's: the State goes out, but no workflow snapshot
  // is built.
  session_registry_tick(state);
  auto evs = drain();
  EXPECT_EQ(states(evs).size(), 1u);
  EXPECT_TRUE(snapshots(evs).empty());
}

TEST_F(TickTest, MeetingAppComesFromTheHookAndNetworkStatusFromItsSlot) {
  fake.meeting->app = MeetingAppType::GoogleMeet;
  fake.meeting->info = MeetingAppInfo{42, MeetingAppType::GoogleMeet, "Chrome", std::nullopt, "Meet"};
  state.network_status->set(OstrelNetworkStatus{true, 12, 3, std::nullopt, 99});
  State s = snapshot_state(state);
  EXPECT_EQ(s.meeting_app, MeetingAppType::GoogleMeet);
  EXPECT_EQ(s.meeting_app_info->pid, 42);
  EXPECT_EQ(s.ostrel_network->latency_ms, 12u);

  // The fake still holds the meeting app, but these services lack the hook, so both fields come
  // back empty.
  auto without = SessionRegistry::create(fake.services(/*with_meeting_analysis=*/false));
  State n = snapshot_state(without);
  EXPECT_FALSE(n.meeting_app.has_value());
  EXPECT_FALSE(n.meeting_app_info.has_value());
}

}  // namespace
}  // namespace vantro::session_runtime
