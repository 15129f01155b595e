/*
 * Drives session starts through a fixture with scripted session bodies and checks which requests
 * are refused, which generation number a start gets, what telemetry it leaves and how the body's
 * answer reaches the caller. A script must be set before the start that uses it, and an entry left
 * in the table keeps its id taken even after its thread has ended. The generation helpers are also
 * tested alone, on a local table and temporary checkpoint folders.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <latch>

#include "kavlo/testing/gguf_writer.hpp"
#include "server_fixture.hpp"
#include "vantro/session_runtime/checkpoint/checkpoint.hpp"
#include "vantro/session_runtime/server/generations.hpp"
#include "vantro/session_runtime/server/session_telemetry.hpp"
#include "vantro/session_runtime/test_support/log_capture.hpp"

namespace vantro::session_runtime {
namespace {

using StartSession = ServerFixture;

PluginAudioInput valid_plugin() { return PluginAudioInput{4000, std::string(64, 'a'), 16000}; }

TEST_F(StartSession, PluginAudioMustBeValidAndTheDictationsOnlyInput) {
  struct Case {
    const char* what;
    std::function<void(Start&)> change;
  };
  const Case refused[] = {
      {"port 0", [](Start& s) { s.plugin_audio_input->port = 0; }},
      {"rate 22050", [](Start& s) { s.plugin_audio_input->sample_rate = 22050; }},
      {"63-character token", [](Start& s) { s.plugin_audio_input->token.pop_back(); }},
      {"upper-case token", [](Start& s) { s.plugin_audio_input->token = std::string(64, 'A'); }},
      {"with meeting_config", [](Start& s) { s.meeting_config = MeetingConfig{}; }},
      {"with a device name", [](Start& s) { s.audio_input_device_name = "USB"; }},
      {"with audio_input_wav", [](Start& s) { s.dictation_config->audio_input_wav = "a.wav"; }},
      {"without dictation_config", [](Start& s) { s.dictation_config.reset(); }},
  };
  // Each case takes a new request and breaks one thing in it, so a refusal can be traced to that
  // change. The expected message is shared, so SCOPED_TRACE names the failing case.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    Start s = dictation_start("p");
    s.plugin_audio_input = valid_plugin();
    c.change(s);
    auto r = start(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(code_of(r), SessionErrorCode::UnsupportedStreamConfiguration);
    EXPECT_FALSE(r.error().retryable());
    EXPECT_EQ(r.error().message(), "Plugin audio requires a valid exclusive dictation input");
    // A refusal leaves no entry, so the next case and the accepted start at the end can use the id
    // "p" again.
    EXPECT_FALSE(has_entry("p"));
  }
  Start ok = dictation_start("p");
  ok.plugin_audio_input = valid_plugin();
  // Sixteen hex digits repeated four times give 64 characters. Its acceptance shows that the
  // refusals above do not come from the base request.
  ok.plugin_audio_input->token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(start(ok));
}

TEST_F(StartSession, ABlankUserIdIsInvalidState) {
  Start s = dictation_start("u");
  // U+00A0 is a no-break space, which a whitespace check limited to ASCII would take for a real
  // id.
  s.auth_context.app_user_id = " \t\u00a0";
  auto r = start(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(code_of(r), SessionErrorCode::InvalidState);
  EXPECT_FALSE(r.error().retryable());  // retrying does not fill in the id
  EXPECT_EQ(r.error().message(), "Recorder auth_context.app_user_id is required");
  EXPECT_FALSE(has_entry("u"));
}

TEST_F(StartSession, GenerationsCountPerIdAndFollowCheckpointMetadata) {
  kavlo::testing::TempDir dir;
  ASSERT_TRUE(create_checkpoint_folder(dir / "seven"));
  ASSERT_TRUE(write_checkpoint_metadata(checkpoint_file_paths(dir / "seven"),
                                        CheckpointMetadata{"c", 7, 10, 32, CheckpointKind::Meeting}));
  std::filesystem::create_directories(dir / "broken");
  // Without the required start_timestamp and num_bands: not a usable checkpoint.
  std::ofstream(dir / "broken" / "metadata.json") << R"({"session_id":"c","generation":7,"kind":"meeting"})";

  auto first = start(dictation_start("g"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->generation, 1u);
  // The refused duplicate does not use up a number: the next accepted start gets 2, not 3.
  EXPECT_EQ(code_of(start(dictation_start("g"))), SessionErrorCode::AlreadyExists);
  ASSERT_TRUE(stop("g"));
  // The id is free again only when the thread's end has been handled. A start made before both
  // waits could still meet the old entry and get AlreadyExists.
  ASSERT_TRUE(bodies->wait_ended(1));
  ASSERT_TRUE(wait_completed("g"));
  auto second = start(dictation_start("g"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->generation, 2u);

  Start seven = recording_start("c7");
  seven.checkpoint = (dir / "seven").string();
  // The folder stores generation 7, so the session that continues from it gets 7 + 1 = 8, although
  // "c7" was not started before.
  EXPECT_EQ(start(seven)->generation, 8u);
  Start broken = recording_start("cb");
  broken.checkpoint = (dir / "broken").string();
  // Unusable metadata does not fail the start. It gives no hint, and the id's own counter begins
  // at 1, just as for the missing folder below.
  EXPECT_EQ(start(broken)->generation, 1u);
  Start missing = recording_start("cm");
  missing.checkpoint = (dir / "missing").string();
  EXPECT_EQ(start(missing)->generation, 1u);
}

// The result is the larger of the hint and the stored next value, with 1 standing for an empty
// table. With 3 stored, hint 2 gives 3 and hint 9 gives 9; hint 0 on an empty table gives 1.
TEST(AllocateSessionGeneration, ARequestedGenerationNeverLowersTheStoredValue) {
  struct Case {
    std::optional<uint64_t> stored;  // next value in the table before the call
    std::optional<uint64_t> hint;
    uint64_t result;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 1}, {std::nullopt, 0, 1},  {std::nullopt, 5, 5}, {3, std::nullopt, 3},
      {3, 2, 3},                       {3, 3, 3},            {3, 9, 9},
      {std::nullopt, UINT64_MAX, UINT64_MAX},
  };
  for (const auto& c : cases) {
    GenerationTable table;
    if (c.stored) table.with([&](auto& m) { m["s"] = *c.stored; });
    EXPECT_EQ(allocate_session_generation(table, "s", c.hint), c.result);
    // The table must now hold the number after the one handed out, such as 10 after 9. UINT64_MAX
    // stays as it is, because adding 1 would wrap to 0.
    EXPECT_EQ(table.with([](auto& m) { return m["s"]; }), c.result == UINT64_MAX ? UINT64_MAX : c.result + 1);
  }
}

TEST(NextGenerationFromCheckpoint, FollowsTheMetadataAndLiftsTheCounter) {
  kavlo::testing::TempDir dir;
  auto write = [&](const char* name, uint64_t generation) {
    ASSERT_TRUE(create_checkpoint_folder(dir / name));
    ASSERT_TRUE(write_checkpoint_metadata(checkpoint_file_paths(dir / name),
                                          CheckpointMetadata{"s", generation, 1, 2, CheckpointKind::Meeting}));
  };
  write("seven", 7);
  write("three", 3);
  write("top", UINT64_MAX);
  EXPECT_EQ(next_generation_from_checkpoint(dir / "seven"), 8u);
  EXPECT_EQ(next_generation_from_checkpoint(dir / "top"), UINT64_MAX);
  EXPECT_FALSE(next_generation_from_checkpoint(dir / "missing"));

  GenerationTable table;
  EXPECT_EQ(allocate_session_generation(table, "a", next_generation_from_checkpoint(dir / "seven")), 8u);
  EXPECT_EQ(allocate_session_generation(table, "a", std::nullopt), 9u);
  EXPECT_EQ(allocate_session_generation(table, "b", std::nullopt), 1u);
  EXPECT_EQ(allocate_session_generation(table, "b", std::nullopt), 2u);
  for (int i = 0; i < 3; ++i) (void)allocate_session_generation(table, "c", std::nullopt);  // next is 4
  (void)allocate_session_generation(table, "c", std::nullopt);                                 // next is 5
  // Generation 3 suggests 4, but four earlier calls have moved the counter of "c" to 5. Following
  // the hint would hand out 4 a second time.
  EXPECT_EQ(allocate_session_generation(table, "c", next_generation_from_checkpoint(dir / "three")), 5u);
}

struct RecordingTelemetry : SessionTelemetry {
  std::mutex mu;
  std::vector<std::pair<std::string, std::vector<SpanAttribute>>> spans;
  std::shared_ptr<SessionSpan> start_span(std::string_view, std::string_view name, const TextMap&,
                                          std::vector<SpanAttribute> attrs) override {
    std::lock_guard lk(mu);
    spans.emplace_back(std::string(name), std::move(attrs));
    return std::make_shared<SessionSpan>();
  }
  std::shared_ptr<void> attach(const std::shared_ptr<SessionSpan>&) override { return nullptr; }
};

TEST_F(StartSession, TheSpanNamesTheSessionKind) {
  auto telemetry = std::make_shared<RecordingTelemetry>();
  set_session_telemetry(telemetry);
  ASSERT_TRUE(start(recording_start("rec")));
  ASSERT_TRUE(start(dictation_start("dic")));
  // Uninstalled before the size check, because a failing ASSERT_EQ returns at once and would leave
  // this recorder in place.
  set_session_telemetry(nullptr);
  ASSERT_EQ(telemetry->spans.size(), 2u);
  EXPECT_EQ(telemetry->spans[0].first, "recording_session");
  EXPECT_EQ(telemetry->spans[1].first, "dictation_session");
  auto attr = [](const std::vector<SpanAttribute>& attrs, const std::string& key) {
    for (const auto& a : attrs)
      if (a.key == key) return a.value;
    return std::variant<std::string, bool, int64_t>{};
  };
  EXPECT_EQ(std::get<bool>(attr(telemetry->spans[0].second, "dictation")), false);
  EXPECT_EQ(std::get<std::string>(attr(telemetry->spans[0].second, "checkpoint")), "");
  EXPECT_EQ(std::get<int64_t>(attr(telemetry->spans[1].second, "generation")), 1);
  EXPECT_EQ(std::get<std::string>(attr(telemetry->spans[1].second, "user_id")), "user-1");
}

TEST_F(StartSession, TheSessionSpanContinuesTheCallersTraceAndEndsWithTheThread) {
  test_support::LogCapture logs;
  Start s = dictation_start("traced");
  // In a W3C traceparent the second dash-separated field is the trace id. The session span must
  // carry that id to join the caller's trace.
  s.otel_carrier["traceparent"] = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
  ASSERT_TRUE(start(s));
  auto spans = logs.spans();
  auto it = std::find_if(spans.begin(), spans.end(), [](auto& sp) { return sp.name == "dictation_session"; });
  ASSERT_NE(it, spans.end());
  EXPECT_EQ(it->trace_id, "0af7651916cd43dd8448eb211c80319c");
  EXPECT_FALSE(it->ended);
  ASSERT_TRUE(stop("traced"));
  ASSERT_TRUE(bodies->wait_ended(1));
  // The span may close a little after the body has ended, so the test polls up to 2000 times with
  // 1 ms pauses. Assigning spans invalidates the iterator, which is why the search is repeated in
  // each round.
  for (int i = 0; i < 2000; ++i) {
    spans = logs.spans();
    it = std::find_if(spans.begin(), spans.end(), [](auto& sp) { return sp.name == "dictation_session"; });
    if (it->ended) break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(it->ended);
}

TEST_F(StartSession, TheBodysAnswerIsTheCallsResult) {
  bodies->script("refused").refuse_start =
      session_error_new("refused", SessionErrorCode::PermissionDenied, "Microphone permission is required");
  bodies->script("silent").skip_start_reply = true;
  auto held = std::make_shared<Gate>();
  bodies->script("slow").before_start_reply = held;

  auto refused = start(dictation_start("refused"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            session_error_new("refused", SessionErrorCode::PermissionDenied, "Microphone permission is required"));
  ASSERT_TRUE(wait_completed("refused"));
  EXPECT_TRUE(has_entry("refused"));  // stays until stopped or evicted
  // The worker has ended, yet its entry still blocks the id. The stop below answers NotFound and
  // clears the entry in the same call.
  EXPECT_EQ(code_of(start(dictation_start("refused"))), SessionErrorCode::AlreadyExists);
  EXPECT_EQ(code_of(stop("refused")), SessionErrorCode::NotFound);
  EXPECT_FALSE(has_entry("refused"));

  auto silent = start(recording_start("silent"));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(), "start_session session worker exited before replying");
  EXPECT_TRUE(silent.error().retryable());

  handle.ack_timeout = 100ms;
  auto slow = start(recording_start("slow"));
  // Opened before the assertions, because a failing ASSERT_FALSE would return with the body still
  // blocked on the gate.
  held->open();
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().code(), SessionErrorCode::Internal);
  EXPECT_EQ(slow.error().message(), "start_session timed out after 100ms");
  // The timeout ends the caller's wait, not the session, so the entry stays in the table.
  EXPECT_TRUE(has_entry("slow"));
}

TEST_F(StartSession, WithoutInstalledBodiesAStartFailsClearly) {
  set_session_bodies(nullptr);
  for (auto s : {dictation_start("d"), recording_start("r")}) {
    auto r = start(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), SessionErrorCode::Internal);
    EXPECT_NE(r.error().message().find("not available in this build"), std::string::npos);
  }
}

// Two starts of one id that overlap: both pass the early duplicate check
// (each waits on a FIFO standing in for the checkpoint metadata), yet only
// one session thread may ever start.
TEST_F(StartSession, OverlappingStartsOfOneIdStartExactlyOneSession) {
  kavlo::testing::TempDir dir;
  std::filesystem::create_directories(dir / "cp");
  // Opening a FIFO for reading blocks until a writer opens it, which holds each start inside its
  // metadata read until the test feeds it.
  auto fifo = dir / "cp" / "metadata.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Start s = recording_start("dup");
  s.checkpoint = (dir / "cp").string();

  std::latch go(2);
  std::atomic<int> finished{0};
  SessionReply results[2] = {std::unexpected(session_error_not_found("")),
                             std::unexpected(session_error_not_found(""))};
  std::thread callers[2];
  for (int i = 0; i < 2; ++i)
    callers[i] = std::thread([&, i] {
      go.arrive_and_wait();
      results[i] = start(s);
      ++finished;
    });
  std::this_thread::sleep_for(200ms);  // both are now past the early check, blocked on the FIFO
  // Feed every reader that waits on the FIFO until both calls have returned.
  while (finished.load() < 2) {
    // With O_NONBLOCK this open fails at once when no reader is waiting. A blocking open could
    // hang here after both starts have returned, and finished would not be checked again.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
      // The text lacks required metadata fields, so it unblocks a reader without supplying a
      // usable checkpoint. The size leaves out the closing NUL.
      const char text[] = R"({"generation":1})";
      (void)!::write(fd, text, sizeof text - 1);
      ::close(fd);
    }
    std::this_thread::sleep_for(5ms);
  }
  for (auto& t : callers) t.join();

  // Counting both outcomes exposes a third: with any other error, ok and dup add up to less than
  // 2.
  int ok = 0, dup = 0;
  for (auto& r : results) {
    if (r) ++ok;
    else if (r.error().code() == SessionErrorCode::AlreadyExists) ++dup;
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(dup, 1);
  EXPECT_EQ(bodies->run_count(), 1u);
  ASSERT_TRUE(stop("dup"));
  EXPECT_TRUE(bodies->wait_ended(1));
}

}  // namespace
}  // namespace vantro::session_runtime
