/*
 * Checks what a session thread leaves behind when its body returns, fails or throws: log lines,
 * the table entry, the state broadcast and the event sink. Scripts and gates decide when a body
 * ends. The waits then have to match the step under test, since the thread retires the entry
 * first, removes the state next and unregisters the sink after that. The last test needs no server
 * and checks how a thrown value becomes text.
 */
#include "server_fixture.hpp"
#include "vantro/session_runtime/test_support/log_capture.hpp"

namespace vantro::session_runtime {
namespace {

using SessionThreads = ServerFixture;
using test_support::LogCapture;

// Takes only what is queued now and does not wait, so the caller must first make sure that the
// wanted events were sent.
std::vector<RuntimeEvent> drain(EventReceiver& rx) {
  std::vector<RuntimeEvent> out;
  while (auto e = rx.try_recv()) out.push_back(std::move(*e));
  return out;
}

TEST_F(SessionThreads, AFailingBodyIsLoggedAndLeavesACompletedEntryThatAStopRemoves) {
  LogCapture logs;
  bodies->script("d").refuse_start =
      session_error_new("d", SessionErrorCode::PermissionDenied, "Microphone permission is required to start dictation");
  EXPECT_EQ(code_of(start(dictation_start("d"))), SessionErrorCode::PermissionDenied);
  ASSERT_TRUE(wait_completed("d"));
  EXPECT_TRUE(logs.contains("Dictation session thread started for session: d"));
  EXPECT_TRUE(logs.contains("Dictation session d failed: Microphone permission is required to start dictation"));
  EXPECT_TRUE(logs.contains("Dictation session thread ended for session: d"));
  handle.sessions->with([](auto& t) {
    EXPECT_TRUE(t.at("d").completed);
    EXPECT_FALSE(t.at("d").terminal_ok);
  });
  // The stop finds the run already over: it answers NotFound and removes the completed entry in
  // the same call.
  EXPECT_EQ(code_of(stop("d")), SessionErrorCode::NotFound);
  EXPECT_FALSE(has_entry("d"));
}

// Bodies that throw: the dictation before it answers its start, the
// recording after.
struct ThrowingBodies : SessionBodies {
  kavlo::Status dictation_session_run(DictationSessionArgs) override { throw std::bad_alloc(); }
  kavlo::Status recording_session_main(RecordingSessionArgs args) override {
    // Answered before the throw, so the start succeeds and the error can show only in the log and
    // in the entry.
    args.start_reply.send(SessionCallResult{args.session_id, args.generation});
    throw std::runtime_error("encoder library failed");
  }
  kavlo::Status replay_session_run(ReplaySessionArgs) override { throw 42; }
};

TEST_F(SessionThreads, AnExceptionInABodyBecomesTheSessionsError) {
  LogCapture logs;
  // Replaces the scripted bodies that SetUp installed; sessions started from here on throw.
  set_session_bodies(std::make_shared<ThrowingBodies>());
  auto d = start(dictation_start("thrower"));
  ASSERT_FALSE(d);
  EXPECT_EQ(code_of(d), SessionErrorCode::Internal);
  // The prefix comes from session_thread_failed, the rest is the exception's what() text.
  EXPECT_EQ(d.error().message(), "Session thread failed: std::bad_alloc");
  ASSERT_TRUE(wait_completed("thrower"));

  ASSERT_TRUE(start(recording_start("rec-thrower")));
  ASSERT_TRUE(wait_completed("rec-thrower"));
  handle.sessions->with([](auto& t) {
    // Neither session was sent a stop, so both entries stay in the table, completed but not ok.
    for (const char* id : {"thrower", "rec-thrower"}) {
      ASSERT_TRUE(t.count(id)) << id;
      EXPECT_TRUE(t.at(id).completed);
      EXPECT_FALSE(t.at(id).terminal_ok);
    }
  });
  EXPECT_TRUE(logs.contains("Session rec-thrower failed: Session thread failed: encoder library failed"));
}

TEST_F(SessionThreads, ARecordingStoppedBeforeItEndsLeavesNoEntry) {
  LogCapture logs;
  auto exit = std::make_shared<Gate>();
  bodies->script("r").before_exit = exit;
  ASSERT_TRUE(start(recording_start("r")));
  ASSERT_TRUE(stop("r"));
  EXPECT_TRUE(has_entry("r"));  // acknowledged, thread still running
  exit->open();
  ASSERT_TRUE(bodies->wait_ended(1));
  // wait_ended speaks for the body only; the entry is retired later on the same thread, so that
  // has to be awaited too. A removed entry also counts as completed.
  ASSERT_TRUE(wait_completed("r"));
  EXPECT_FALSE(has_entry("r"));
  EXPECT_TRUE(logs.contains("Recording session thread started for session: r"));
}

TEST_F(SessionThreads, TheStateBroadcastAfterASessionEndsNoLongerListsIt) {
  bodies->script("s").end_after_start = true;
  // The gate holds a body that would otherwise end right after its start, so that a broadcast can
  // list the session first.
  auto exit = std::make_shared<Gate>();
  bodies->script("s").before_exit = exit;
  ASSERT_TRUE(start(dictation_start("s")));
  bool listed = false;
  // Broadcasts come with the server's ticks and are mixed with other events, so up to 200 receives
  // are tried before giving up.
  for (int i = 0; i < 200 && !listed; ++i)
    if (auto ev = events.recv_timeout(1s); ev && std::holds_alternative<State>(*ev))
      listed = std::get<State>(*ev).sessions.count("s") > 0;
  ASSERT_TRUE(listed);
  exit->open();
  ASSERT_TRUE(wait_completed("s"));
  ASSERT_TRUE(bodies->wait_ended(1));
  // The thread unregisters its sink last: wait for that, then read what was sent.
  while (lookup_session_sink(*handle.runtime.session_sinks, "s")) std::this_thread::sleep_for(1ms);
  // The state is removed before the sink is unregistered, so the final snapshot has been sent by
  // now.
  auto evs = drain(events);
  const State* last = nullptr;
  bool final_snapshot = false;
  for (const auto& e : evs) {
    // Only the last broadcast counts, as earlier ones in the queue may still list the session.
    if (auto* st = std::get_if<State>(&e)) last = st;
    if (auto* snap = std::get_if<Box<SessionWorkflowSnapshot>>(&e))
      if ((*snap)->session_id == "s" && (*snap)->recorder_lifecycle == RecorderLifecycle::Inactive) final_snapshot = true;
  }
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->sessions.count("s"), 0u);
  EXPECT_TRUE(final_snapshot);
}

// Ids e0 to e256 make 257 completed entries, one over the limit, so e0 goes and e1 becomes the
// oldest one kept.
TEST_F(SessionThreads, MoreThan256CompletedSessionsEvictTheOldest) {
  bodies->default_script().end_after_start = true;
  for (int i = 0; i < 257; ++i) {
    std::string id = "e" + std::to_string(i);
    ASSERT_TRUE(start(recording_start(id)));
    // Each session is completed before the next one starts, so the order of completion is the
    // order of the ids.
    ASSERT_TRUE(wait_completed(id));
  }
  ASSERT_TRUE(bodies->wait_ended(257));
  handle.sessions->with([](auto& t) { EXPECT_EQ(t.size(), 256u); });
  EXPECT_FALSE(has_entry("e0"));
  EXPECT_TRUE(has_entry("e1"));
  // A completed entry still blocks its id, while the evicted e0 can start again. Its generation
  // goes on to 2, so eviction does not reset the count.
  EXPECT_EQ(code_of(start(recording_start("e1"))), SessionErrorCode::AlreadyExists);
  auto again = start(recording_start("e0"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->generation, 2u);
}

// A finished run's bookkeeping must not touch a newer session that reuses
// its id (a meeting replay's entry leaves at its stop, before its thread ends).
TEST_F(SessionThreads, AFinishedRunLeavesANewerSessionWithTheSameIdAlone) {
  // Holds the first run back after its stop, so that its bookkeeping happens when the second
  // session is already registered.
  auto old_exit = std::make_shared<Gate>();
  bodies->script("r").before_exit = old_exit;
  Replay replay;
  replay.session_id = "r";
  replay.auth_context.app_user_id = "user-1";
  replay.checkpoint = "/nonexistent";
  ASSERT_TRUE(handle_replay(handle, replay));
  ASSERT_TRUE(stop("r"));
  EXPECT_FALSE(has_entry("r"));

  // Takes the gate out of the script, so the second run does not depend on it.
  bodies->script("r") = test_support::SessionScript{};
  auto second = handle_replay(handle, replay);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->generation, 2u);

  LogCapture logs;
  old_exit->open();  // the first run now does its completion bookkeeping
  // The thread logs this line after it has dealt with the entry, the state and the sink, so seeing
  // it means that the first run can no longer change them.
  for (int i = 0; i < 5000 && !logs.contains("Replay session thread ended"); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(logs.contains("Replay session thread ended"));

  // Entry, state and sink are checked one by one, as each is cleaned up by its own call keyed by
  // id and generation. All three must still belong to generation 2.
  handle.sessions->with([](auto& t) {
    ASSERT_EQ(t.count("r"), 1u);
    EXPECT_EQ(t.at("r").generation, 2u);
    EXPECT_FALSE(t.at("r").completed);
  });
  EXPECT_EQ(*pause("r"), (SessionCallResult{"r", 2}));
  EXPECT_EQ(snapshot_state(handle.runtime).sessions.at("r").generation, 2u);
  EXPECT_NE(lookup_session_sink(*handle.runtime.session_sinks, "r"), nullptr);
  EXPECT_TRUE(stop("r"));
}

}  // namespace
}  // namespace vantro::session_runtime

namespace vantro::session_runtime {
// Thrown strings, literals and std::exception texts are passed on unchanged. An int has no text
// and a null pointer holds no exception at all, so both give the fixed placeholder.
TEST(ThreadFailureMessage, TextPayloadsAreKeptOthersNamed) {
  EXPECT_EQ(thread_failure_message(std::make_exception_ptr(std::string("boom"))), "boom");
  EXPECT_EQ(thread_failure_message(std::make_exception_ptr("literal")), "literal");
  EXPECT_EQ(thread_failure_message(std::make_exception_ptr(std::runtime_error("bad"))), "bad");
  EXPECT_EQ(thread_failure_message(std::make_exception_ptr(42)), "<non-string panic payload>");
  EXPECT_EQ(thread_failure_message(nullptr), "<non-string panic payload>");
}
}  // namespace vantro::session_runtime
