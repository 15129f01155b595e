/*
 * Checks the builders that turn dictation events into published state records, by publishing
 * through them and comparing what the registered sink receives. Each test registers a sink for an
 * id and generation, publishes, then drains the queue into snapshots and reads their
 * dictation_state. The order matters: drain takes out what was published so far, so a second drain
 * shows just the later records.
 */
#include "vantro/session_runtime/dictation_grpc/state_records.hpp"

#include "../../state/test/state_fixture.hpp"

namespace vantro::session_runtime {
namespace {

using DictationRecords = StateFixture;

TranscriptState transcripts(const char* text) { return TranscriptState{1.0, 2, {Transcript{"u", text}}}; }

TEST_F(DictationRecords, EachBuilderFillsItsFieldsAndStampsTheWallClock) {
  // The clock counts nanoseconds and the records carry whole milliseconds, so
  // 1'700'000'000'123'456'789 becomes 1'700'000'000'123 and the last six digits are cut off.
  kavlo::ManualClock clock(1'700'000'000'123'456'789LL);
  register_sink("d", 1);
  publish_dictation_state_update(state, "d", 1, DictationStatus::Waiting, transcripts("a"), "text", "why", clock);
  publish_dictation_completed(state, "d", 1, transcripts("b"), "clean", "raw", clock);
  publish_dictation_recording_too_long_error(state, "d", 1, "too long", clock);
  publish_dictation_incomplete_transcript_error(state, "d", 1, std::nullopt, "gap", clock);
  auto snaps = snapshots(drain());
  ASSERT_EQ(snaps.size(), 4u);

  DictationStateUpdate waiting{"d", 1, 1'700'000'000'123ULL, std::nullopt, DictationStatus::Waiting,
                               transcripts("a"), "text"};
  waiting.error = "why";
  EXPECT_EQ(*snaps[0].dictation_state, waiting);

  DictationStateUpdate completed{"d", 1, 1'700'000'000'123ULL, std::nullopt, DictationStatus::Completed,
                                 transcripts("b"), "clean", "raw"};
  EXPECT_EQ(*snaps[1].dictation_state, completed);

  const auto& too_long = *snaps[2].dictation_state;
  EXPECT_EQ(too_long.status, DictationStatus::Error);
  EXPECT_EQ(too_long.error_code, DictationErrorCode::RecordingTooLong);
  EXPECT_EQ(too_long.error, "too long");
  EXPECT_EQ(too_long.state, transcripts("b"));  // an error without state keeps the shown transcripts
  EXPECT_FALSE(too_long.result_text);

  const auto& incomplete = *snaps[3].dictation_state;
  EXPECT_EQ(incomplete.error_code, DictationErrorCode::IncompleteTranscript);
  EXPECT_EQ(incomplete.error, "gap");
  EXPECT_FALSE(incomplete.lifecycle_phase);
  EXPECT_FALSE(incomplete.cleanup_text);
}

TEST_F(DictationRecords, AClockBeforeTheEpochGivesNoTimestamp) {
  // Five seconds before the epoch has no unsigned millisecond value. The record must still be
  // published, with its timestamp left empty.
  kavlo::ManualClock before(-5'000'000'000LL);
  EXPECT_FALSE(dictation_event_timestamp_ms(before));
  register_sink("d", 1);
  publish_dictation_state_update(state, "d", 1, DictationStatus::Connecting, std::nullopt, std::nullopt, std::nullopt,
                                 before);
  auto snaps = snapshots(drain());
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_FALSE(snaps[0].dictation_state->event_timestamp_ms);
}

// Once an incomplete-transcript error is set, neither a Connecting update nor a completion of the
// same generation may replace it. Both are dropped without a snapshot, which is why a single one
// is drained.
TEST_F(DictationRecords, AnIncompleteTranscriptStaysAndGenerationsDecide) {
  register_sink("d", 4);
  publish_dictation_incomplete_transcript_error(state, "d", 4, transcripts("x"), "dropped");
  publish_dictation_state_update(state, "d", 4, DictationStatus::Connecting);
  publish_dictation_completed(state, "d", 4, std::nullopt, "late", std::nullopt);
  // Generation 3 is older than the registered 4: ignored.
  publish_dictation_state_update(state, "d", 3, DictationStatus::Recording);
  auto snaps = snapshots(drain());
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].dictation_state->error_code, DictationErrorCode::IncompleteTranscript);

  // Generation 5 starts a fresh entry.
  register_sink("d", 5);
  publish_dictation_state_update(state, "d", 5, DictationStatus::Connecting);
  snaps = snapshots(drain());
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].generation, 5u);
  // Version 1 shows that the new generation does not carry on the version count or the lasting
  // error of generation 4.
  EXPECT_EQ(snaps[0].version, 1u);
  EXPECT_EQ(snaps[0].dictation_state->status, DictationStatus::Connecting);
}

}  // namespace
}  // namespace vantro::session_runtime
