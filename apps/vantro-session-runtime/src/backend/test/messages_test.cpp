/*
 * Pins the exact bytes and error texts of the message layer, together with the small helpers that
 * sessions build on it. Encoding tests compare hex dumps or converted fields, and decoding tests
 * feed hand-written protobuf bytes. In those bytes a tag is the field number times 8 plus the wire
 * type, so 0x0a is field 1 with a length-delimited value.
 */
#include "vantro/session_runtime/backend/messages.hpp"

#include <gtest/gtest.h>

namespace vantro::session_runtime::backend {
namespace {

// The loop variable is unsigned so that bytes from 0x80 up give an index of 8 to 15 instead of a
// negative one.
std::string hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

TEST(WireGoldens, Requests) {
  // Reads as tag 0a, length 04, then the letters of "ping".
  EXPECT_EQ(hex(encode_message(ping_request())), "0a0470696e67");
  v1::ResetOneshotMeetingUploadRequest empty;
  EXPECT_EQ(encode_message(empty), "");
  v1::ResetOneshotMeetingUploadRequest reset;
  reset.set_session_id("s1");
  EXPECT_EQ(hex(encode_message(reset)), "0a027331");

  // The user id is expected trimmed, and the empty first string of the second label is left off
  // the wire.
  LabelPeople call{"m1", RecorderAuthContext{"  u1 \t"}, {{"p1", "s0"}, {"", "s1"}}};
  // 1:"m1" 2:"u1" 3:{1:"p1" 2:"s0"} 3:{2:"s1"}
  EXPECT_EQ(hex(encode_message(label_people_request(call))), "0a026d31120275311a080a027031120273301a0412027331");

  DictationConfig cfg;
  cfg.streaming = false;
  cfg.enable_resumption = true;
  cfg.languages = std::vector<std::string>{"en", ""};
  // The resume argument and enable_resumption are both true, yet with streaming set to false the
  // message must carry resume as false.
  auto start = dictation_start("d", cfg, {}, /*resume=*/true);
  EXPECT_FALSE(start.resume());
  // 1:"d" 2:"en" 2:"" 3:1 7:true 9:{} 10:false
  EXPECT_EQ(hex(encode_message(start)), "0a01641202656e1200180138014a005000");
  // An unset streaming value must stay absent, whereas the explicit false above is written as 50
  // 00.
  DictationConfig unset_streaming;
  auto s2 = dictation_start("d", unset_streaming, {}, false);
  EXPECT_FALSE(s2.has_streaming());
  EXPECT_EQ(hex(encode_message(s2)), "0a016418014a00");
}

TEST(WireGoldens, MetadataStructIsSortedStrings) {
  // Given out of order on purpose; the offsets found below show that the keys are written sorted.
  TextMap carrier{{"tracestate", "x"}, {"baggage", "b"}, {"traceparent", "00-ab"}};
  auto start = meeting_start("m", " u ", MeetingConfig{}, carrier, false);
  EXPECT_EQ(start.app_user_id(), "u");
  std::string bytes = encode_message(start.metadata());
  auto b = bytes.find("baggage"), p = bytes.find("traceparent"), s = bytes.find("tracestate");
  ASSERT_NE(b, std::string::npos);
  EXPECT_LT(b, p);
  EXPECT_LT(p, s);
  EXPECT_EQ(start.metadata().fields().at("traceparent").string_value(), "00-ab");
}

TEST(WireGoldens, DictationContextSuppressesTextForActionItems) {
  DictationContext c;
  c.text = DictationTextContext{"<p>doc</p>", DictationTextSelection{"sel", std::nullopt, std::nullopt}};
  // This is 4294967301, whose low 32 bits are 5, the version expected on the wire.
  c.version = int64_t{0x1'0000'0005};
  auto w = dictation_context_to_wire(c);
  EXPECT_EQ(w.text().current_value(), "<p>doc</p>");
  EXPECT_EQ(w.text().selection().selected_text(), "sel");
  EXPECT_EQ(w.version(), 5);
  // Only the type changes, so the missing text can come from nothing else.
  c.type = DictationContextType::ActionItem;
  EXPECT_FALSE(dictation_context_to_wire(c).has_text());
}

TEST(Decoding, PresenceUnknownFieldsAndEnums) {
  v1::StreamDelta d;
  // Zero bytes are a valid message with every field absent.
  ASSERT_TRUE(decode_message("", d));
  EXPECT_FALSE(d.has_audio_time());
  EXPECT_FALSE(d.has_sequence_id());
  // Tag 09 followed by eight zero bytes is a double of 0.0 that is present. The explicit length
  // keeps the embedded zeros, where a plain C string would end at the first.
  ASSERT_TRUE(decode_message(std::string("\x09\0\0\0\0\0\0\0\0", 9), d));
  EXPECT_TRUE(d.has_audio_time());
  EXPECT_EQ(d.audio_time(), 0.0);

  // Transcript with the unused field 4 (varint 7), text "a" and track 5.
  v1::Transcript t;
  // "a" is a separate literal because \x01a would be read as the single byte 0x1a.
  ASSERT_TRUE(decode_message(std::string("\x20\x07\x0a\x01" "a" "\x48\x05", 7), t));
  EXPECT_EQ(t.text(), "a");
  EXPECT_EQ(track_from_wire(t.track()), TranscriptTrack::Unspecified);
  EXPECT_EQ(track_from_wire(-1), TranscriptTrack::Unspecified);
  EXPECT_EQ(track_from_wire(2), TranscriptTrack::System);

  // Unknown numbers map to Unspecified, which must not count as finished, or a job with a new
  // status would look done.
  EXPECT_EQ(job_status_from_wire(7), JobStatus::Unspecified);
  EXPECT_FALSE(job_finished(job_status_from_wire(7)));
  EXPECT_TRUE(job_finished(job_status_from_wire(4)));
  EXPECT_EQ(completion_status_from_wire(2), CompletionStatus::Incomplete);
  EXPECT_EQ(completion_status_from_wire(9), CompletionStatus::Unspecified);

  v1::DictationResult r;
  r.set_alternate_text("alt");
  EXPECT_EQ(dictation_result_text(r), "alt");
  EXPECT_EQ(dictation_result_text(v1::DictationResult{}), std::nullopt);
}

TEST(Decoding, ErrorsNameTheMessageAndField) {
  struct Case {
    std::string bytes;
    std::string want;
  } cases[] = {
      // transcripts[0].text holds invalid UTF-8
      {std::string("\x1a\x03\x0a\x01\xff", 5), "vantro.ostrel.v1.StreamState: field transcripts[0].text: invalid UTF-8"},
      // sequence_id (varint) sent as length-delimited
      {std::string("\x12\x01x", 3), "vantro.ostrel.v1.StreamState: field sequence_id: wrong wire type"},
      // audio_time truncated
      {std::string("\x09\x01\x02", 3), "vantro.ostrel.v1.StreamState: field audio_time: truncated"},
      // field number 0
      {std::string("\x00\x01", 2), "field number 0"},
  };
  // Each input has to fail with its text somewhere in the message, so extra wording around it is
  // allowed.
  for (const auto& c : cases) {
    v1::StreamState s;
    auto st = decode_message(c.bytes, s);
    ASSERT_FALSE(st) << c.want;
    EXPECT_NE(st.error().display().find(c.want), std::string::npos) << st.error().display();
  }
}

TEST(SessionHelpers, LatestEndTimeHotWordsAndResumeMetadata) {
  auto t = [](double end) {
    Transcript x;
    x.end_time = end;
    return x;
  };
  // NaN and infinity must not win, leaving 7.0 as the latest finite time.
  EXPECT_EQ(latest_transcript_end_time({t(2.5), t(std::nan("")), t(-1.0), t(7.0), t(INFINITY)}), 7.0);
  EXPECT_EQ(latest_transcript_end_time({}), 0.0);

  const std::vector<std::string> words = {"   ", "  Kavlo  ", "Ostrel"};
  std::size_t pos = 0;
  // The call skips the blank entry and "Kavlo", which matches "kavlo" despite case and padding. It
  // also advances pos, so the next call finds nothing left.
  EXPECT_EQ(next_new_hot_word(words, pos, {"kavlo"}), "Ostrel");
  EXPECT_EQ(next_new_hot_word(words, pos, {"kavlo"}), std::nullopt);
  // Starting over with no known words returns "Kavlo", trimmed but with its case kept.
  pos = 0;
  EXPECT_EQ(next_new_hot_word(words, pos, {}), "Kavlo");

  auto read = [](std::multimap<std::string, std::string> m) { return read_resume_status_metadata(m); };
  // Replay needs both entries with exact values: "TRUE" is refused, and so is the permission
  // without the missing state.
  EXPECT_TRUE(read({{"dictation-resume-state", "missing"}, {"x-vantro-fresh-replay-allowed", "true"}}).fresh_replay_allowed);
  EXPECT_FALSE(read({{"dictation-resume-state", "missing"}, {"x-vantro-fresh-replay-allowed", "TRUE"}}).fresh_replay_allowed);
  EXPECT_FALSE(read({{"x-vantro-fresh-replay-allowed", "true"}}).fresh_replay_allowed);
  EXPECT_FALSE(read({{"dictation-resume-state", "missing\x01"}}).resume_state_missing);
}

}  // namespace
}  // namespace vantro::session_runtime::backend
