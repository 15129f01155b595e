/*
 * Drives run_meeting_analysis on the test's own thread with scripted answers and checks what
 * arrives in the checkpoint files, the channels, the sink and the log. The fixture holds the state
 * a session keeps between runs, and run_once moves the fake clock and both time counters on by one
 * second after each run, so settling can be followed run by run. Answers are queued first and
 * taken one per run. drain has to be called before people_msgs or speaking_msgs are read. Tests
 * that reset the resolver rely on the uuids written in their attendees.
 */
#include "vantro/session_runtime/record_session/meeting_analysis.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <sstream>

#include "kavlo/testing/gguf_writer.hpp"
#include "kavlo/testing/log_capture.hpp"
#include "vantro/session_runtime/test_support/fake_platform.hpp"

namespace vantro::session_runtime {
namespace {

using kavlo::testing::LogCapture;
namespace fs = std::filesystem;

// Hands out the queued answers in order and ignores the mode. An empty queue gives a failed
// result, so one run too many shows up as a failed analysis.
struct ScriptedAnalyzer : test_support::FakeMeetingAnalysis {
  std::mutex mu2;
  std::deque<kavlo::Result<MeetingAnalysis>> answers;
  kavlo::Result<MeetingAnalysis> analyze_meeting(std::optional<MeetingAnalysisMode>) override {
    std::lock_guard lk(mu2);
    if (answers.empty()) return kavlo::fail("no answer scripted");
    auto a = std::move(answers.front());
    answers.pop_front();
    return a;
  }
};

// Keeps only the meeting analysis events; the other kinds are discarded.
struct CapturingSink : SessionEventSink {
  std::mutex mu;
  std::vector<RuntimeInfo> infos;
  void emit_workflow_snapshot(SessionWorkflowSnapshot) override {}
  void emit_sync_chunk(SyncChunk) override {}
  void emit_mic_chunk(MicChunk) override {}
  void emit_meeting_analysis(RuntimeInfo info) override {
    std::lock_guard lk(mu);
    infos.push_back(std::move(info));
  }
  void emit_text_pair(std::string, std::string) override {}
};

MeetingAttendee attendee(std::string name, bool speaking, std::optional<std::string> uuid = std::nullopt,
                         std::optional<std::string> image = std::nullopt) {
  return MeetingAttendee{std::move(name), speaking, std::move(image), std::move(uuid), std::nullopt};
}

// A file that can't be opened reads as an empty string, so tests that care about its existence
// check that separately.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A newline at the end of the file adds no empty entry, so the size equals the number of lines
// written.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(slurp(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class MeetingAnalysisRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    platform.meeting = analyzer;
    MeetingConfig config;
    // Ann is listed from the start, so seeing her under this name never makes a pending change;
    // other people have to settle first.
    config.people = std::vector<PeopleCandidate>{{"Ann Lee", "u-ann"}};
    shared = MeetingAnalysisShared::create(config);
    // The runs and the reads share one thread, so the 16 places must hold all that the runs send
    // before the test reads.
    auto [tx, rx] = kavlo::make_channel<MeetingDownstreamMessage>(16);
    downstream_tx = std::move(tx), downstream_rx = std::move(rx);
    auto [ctx, crx] = kavlo::make_channel<SpeakerCues>(16);
    cues_tx = std::move(ctx), cues_rx = std::move(crx);
  }

  // One run triggered by a chunk captured `lag_ns` before the analysis ends.
  void run_once(uint64_t lag_ns = 200'000'000) {
    // With the clock at 1 s and the default lag the chunk dates from 0.8 s, so the first run
    // reports an elapsed time of 5.2 s and a duration of 4.2 s.
    const uint64_t now = platform.clock_ns->load();
    // The shared pointers are copied into each run, which is how attendees and pending names carry
    // over to the next one.
    MeetingAnalysisRun run{"s1", 3, MeetingAnalysisMode::Accessibility, services, now - lag_ns, elapsed_ns,
                           duration_ns, shared.running, shared.accumulated, shared.resolver, shared.people,
                           downstream_tx, cues_tx, sink, paths, {}};
    // Set here as a caller would, so that the check after the run proves the run itself cleared
    // it.
    shared.running->store(true);
    run_meeting_analysis(std::move(run));
    EXPECT_FALSE(shared.running->load());
    platform.clock_ns->fetch_add(1'000'000'000);
    elapsed_ns += 1'000'000'000, duration_ns += 1'000'000'000;
  }

  // Every message the runs sent downstream so far, by kind.
  void drain() {
    // Appends to the two lists, so a second call keeps what the first one found.
    while (auto m = downstream_rx.try_recv()) {
      if (auto* p = std::get_if<PeopleCandidates>(&*m)) people_msgs.push_back(*p);
      if (auto* n = std::get_if<SpeakingNames>(&*m)) speaking_msgs.push_back(*n);
    }
  }
  std::vector<PeopleCandidates> people_msgs;
  std::vector<SpeakingNames> speaking_msgs;

  test_support::FakePlatform platform;
  std::shared_ptr<ScriptedAnalyzer> analyzer = std::make_shared<ScriptedAnalyzer>();
  // Members are initialized before SetUp runs, so the comma expression hooks the analyzer in
  // before services() is called. platform and analyzer must stay declared above this line.
  SharedPlatformServices services = (platform.meeting = analyzer, platform.services());
  MeetingAnalysisShared shared;
  kavlo::Sender<MeetingDownstreamMessage> downstream_tx;
  kavlo::Receiver<MeetingDownstreamMessage> downstream_rx;
  kavlo::Sender<SpeakerCues> cues_tx;
  kavlo::Receiver<SpeakerCues> cues_rx;
  std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();
  kavlo::testing::TempDir dir;
  std::optional<CheckpointPaths> paths = checkpoint_file_paths(dir.path());
  // The two start values differ so that mixing up elapsed and duration would show.
  uint64_t elapsed_ns = 5'000'000'000, duration_ns = 4'000'000'000;
};

// Five runs at 1, 2, 3, 4 and 5 s on the fake clock: four alike, then one with only Ann, silent.
TEST_F(MeetingAnalysisRuns, ScriptedRunsSettlePeopleAppendLinesAndReport) {
  for (int i = 0; i < 4; ++i) {
    MeetingAnalysis a;
    a.title = "Standup";
    a.image = "data:image/jpeg;base64,SCREEN";
    // None of the three has a uuid. The resolver gives one to Ann and to Bob, while the blank name
    // gets none and so drops out of all that keys on uuids.
    a.attendees = {attendee("Ann Lee", true, std::nullopt, "data:image/jpeg;base64,ANN"), attendee("Bob Stone", false),
                   attendee(" ", true)};
    analyzer->answers.push_back(a);
  }
  MeetingAnalysis last;
  last.attendees = {attendee("Ann Lee", false)};
  analyzer->answers.push_back(last);

  LogCapture logs;
  for (int i = 0; i < 3; ++i) run_once();
  EXPECT_FALSE(fs::exists(paths->grpc_people));  // Bob Stone seen three times in 2 s: not yet
  run_once();
  // The fourth run comes 3 s after Bob's first sighting, which meets the time condition as well as
  // the count.
  ASSERT_TRUE(fs::exists(paths->grpc_people));
  const std::string people = slurp(paths->grpc_people);
  run_once();
  EXPECT_EQ(slurp(paths->grpc_people), people);  // rewritten only on a change

  // The people list: Ann from the configuration, Bob once settled, by uuid.
  drain();
  const auto& candidates = people_msgs;
  ASSERT_EQ(candidates.size(), 1u);
  ASSERT_EQ(candidates[0].people.size(), 2u);
  // Bob's uuid comes from the resolver, so it is read from the message, whichever of the two
  // places he sorts into.
  const std::string bob_uuid = candidates[0].people[0].uuid == "u-ann" ? candidates[0].people[1].uuid
                                                                       : candidates[0].people[0].uuid;
  EXPECT_NE(people.find("{\"name\":\"Bob Stone\",\"uuid\":\"" + bob_uuid + "\"}"), std::string::npos) << people;
  EXPECT_TRUE(std::is_sorted(candidates[0].people.begin(), candidates[0].people.end(),
                             [](const auto& a, const auto& b) { return a.uuid < b.uuid; }));

  // One line per run, images never stored, this run's resolved attendees.
  auto lines = lines_of(paths->meeting_analysis);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0],
            "{\"title\":\"Standup\",\"id\":null,\"attendees\":[{\"name\":\"Ann Lee\",\"is_speaking\":true,\"image\":"
            "null,\"uuid\":\"u-ann\",\"match_source\":\"meeting\"},{\"name\":\"Bob Stone\",\"is_speaking\":false,"
            "\"image\":null,\"uuid\":\"" + bob_uuid + "\",\"match_source\":\"virtual\"},{\"name\":\" \",\"is_speaking\""
            ":true,\"image\":null,\"uuid\":null,\"match_source\":null}],\"image\":null,\"elapsed_nanos\":5200000000}");
  auto back = parse_checkpoint_meeting_analysis(lines[4]);
  ASSERT_TRUE(back);
  // The fifth run starts from an elapsed time of 5 + 4 = 9 s, and the lag of 0.2 s makes it 9.2 s.
  EXPECT_EQ(back->elapsed_nanos, 9'200'000'000u);

  // Events carry every attendee seen so far, without images, and the screenshot.
  ASSERT_EQ(sink->infos.size(), 5u);
  const RuntimeInfo& first = sink->infos[0];
  EXPECT_EQ(first.session_id, "s1");
  EXPECT_EQ(first.generation, 3u);
  EXPECT_EQ(first.elapsed, 5'200'000'000u);
  EXPECT_EQ(first.duration, 4'200'000'000u);
  EXPECT_EQ(first.timestamp, 1'000'000'000u);
  EXPECT_EQ(first.meeting_analysis->image, "data:image/jpeg;base64,SCREEN");
  ASSERT_EQ(first.meeting_analysis->attendees.size(), 2u);  // the nameless one has no uuid
  for (const auto& a : first.meeting_analysis->attendees) EXPECT_FALSE(a.image);
  const auto& final_attendees = sink->infos[4].meeting_analysis->attendees;
  // Bob is missing from the last answer but stays in the accumulated list.
  ASSERT_EQ(final_attendees.size(), 2u);
  for (const auto& a : final_attendees) EXPECT_FALSE(a.is_speaking) << a.name;  // Bob absent, Ann silent

  // Cues and speaking names from this run's attendees.
  auto cues = cues_rx.try_recv();
  ASSERT_TRUE(cues);
  // The blank attendee speaks too, but without a uuid there is no cue for it.
  EXPECT_EQ(cues->cues, (std::vector<SpeakerCue>{{"u-ann", 4.2}}));
  ASSERT_EQ(speaking_msgs.size(), 4u);  // the last run has nobody speaking
  EXPECT_EQ(speaking_msgs[0].names, (std::vector<std::string>{"Ann Lee", " "}));
  EXPECT_EQ(logs.count("Meeting analysis thread started for session: s1"), 5u);
  // The result is logged before resolving, so even Ann shows no uuid here. The image sizes are
  // string lengths: the 23 characters of the data prefix plus 3 for ANN, or plus 6 for SCREEN.
  auto done = logs.find("Meeting analysis completed for session: s1, result: MeetingAnalysis { title: Some(\"Standup\"), "
                        "id: None, attendees: [MeetingAttendee { name: \"Ann Lee\", uuid: None, match_source: None, "
                        "is_speaking: true, image_size: Some(26) }, MeetingAttendee { name: \"Bob Stone\", uuid: None, "
                        "match_source: None, is_speaking: false, image_size: None }, MeetingAttendee { name: \" \", "
                        "uuid: None, match_source: None, is_speaking: true, image_size: None }], image_size: Some(29) }");
  EXPECT_TRUE(done);
}

// One speaker listed twice plus a blank one: the names keep all three entries, while the cues
// shrink to one.
TEST_F(MeetingAnalysisRuns, SpeakingNamesKeepNamesAsSeen) {
  MeetingAnalysis a;
  a.attendees = {attendee("Ann Lee", true), attendee(" ", true), attendee("Ann Lee", true)};
  analyzer->answers.push_back(a);
  run_once();
  drain();
  const auto& names = speaking_msgs;
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].names, (std::vector<std::string>{"Ann Lee", " ", "Ann Lee"}));
  EXPECT_DOUBLE_EQ(names[0].at_seconds, 4.2);
  auto cues = cues_rx.try_recv();
  ASSERT_TRUE(cues);
  EXPECT_EQ(cues->cues.size(), 1u);  // the same uuid once
}

TEST_F(MeetingAnalysisRuns, ReturningToTheListedNameDropsThePendingRename) {
  // Without a resolver the uuid is used as given, and the blanks around it check that it gets
  // trimmed before it is compared with the listed one.
  shared.resolver.reset();
  const char* spellings[] = {"Ann Lee", "Anne Lee", "Anne Lee", "Anne Lee", "Ann Lee", "Anne Lee"};
  for (const char* n : spellings) {
    MeetingAnalysis a;
    a.attendees = {attendee(n, false, " u-ann ")};
    analyzer->answers.push_back(a);
  }
  // Back to the listed name before the rename settles: the rename is dropped.
  run_once();  // listed name
  run_once();  // Anne 1
  run_once();  // Anne 2
  run_once();  // Anne 3, but only 2 s after the first sighting
  run_once();  // Ann again: pending dropped
  run_once();  // Anne starts over
  drain();
  EXPECT_TRUE(people_msgs.empty());
  // Held until the test ends, which works because no further run needs the store.
  std::lock_guard lk(shared.people->mu);
  EXPECT_EQ(shared.people->people, (std::vector<PeopleCandidate>{{"Ann Lee", "u-ann"}}));
  ASSERT_EQ(shared.people->pending.count("u-ann"), 1u);
  // Indexing would create a missing entry, so the count is asserted first. The value 1 shows that
  // the earlier three sightings were forgotten.
  EXPECT_EQ(shared.people->pending["u-ann"].sightings, 1u);
}

// Each change of spelling restarts the entry with one sighting, so eight runs over seven seconds
// never get past one.
TEST_F(MeetingAnalysisRuns, AlternatingSpellingsNeverSettle) {
  shared.resolver.reset();
  for (int i = 0; i < 8; ++i) {
    MeetingAnalysis a;
    a.attendees = {attendee(i % 2 ? "Jo Park" : "Joe Park", false, "u-jo")};
    analyzer->answers.push_back(a);
  }
  for (int i = 0; i < 8; ++i) run_once();
  drain();
  EXPECT_TRUE(people_msgs.empty());
  EXPECT_FALSE(fs::exists(paths->grpc_people));
}

// Separates the two conditions: the count is met by the second run, so only the time holds the
// rename back, until the fourth run comes 3 s after the first.
TEST_F(MeetingAnalysisRuns, RenameSettlesAtTheFourthRun) {
  shared.resolver.reset();
  for (int i = 0; i < 4; ++i) {
    MeetingAnalysis a;
    a.attendees = {attendee("Ann L.", false, "u-ann"), attendee("Ann L.", false, "u-ann")};  // twice: two sightings
    analyzer->answers.push_back(a);
  }
  run_once();
  run_once();  // four sightings, one second
  run_once();  // six sightings, two seconds
  drain();
  EXPECT_TRUE(people_msgs.empty());
  run_once();
  drain();
  const auto& c = people_msgs;
  ASSERT_EQ(c.size(), 1u);
  // The rename changes Ann's entry in place, so there is still one person for the uuid.
  EXPECT_EQ(c[0].people, (std::vector<PeopleCandidate>{{"Ann L.", "u-ann"}}));
  EXPECT_EQ(slurp(paths->grpc_people), R"([{"name":"Ann L.","uuid":"u-ann"}])");
}

TEST_F(MeetingAnalysisRuns, FailuresReportNothingAndClearTheFlag) {
  LogCapture logs;
  analyzer->answers.push_back(kavlo::fail("Not implemented"));
  run_once();
  auto e = logs.find("Failed to analyze meeting");
  ASSERT_TRUE(e);
  EXPECT_EQ(LogCapture::field(*e, "error"), "Not implemented");
  EXPECT_EQ(LogCapture::field(*e, "session_id"), "s1");

  // No analyzer hook at all.
  services = platform.services(false);
  run_once();
  EXPECT_EQ(logs.count("Failed to analyze meeting"), 2u);
  EXPECT_TRUE(sink->infos.empty());
  EXPECT_FALSE(fs::exists(paths->meeting_analysis));
  // The end line is logged on the failure path as well.
  EXPECT_EQ(logs.count("Meeting analysis thread ended for session: s1"), 2u);
}

TEST_F(MeetingAnalysisRuns, LateChunksAndUnwritableCheckpoints) {
  // The directory is never created, so opening the checkpoint file fails.
  paths = checkpoint_file_paths(dir.path() / "missing");
  analyzer->answers.push_back(MeetingAnalysis{});
  LogCapture logs;
  const uint64_t now = platform.clock_ns->load();
  // The capture time lies 5 s ahead of the clock. The resolver, the people store and both senders
  // are left empty, so those steps are skipped while the event must still go out.
  MeetingAnalysisRun run{"s1", 1, MeetingAnalysisMode::Accessibility, services, now + 5'000'000'000, 7, 9,
                         shared.running, shared.accumulated, nullptr, nullptr, {}, {}, sink, paths, {}};
  run_meeting_analysis(std::move(run));
  // The failed checkpoint write doesn't keep the event back.
  ASSERT_EQ(sink->infos.size(), 1u);
  EXPECT_EQ(sink->infos[0].elapsed, 7u);  // a chunk from the future adds nothing
  EXPECT_EQ(sink->infos[0].duration, 9u);
  auto e = logs.find("Failed to save meeting analysis to checkpoint");
  ASSERT_TRUE(e);
  EXPECT_NE(LogCapture::field(*e, "error").find("Failed to open meeting_analysis file"), std::string::npos);
}

}  // namespace
}  // namespace vantro::session_runtime
