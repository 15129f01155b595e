// Settings, back-off, the meeting stream state and the upload error texts.
#include <gtest/gtest.h>

#include "env_guard.hpp"
#include "vantro/session_runtime/meeting_grpc/meeting_grpc.hpp"

namespace vantro::session_runtime::meeting_grpc {
namespace {

using backend::testing::EnvGuard;

// The tests that compare defaults rely on this list: a variable that is read by from_env but
// absent here could leak in from the developer's shell and change the expected values.
const char* kAllVars[] = {"OSTREL_END_OF_TRANSCRIPT_TIMEOUT_SECONDS", "OSTREL_CONNECT_TIMEOUT_SECONDS",
                          "OSTREL_PING_INTERVAL_MS", "OSTREL_HEARTBEAT_INTERVAL_MS", "OSTREL_KEEPALIVE_INTERVAL_MS",
                          "OSTREL_KEEPALIVE_TIMEOUT_MS", "OSTREL_RECONNECT_BACKOFF_MS",
                          "OSTREL_RECONNECT_BACKOFF_MAX_MS", "OSTREL_SUBMIT_TRANSIENT_MAX_RETRIES",
                          "OSTREL_LOCK_CONTENTION_MAX_TOTAL_WAIT_MS", "OSTREL_LOCK_CONTENTION_BACKOFF_MAX_MS",
                          "OSTREL_PREFLIGHT_TRANSIENT_MAX_RETRIES", "OSTREL_OFFLINE_POLL_INTERVAL_MS",
                          "SPEAKER_MATCH_MAX_DISTANCE", "SPEAKER_MATCH_MAX_DISTANCE_RATIO"};

void clear(EnvGuard& env) {
  for (const char* v : kAllVars) env.unset(v);
}

TEST(MeetingGrpcConfig, DefaultsAndBounds) {
  EnvGuard env;
  clear(env);
  auto c = MeetingGrpcConfig::from_env();
  EXPECT_EQ(c.end_of_transcript_timeout_s, 30u);
  EXPECT_EQ(c.connect_timeout_s, 5u);
  EXPECT_EQ(c.ping_interval_ms, 3000u);
  EXPECT_EQ(c.keepalive_interval_ms, 20000u);
  EXPECT_EQ(c.keepalive_timeout_ms, 20000u);
  uint32_t k = 0;
  std::vector<uint64_t> delays;
  // k is the attempt counter, passed by reference and advanced by the call. The base of 200
  // doubles each time; the seventh delay would be 12800 and is cut to 10000, where it stays.
  for (int i = 0; i < 8; ++i) delays.push_back(next_backoff_delay(c.reconnect_backoff_ms, c.reconnect_backoff_max_ms, k));
  EXPECT_EQ(delays, (std::vector<uint64_t>{200, 400, 800, 1600, 3200, 6400, 10000, 10000}));

  // The heartbeat variable sets the ping interval while OSTREL_PING_INTERVAL_MS is unset; once
  // both are set, the ping variable wins. A zero interval is raised to 1.
  env.set("OSTREL_HEARTBEAT_INTERVAL_MS", "1500");
  EXPECT_EQ(MeetingGrpcConfig::from_env().ping_interval_ms, 1500u);
  env.set("OSTREL_PING_INTERVAL_MS", "800");
  EXPECT_EQ(MeetingGrpcConfig::from_env().ping_interval_ms, 800u);
  env.set("OSTREL_PING_INTERVAL_MS", "0");
  EXPECT_EQ(MeetingGrpcConfig::from_env().ping_interval_ms, 1u);

  struct Case {
    const char* value;
    uint32_t retries;
  };
  // Numbers above the limit are cut to 4, and 300 shows that the value is not squeezed into a byte
  // first (that would give 44). A leading plus is accepted, while a minus, a leading space or an
  // empty value falls back to the default of 2.
  for (const Case& t : std::vector<Case>{{"9", 4}, {"300", 4}, {"-1", 2}, {"+3", 3}, {" 3", 2}, {"", 2}}) {
    env.set("OSTREL_SUBMIT_TRANSIENT_MAX_RETRIES", t.value);
    EXPECT_EQ(MeetingGrpcConfig::from_env().submit.max_retries, t.retries) << t.value;
  }
  env.set("OSTREL_PREFLIGHT_TRANSIENT_MAX_RETRIES", "0");
  EXPECT_EQ(MeetingGrpcConfig::from_env().preflight.max_retries, 0u);
  // The total wait is held between 10000 and 900000 ms, so a value outside ends at the nearer
  // bound instead of at the default.
  env.set("OSTREL_LOCK_CONTENTION_MAX_TOTAL_WAIT_MS", "5000");
  EXPECT_EQ(MeetingGrpcConfig::from_env().lock_contention_max_total_wait_ms, 10000u);
  env.set("OSTREL_LOCK_CONTENTION_MAX_TOTAL_WAIT_MS", "2000000");
  EXPECT_EQ(MeetingGrpcConfig::from_env().lock_contention_max_total_wait_ms, 900000u);
  env.set("OSTREL_OFFLINE_POLL_INTERVAL_MS", "99999");
  EXPECT_EQ(MeetingGrpcConfig::from_env().offline_poll_interval_ms, 30000u);
}

TEST(MeetingGrpcConfig, BackoffEdges) {
  uint32_t k = 0;
  std::vector<uint64_t> d;
  // A base of 0 counts as 1; otherwise doubling would give 0 for ever and the retries would spin.
  for (int i = 0; i < 3; ++i) d.push_back(next_backoff_delay(0, 10000, k));
  EXPECT_EQ(d, (std::vector<uint64_t>{1, 2, 4}));
  k = 0;
  EXPECT_EQ(next_backoff_delay(500, 100, k), 500u);  // a cap below the base
  EXPECT_EQ(next_backoff_delay(500, 100, k), 500u);
  // Doubling this base 40 times does not fit 64 bits. The result must stick at the maximum, since
  // a wrapped product could come out as a tiny delay.
  k = 40;
  EXPECT_EQ(next_backoff_delay(UINT64_MAX / 2, UINT64_MAX, k), UINT64_MAX);  // saturates
}

TEST(SpeakerMatchConfig, FromEnvironment) {
  EnvGuard env;
  clear(env);
  auto c = SpeakerMatchConfig::from_env();
  EXPECT_EQ(c.max_distance, 4u);
  EXPECT_FLOAT_EQ(c.max_distance_ratio, 0.4f);
  // Zero is a valid distance and is kept, unlike unreadable text, which gives the default of 4.
  for (auto [v, want] : std::vector<std::pair<const char*, uint64_t>>{{"+7", 7}, {"-1", 4}, {" 7", 4}, {"", 4}, {"0", 0}}) {
    env.set("SPEAKER_MATCH_MAX_DISTANCE", v);
    EXPECT_EQ(SpeakerMatchConfig::from_env().max_distance, want) << v;
  }
  // A readable ratio is clamped to the range 0 to 1, infinity included; text that is no number
  // gives the default of 0.4.
  for (auto [v, want] :
       std::vector<std::pair<const char*, float>>{{"1.5", 1.0f}, {"-0.2", 0.0f}, {"abc", 0.4f}, {"0.25", 0.25f}, {"inf", 1.0f}}) {
    env.set("SPEAKER_MATCH_MAX_DISTANCE_RATIO", v);
    EXPECT_FLOAT_EQ(SpeakerMatchConfig::from_env().max_distance_ratio, want) << v;
  }
}

// One 16-bit little-endian sample per track, with the value of fill, so a test can tell which copy
// of a sequence id was kept.
MeetingAudioChunk chunk(uint64_t seq, uint8_t fill = 1) { return {{fill, 0}, {fill, 0}, seq}; }

v1::Transcript wire(const std::string& uuid, double start, double end, const std::string& text = "t") {
  v1::Transcript t;
  t.set_uuid(uuid);
  t.set_start_time(start);
  t.set_end_time(end);
  t.set_text(text);
  return t;
}

TEST(MeetingStreamState, CommandsFoldIntoTheState) {
  EnvGuard env;
  clear(env);
  auto s = MeetingStreamState::create();
  apply_meeting_command(s, chunk(0, 1));
  apply_meeting_command(s, chunk(0, 2));  // the first copy wins
  ASSERT_EQ(s.audio.size(), 1u);
  EXPECT_EQ(s.audio.at(0).microphone[0], 1);

  // Observations before any people: recorded, no cues; people later match them.
  apply_meeting_command(s, MeetingSpeakerObservation{{"Jane Doe", "  "}, 1.5});
  EXPECT_FALSE(s.speaker_cues);
  EXPECT_EQ(s.observations.count("jane doe"), 1u);
  // The double space and the lower case must not prevent the match: the observation was stored
  // under the key "jane doe", and the candidate is reduced to the same form.
  apply_meeting_command(s, MeetingConfigChange{std::vector<PeopleCandidate>{{"jane  doe", "p-jane"}}, std::nullopt});
  ASSERT_TRUE(s.speaker_cues);
  ASSERT_EQ(s.speaker_cues->size(), 1u);
  EXPECT_EQ((*s.speaker_cues)[0].uuid, "p-jane");
  EXPECT_EQ(current_config_stream(s), s.speaker_cues);
  // An explicit list wins over the matching.
  std::vector<TranscriptSpeakerCue> given{{"x", {9.0}}};
  apply_meeting_command(s, MeetingConfigChange{std::vector<PeopleCandidate>{{"Jane", "p"}}, given});
  EXPECT_EQ(*s.speaker_cues, given);

  // The oldest observations are dropped first: of 0 to 2499, the entries 500 to 2499 remain, which
  // makes 2000.
  for (int i = 0; i < 2500; ++i) apply_meeting_command(s, MeetingSpeakerObservation{{"Bob"}, double(i)});
  ASSERT_EQ(s.observations["bob"].size(), kMaxObservationsPerName);
  EXPECT_EQ(s.observations["bob"].front(), 500.0);

  s.capture_final = true;  // nothing after the end of capture changes the state
  apply_meeting_command(s, chunk(1));
  apply_meeting_command(s, MeetingConfigChange{std::vector<PeopleCandidate>{}, std::nullopt});
  EXPECT_EQ(s.audio.size(), 1u);
  EXPECT_EQ(s.people.size(), 1u);
}

TEST(MeetingStreamState, InitAndDeltas) {
  auto s = MeetingStreamState::create();
  v1::StreamState init;
  init.set_audio_time(3.0);
  init.set_sequence_id(7);
  *init.add_transcripts() = wire("b", 1, 2);
  *init.add_transcripts() = wire("a", 1, 2);
  apply_meeting_init(s, init);
  EXPECT_TRUE(s.init_received);
  EXPECT_EQ(s.acknowledged_sequence_id, 7);
  ASSERT_EQ(s.transcripts.size(), 2u);
  EXPECT_EQ(s.transcripts[0].uuid, "a");  // equal times: by uuid

  // The delete count is what the delta asked for, so the unknown id is included: 2 deletes, yet
  // the transcript shrinks by 1. This delta carries no sequence id, and the acknowledged id must
  // stay at 7 rather than drop to 0.
  v1::StreamDelta only_deletes;
  only_deletes.add_transcript_deletes("a");
  only_deletes.add_transcript_deletes("missing");
  auto n = apply_stream_delta(s, only_deletes);
  EXPECT_EQ(n.deletes, 2u);
  EXPECT_EQ(n.before, 2u);
  EXPECT_EQ(n.after, 1u);
  EXPECT_EQ(s.acknowledged_sequence_id, 7);

  v1::StreamDelta d;
  d.set_sequence_id(9);
  *d.add_transcript_upserts() = wire("c", 0.5, 0.7, "first");
  *d.add_transcript_upserts() = wire("b", 1, 2, "replaced");
  // An upsert with a known uuid replaces the entry, so "b" appears once with its new text. "c"
  // starts at 0.5 and is sorted ahead of it.
  apply_stream_delta(s, d);
  EXPECT_EQ(s.acknowledged_sequence_id, 9);
  ASSERT_EQ(s.transcripts.size(), 2u);
  EXPECT_EQ(s.transcripts[0].uuid, "c");
  EXPECT_EQ(s.transcripts[1].text, "replaced");

  v1::StreamState again;
  *again.add_transcripts() = wire("z", 0, 1);
  apply_meeting_init(s, again);  // an Init replaces everything from earlier calls
  ASSERT_EQ(s.transcripts.size(), 1u);
  EXPECT_EQ(s.transcripts[0].uuid, "z");
  EXPECT_EQ(s.acknowledged_sequence_id, -1);  // no audio yet: chunk 0 is not acknowledged
  // An unset sequence id reads as 0, the same as an acknowledged chunk 0. The audio time tells
  // them apart: with 0.128 s processed, 0 means that the first chunk arrived.
  again.set_audio_time(0.128);
  apply_meeting_init(s, again);
  EXPECT_EQ(s.acknowledged_sequence_id, 0);
}

TEST(MeetingUploadErrors, Texts) {
  using K = OneshotMeetingError::Kind;
  // The number is a gRPC status code and is shown by name: 9 as FailedPrecondition, 14 as
  // Unavailable, 16 as Unauthenticated.
  OneshotMeetingError reset{K::ResetUploadFailed, "", "", 9, "locked", true};
  EXPECT_EQ(reset.display(), "ResetOneshotMeetingUpload failed (FailedPrecondition): locked");
  OneshotMeetingError job{K::GetExistingJobFailed, "", "job-7", 14, "down"};
  EXPECT_EQ(job.display(), "GetOneshotMeetingJob failed for job job-7 (Unavailable): down");
  OneshotMeetingError state{K::GetUploadStateFailed, "", "", 16, "no"};
  EXPECT_EQ(state.display(), "GetOneshotMeetingUploadState failed (Unauthenticated): no");
  // With no message the text still ends in the colon and space; the debug form quotes the message
  // instead.
  EXPECT_EQ(OneshotMeetingError{K::InvalidToken}.display(), "Invalid Ostrel token: ");
  EXPECT_EQ((OneshotMeetingError{K::InvalidToken, "bad"}.debug()), "InvalidToken(\"bad\")");
  EXPECT_EQ((MeetingUploadFailure{"m", std::nullopt}).debug(), "MeetingUploadFailure { message: \"m\", error_code: None }");
}

}  // namespace
}  // namespace vantro::session_runtime::meeting_grpc
