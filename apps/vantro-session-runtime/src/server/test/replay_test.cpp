
/*
 * Follows replays from the handler's reply to the end of their session thread, with scripted
 * bodies in place of real audio work. Gates hold a body at a chosen point, so that a test can look
 * at the session table or send a stop while the thread is still there. The failure tests track one
 * error to the places where it can surface: the caller's reply, the published recorder state and
 * the session's entry.
 */
#include "kavlo/testing/gguf_writer.hpp"
#include "server_fixture.hpp"
#include "vantro/session_runtime/checkpoint/checkpoint.hpp"
#include "vantro/session_runtime/types/backend_errors.hpp"

namespace vantro::session_runtime {
namespace {

class ReplayTest : public ServerFixture {
 protected:
  Replay replay_of(const std::string& id, bool dictation) {
    Replay r;
    r.session_id = id;
    r.auth_context.app_user_id = "user-1";
    r.checkpoint = (dir / "cp").string();
    r.num_bands = 8;
    r.rate_limit_hz = 50;
    r.workflow_intent = ReplayWorkflowIntent::MissingSnapshotRecovery;
    if (dictation) {
      // Both inputs are set so that the dictation test can see dictation_start_from_replay clear
      // them.
      DictationConfig c;
      c.audio_input_wav = "in.wav";
      c.checkpoint = "elsewhere";
      r.dictation_config = c;
    } else {
      r.meeting_config = MeetingConfig{};
    }
    return r;
  }
  SessionReply replay(Replay r) { return handle_replay(handle, std::move(r)); }

  kavlo::testing::TempDir dir;
};

TEST_F(ReplayTest, TheGenerationFollowsTheCheckpointMetadata) {
  ASSERT_TRUE(create_checkpoint_folder(dir / "cp"));
  // The 3 stored here makes the replay run as generation 4, one past the checkpoint's.
  ASSERT_TRUE(write_checkpoint_metadata(checkpoint_file_paths(dir / "cp"),
                                        CheckpointMetadata{"x", 3, 10, 8, CheckpointKind::Meeting}));
  auto r = replay(replay_of("m", false));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->generation, 4u);
  // The first replay still holds its entry, so the same id is refused.
  EXPECT_EQ(code_of(replay(replay_of("m", false))), SessionErrorCode::AlreadyExists);
  auto blank = replay_of("b", false);
  blank.auth_context.app_user_id = "  ";
  auto e = replay(blank);
  EXPECT_EQ(code_of(e), SessionErrorCode::InvalidState);
  EXPECT_FALSE(e.error().retryable());  // the same blank id fails again
}

TEST_F(ReplayTest, ADictationReplayRunsAsADictationWithATokenAndKeepsItsEntryUntilItEnds) {
  // Keeps the body from exiting after its stop, so the entry can be checked while the thread is
  // still running.
  auto exit = std::make_shared<Gate>();
  bodies->script("d").before_exit = exit;
  ASSERT_TRUE(replay(replay_of("d", true)));
  auto run = bodies->last_run("d");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->body, "dictation");
  ASSERT_NE(run->cancel_token, nullptr);
  ASSERT_TRUE(run->replay_params);
  // The replay's checkpoint travels in the replay parameters, while the checkpoint fields of the
  // Start stay empty below.
  EXPECT_EQ(run->replay_params->checkpoint, dir / "cp");
  EXPECT_EQ(run->replay_params->rate_limit_hz, 50u);
  EXPECT_EQ(run->replay_params->workflow_intent, ReplayWorkflowIntent::MissingSnapshotRecovery);
  const Start& s = *run->start;
  EXPECT_EQ(s.session_id, "d");
  EXPECT_EQ(s.num_bands, 8u);
  EXPECT_FALSE(s.checkpoint.has_value());
  EXPECT_FALSE(s.meeting_config.has_value());
  ASSERT_TRUE(s.dictation_config);
  EXPECT_FALSE(s.dictation_config->audio_input_wav.has_value());
  EXPECT_FALSE(s.dictation_config->checkpoint.has_value());

  ASSERT_TRUE(stop("d", StopReason::ManualDiscard));
  EXPECT_TRUE(run->cancel_token->load());
  EXPECT_TRUE(stop("d"));  // acknowledged, still running: answered from the entry
  exit->open();
  ASSERT_TRUE(wait_completed("d"));
  // An entry whose stop was acknowledged is removed when the thread ends, not kept as a completed
  // one.
  EXPECT_FALSE(has_entry("d"));
}

// Unlike a dictation's, this entry goes with the stop acknowledgement itself, so a second stop
// finds no session although the gate still holds the thread.
TEST_F(ReplayTest, AMeetingReplaysEntryLeavesAtItsStopAcknowledgement) {
  auto exit = std::make_shared<Gate>();
  bodies->script("m").before_exit = exit;
  ASSERT_TRUE(replay(replay_of("m", false)));
  EXPECT_EQ(bodies->last_run("m")->body, "replay");
  // A running replay records from its start.
  auto recorder = handle.runtime.workflow_store->with([](WorkflowStoreData& d) -> std::optional<RecorderState> {
    auto it = d.records.find("m");
    if (it == d.records.end() || !it->second.recorder_session) return std::nullopt;
    return it->second.recorder_session->recorder_state;
  });
  ASSERT_TRUE(recorder);
  EXPECT_EQ(*recorder, RecorderState::recording());
  EXPECT_EQ(bodies->last_run("m")->cancel_token, nullptr);
  ASSERT_TRUE(stop("m"));
  EXPECT_EQ(code_of(stop("m")), SessionErrorCode::NotFound);
  exit->open();
  // With the entry gone, wait_completed would return true at once, so the end is awaited on the
  // bodies instead.
  EXPECT_TRUE(bodies->wait_ended(1));
}

// Each inner error kind maps to two codes: the one the caller gets and the one in the recorder
// state. The two metadata kinds have no code of their own here and come out as Internal in both.
TEST_F(ReplayTest, FailuresBeforeTheAcknowledgementAreClassified) {
  struct Case {
    std::string_view kind;  // error code set on the inner error ("" for none)
    SessionErrorCode code;
    RecorderErrorCode recorder;
  };
  const Case cases[] = {
      {error_kind::kCheckpointFolderMissing, SessionErrorCode::CheckpointFolderMissing,
       RecorderErrorCode::CheckpointFolderMissing},
      {error_kind::kCheckpointAudioMissing, SessionErrorCode::CheckpointAudioMissing,
       RecorderErrorCode::CheckpointAudioMissing},
      {error_kind::kCheckpointMetadataMissing, SessionErrorCode::Internal, RecorderErrorCode::Internal},
      {error_kind::kCheckpointMetadataInvalid, SessionErrorCode::Internal, RecorderErrorCode::Internal},
      {error_kind::kCheckpointAudioInvalid, SessionErrorCode::CheckpointAudioInvalid,
       RecorderErrorCode::CheckpointAudioInvalid},
      {error_kind::kInitialMicrophoneChunkUnavailable, SessionErrorCode::MicrophoneSyncUnavailable,
       RecorderErrorCode::MicrophoneSyncUnavailable},
      {"", SessionErrorCode::Internal, RecorderErrorCode::Internal},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case needs a new id, since the completed entry of the case before would refuse a replay
    // that reused it.
    std::string id = "f" + std::to_string(n++);
    SCOPED_TRACE(id);
    bodies->script(id).replay_error = "the checkpoint says no";
    bodies->script(id).replay_error_code = std::string(c.kind);
    auto r = replay(replay_of(id, false));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().retryable(), is_retryable(c.code));
    EXPECT_EQ(r.error().message(), "replay failed: the checkpoint says no");
    ASSERT_TRUE(wait_completed(id));

    // The published failure stays visible in the session's final workflow snapshot.
    std::optional<RecorderState> seen;
    // Reads what is queued without waiting. A later failed state replaces an earlier one, so the
    // last one is checked.
    while (auto ev = events.try_recv())
      if (auto* snap = std::get_if<Box<SessionWorkflowSnapshot>>(&*ev))
        if ((*snap)->session_id == id && (*snap)->recorder_session &&
            (*snap)->recorder_session->recorder_state.is_error())
          seen = (*snap)->recorder_session->recorder_state;
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->error.code, c.recorder);
    // The reply has the prefixed text in each case, but the recorder message depends on the kind:
    // checkpoint kinds carry the inner text alone, while an empty kind and the microphone kind
    // keep "replay failed: " in front.
    EXPECT_EQ(seen->error.message, c.kind.empty() || c.kind == error_kind::kInitialMicrophoneChunkUnavailable
                                       ? "replay failed: the checkpoint says no"
                                       : "the checkpoint says no");
  }
}

// A start is answered once. After that a failure can no longer reach the caller through the reply,
// so it shows as terminal_ok being false, and a later stop finds no session.
TEST_F(ReplayTest, AFailureAfterTheAcknowledgementOnlyMarksTheEntry) {
  bodies->script("late").replay_error = "lost the audio";
  bodies->script("late").replay_error_after_ack = true;
  bodies->script("late").end_after_start = true;
  ASSERT_TRUE(replay(replay_of("late", false)));  // answered before the run failed
  ASSERT_TRUE(wait_completed("late"));
  handle.sessions->with([](auto& t) { EXPECT_FALSE(t.at("late").terminal_ok); });
  EXPECT_EQ(code_of(stop("late")), SessionErrorCode::NotFound);
}

TEST_F(ReplayTest, ASilentReplayTimesOut) {
  auto held = std::make_shared<Gate>();
  bodies->script("slow").before_start_reply = held;
  // The body is held before its reply, so the handler's wait runs out after these 100 ms and not
  // after the fixture's 30 s.
  handle.ack_timeout = 100ms;
  auto r = replay(replay_of("slow", false));
  // Opened before the checks: a failing ASSERT leaves the test at once, and the teardown would
  // then have to join a thread still blocked at the gate.
  held->open();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "replay_session timed out after 100ms");
}

}  // namespace
}  // namespace vantro::session_runtime
