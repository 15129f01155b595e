/*
 * Sends commands and stops to sessions with scripted bodies and checks the answer at each stage:
 * running, stopping, acknowledged, ended cleanly or ended with an error. Gates hold a body just
 * before its stop reply or its exit, so a test can act inside that window. Where a stop has to
 * block, it runs on a second thread, and the test polls the entry's terminal_ok until that stop is
 * registered. A gate must be opened before its thread is joined, or the join would not return.
 */
#include "server_fixture.hpp"
#include "vantro/session_runtime/test_support/log_capture.hpp"

namespace vantro::session_runtime {
namespace {

using StopSession = ServerFixture;
using test_support::LogCapture;

constexpr const char* kStillInProgress = "Stop is still in progress; its requested completion has not been confirmed";

TEST_F(StopSession, CommandsReachARunningSessionAndAreAnsweredByIt) {
  auto gen = start(dictation_start("s"))->generation;
  // An acknowledgement names the session and the generation that answered, so a reply from another
  // run of the same id would not compare equal.
  const SessionCallResult ack{"s", gen};
  EXPECT_EQ(*pause("s"), ack);
  EXPECT_EQ(*handle_resume_session(handle, Resume{"s"}), ack);
  EXPECT_EQ(*handle_set_audio_input_device(handle, SetAudioInputDevice{"s", "USB Mic"}), ack);
  EXPECT_EQ(*handle_update_dictation_config(handle, DictationConfigUpdate{"s", LlmMode::OpenUrl}), ack);
  EXPECT_EQ(*handle_update_meeting_config(handle, MeetingConfigUpdate{"s"}), ack);
  EXPECT_EQ(bodies->last_run("s")->commands,
            (std::vector<std::string>{
                "Pause", "Resume", "SetAudioInputDevice { audio_input_device_name: Some(\"USB Mic\") }",
                "DictationConfigUpdate { update: DictationConfigUpdate { session_id: \"s\", llm_mode: "
                "Some(OpenUrl), llm_system_prompt: None, llm_user_prompt: None, llm_prompt_revision: None } }",
                "MeetingConfigUpdate { update: MeetingConfigUpdate { session_id: \"s\", people: None, "
                "speaker_cues: None } }"}));

  // The session itself makes this refusal, and its error must reach the caller with the text
  // unchanged.
  bodies->script("r").refuse_commands =
      session_error_new("r", SessionErrorCode::InvalidState, "Pause is not supported during wav dictation playback");
  ASSERT_TRUE(start(recording_start("r")));
  EXPECT_EQ(pause("r").error().message(), "Pause is not supported during wav dictation playback");
}

TEST_F(StopSession, CommandsToMissingOrEndedSessionsAreNotFound) {
  auto unknown = pause("nobody");
  EXPECT_EQ(code_of(unknown), SessionErrorCode::NotFound);
  EXPECT_FALSE(unknown.error().retryable());
  EXPECT_EQ(unknown.error().message(), "Session nobody not found");

  bodies->script("ended").end_after_start = true;
  ASSERT_TRUE(start(dictation_start("ended")));
  // Without this wait the pause could still meet a live session, and the test would depend on
  // timing.
  ASSERT_TRUE(wait_completed("ended"));
  EXPECT_EQ(code_of(pause("ended")), SessionErrorCode::NotFound);
  EXPECT_TRUE(has_entry("ended"));  // only a stop (or eviction) removes it
}

// One entry through the whole stop protocol: the first stop waits, repeats
// are refused until it is confirmed, a confirmed stop answers repeats
// without wait_for, and the thread's end removes the entry.
TEST_F(StopSession, RepeatedStopsFollowTheEntrysState) {
  // The two gates split the stop into two windows: sent but not acknowledged, and acknowledged
  // with the thread still running.
  auto stop_reply = std::make_shared<Gate>();
  auto exit = std::make_shared<Gate>();
  bodies->script("s").before_stop_reply = stop_reply;
  bodies->script("s").before_exit = exit;
  auto gen = start(dictation_start("s"))->generation;

  SessionReply first = std::unexpected(session_error_not_found(""));
  // This stop blocks until stop_reply opens, so it needs its own thread. The polling after it
  // makes sure that the later stops are the repeats.
  std::thread t([&] { first = stop("s"); });
  while (!handle.sessions->with([](auto& tb) { return tb.at("s").terminal_ok; })) std::this_thread::sleep_for(1ms);

  struct Step {
    const char* what;
    std::function<SessionReply()> call;
    std::optional<SessionErrorCode> code;  // none: success
    std::string message;
  };
  // An ASSERT in here returns from the lambda alone, so a failing step does not skip the join of
  // t. The steps that expect an error all expect a retryable one.
  auto check = [&](const Step& s) {
    SCOPED_TRACE(s.what);
    auto r = s.call();
    if (!s.code) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, (SessionCallResult{"s", gen}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), *s.code);
      EXPECT_TRUE(r.error().retryable());
      EXPECT_EQ(r.error().message(), s.message);
    }
  };
  // Stop sent, not yet acknowledged.
  check({"repeat while the first waits", [&] { return stop("s"); }, SessionErrorCode::InvalidState, kStillInProgress});
  check({"pause while stopping", [&] { return pause("s"); }, SessionErrorCode::Internal, "session is already stopping"});
  stop_reply->open();
  // Joining first makes the other thread's write to first visible to the check below.
  t.join();
  ASSERT_TRUE(first);
  // Acknowledged, thread still running.
  check({"repeat without wait_for", [&] { return stop("s"); }, std::nullopt, ""});
  // The acknowledgement confirms the stop but not the transcription this caller wants to wait for,
  // so the repeat is refused where the plain one succeeded.
  check({"repeat with wait_for", [&] { return stop("s", StopReason::ManualStop, StopWaitFor::Transcription); },
         SessionErrorCode::InvalidState, kStillInProgress});
  check({"update while stopping", [&] { return handle_update_meeting_config(handle, MeetingConfigUpdate{"s"}); },
         SessionErrorCode::Internal, "session is already stopping"});
  exit->open();
  ASSERT_TRUE(bodies->wait_ended(1));
  ASSERT_TRUE(wait_completed("s"));
  EXPECT_FALSE(has_entry("s"));  // the thread's end removed the acknowledged entry
  EXPECT_EQ(code_of(stop("s", StopReason::ManualStop, StopWaitFor::Transcription)), SessionErrorCode::NotFound);
}

TEST_F(StopSession, StopsOfCompletedSessionsAnswerFromTheirOutcomeAndRemoveTheEntry) {
  struct Case {
    const char* what;
    std::function<void(test_support::SessionScript&)> script;
    bool stop_first;  // a stop is sent (and fails) before the session ends
    bool terminal_ack;
  };
  // A clean end lets a later stop succeed with the session's generation. An end with an error
  // gives NotFound, whether or not a stop was sent before it.
  const Case cases[] = {
      {"ended cleanly, never stopped", [](auto& s) { s.end_after_start = true; }, false, true},
      {"ended with an error", [](auto& s) { s.end_after_start = true; s.exit_error = "boom"; }, false, false},
      {"crashed on its stop", [](auto& s) { s.drop_commands = true; s.exit_error = "boom"; }, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string id = "c" + std::to_string(n++);
    c.script(bodies->script(id));
    auto gen = start(dictation_start(id))->generation;
    if (c.stop_first)
      EXPECT_EQ(stop(id).error().message(), "stop_session session worker exited before replying");
    ASSERT_TRUE(wait_completed(id));
    // Created after the session has completed, just ahead of the stop whose log line is checked.
    LogCapture logs;
    auto r = stop(id);
    if (c.terminal_ack) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, (SessionCallResult{id, gen}));
      EXPECT_TRUE(logs.contains("Returning terminal ack for stop after session completion"));
    } else {
      EXPECT_EQ(code_of(r), SessionErrorCode::NotFound);
      EXPECT_TRUE(logs.contains("Stop after failed session completion stays actionable"));
    }
    // Either answer uses up the entry, so a second stop finds nothing and the id becomes free.
    EXPECT_FALSE(has_entry(id));
    EXPECT_EQ(code_of(stop(id)), SessionErrorCode::NotFound);
    // Back to the default script; otherwise the restarted session would end or drop its stop as
    // the case had told it to.
    bodies->script(id) = test_support::SessionScript{};
    EXPECT_TRUE(start(dictation_start(id)));  // the id can be started again
    EXPECT_TRUE(stop(id));
  }
}

// A stop sent while the session is ending by itself (it reads no more
// commands) is answered with how the session ended.
TEST_F(StopSession, AStopThatMeetsASessionEndingByItselfGetsItsOutcome) {
  for (const std::optional<std::string> error : {std::optional<std::string>(), std::optional<std::string>("boom")}) {
    SCOPED_TRACE(error.value_or("ok"));
    const std::string id = error ? "failing" : "finishing";
    // Holds the thread after the body has stopped reading commands but before it exits, the window
    // in which the stop must arrive.
    auto exit = std::make_shared<Gate>();
    bodies->script(id).end_after_start = true;
    bodies->script(id).before_exit = exit;
    bodies->script(id).exit_error = error;
    auto gen = start(dictation_start(id))->generation;
    SessionReply r = std::unexpected(session_error_not_found(""));
    // The stop must be registered before exit opens. If it came later, it would meet a completed
    // session, and the failing case would get NotFound instead of "boom".
    std::thread t([&] { r = stop(id); });
    while (!handle.sessions->with([&](auto& tb) { return tb.at(id).terminal_ok; })) std::this_thread::sleep_for(1ms);
    exit->open();
    t.join();
    if (!error) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, (SessionCallResult{id, gen}));
      EXPECT_FALSE(has_entry(id));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), SessionErrorCode::Internal);
      EXPECT_EQ(r.error().message(), "boom");
    }
    EXPECT_EQ(code_of(pause(id)), SessionErrorCode::NotFound);
  }
}

TEST_F(StopSession, ADiscardSetsTheCancellationTokenEvenOnARepeat) {
  ASSERT_TRUE(start(dictation_start("d")));
  ASSERT_TRUE(stop("d", StopReason::ManualDiscard));
  EXPECT_TRUE(bodies->last_run("d")->cancel_token_at_stop);  // set before the Stop was sent

  auto held = std::make_shared<Gate>();
  bodies->script("e").before_stop_reply = held;
  ASSERT_TRUE(start(dictation_start("e")));
  std::thread t([&] { EXPECT_TRUE(stop("e", StopReason::ManualStop)); });
  while (!handle.sessions->with([](auto& tb) { return tb.at("e").terminal_ok; })) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(bodies->last_run("e")->cancel_token->load());
  // The repeat is refused, yet it still has its effect: the token goes from false to true although
  // the first stop asked for no discard.
  EXPECT_EQ(code_of(stop("e", StopReason::ManualDiscard)), SessionErrorCode::InvalidState);
  EXPECT_TRUE(bodies->last_run("e")->cancel_token->load());
  held->open();
  t.join();

  // A recording has no token; a discard of it is a plain stop.
  ASSERT_TRUE(start(recording_start("m")));
  EXPECT_EQ(bodies->last_run("m")->cancel_token, nullptr);
  EXPECT_TRUE(stop("m", StopReason::ManualDiscard));
}

TEST_F(StopSession, AStuckSessionTimesTheFirstStopOutAndRefusesLaterOnesUntilItEnds) {
  auto stuck = std::make_shared<Gate>();
  bodies->script("x").before_stop_reply = stuck;
  auto gen = start(dictation_start("x"))->generation;
  // Lowered after the start, so the 100 ms limit applies to the stops and not to the start.
  handle.ack_timeout = 100ms;
  auto first = stop("x");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "stop_session timed out after 100ms");
  EXPECT_EQ(code_of(stop("x")), SessionErrorCode::InvalidState);
  stuck->open();  // its late reply is lost; the thread then ends cleanly
  ASSERT_TRUE(bodies->wait_ended(1));
  ASSERT_TRUE(wait_completed("x"));
  // The first stop got no acknowledgement, so the thread's end left the entry in place. This stop
  // takes its answer from the clean outcome.
  EXPECT_EQ(*stop("x"), (SessionCallResult{"x", gen}));
}

}  // namespace
}  // namespace vantro::session_runtime
