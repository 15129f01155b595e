#include "kavlo/desktop/meeting_analyzer/meeting_analyzer.hpp"

#include <re2/re2.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <stb/stb_image.h>

#include <cerrno>

#include "fixture.hpp"
#include "kavlo/desktop/meeting_analyzer/patterns.hpp"
#include "kavlo/desktop/meeting_analyzer/process_tree.hpp"
#include "kavlo/testing/log_capture.hpp"

namespace kavlo::desktop::meeting_analyzer::testing {
namespace {

using kavlo::testing::LogCapture;

using AudioClients = MeetingPlatform;

TEST_F(AudioClients, OnlyProcessesThatRecordAndPlaySortedByPid) {
  set_clients({{900}, {300, true, false}, {400, false, true}, {200}, {int32_t(::getpid())}, {4242}, {77}});
  set_apps({{900, "zoom.us", "us.zoom.xos"}, {200, std::nullopt, "x"}, {77, "corespeechd", std::nullopt}});
  procs->add_process(200, 1, "facetime", "FaceTime");
  LogCapture logs;
  auto clients = list_active_audio_clients();
  // 300 only records, 400 only plays, this process and corespeechd are left
  // out; 4242 has no application and no process name.
  ASSERT_EQ(clients.size(), 3u);
  EXPECT_EQ(clients[0], (ActiveAudioClient{"FaceTime", 200}));
  EXPECT_EQ(clients[1], (ActiveAudioClient{"zoom.us", 900}));
  EXPECT_EQ(clients[2], (ActiveAudioClient{"PID 4242", 4242}));
  EXPECT_EQ(logs.count("Skipping blacklisted process: name=corespeechd, pid=77"), 1u);
  EXPECT_EQ(logs.count("Found active mic+speaker client: name=zoom.us, pid=900"), 1u);
}

TEST_F(AudioClients, BlacklistIsExactAndUnreadableListsAreEmpty) {
  set_clients({{10}, {11}});
  set_apps({{10, "corespeechd", std::nullopt}, {11, "CoreSpeechd", std::nullopt}});
  auto clients = list_active_audio_clients();
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].name, "CoreSpeechd");

  hal->fail_property(ca::kAudioObjectSystemObject, ca::kAudioHardwarePropertyProcessObjectList,
                     ca::kAudioHardwareUnspecifiedError);
  EXPECT_TRUE(list_active_audio_clients().empty());
}

TEST_F(AudioClients, ClassificationTable) {
  const int32_t chrome = 50, parent = 40;
  procs->add_process(chrome, parent, "Google Chrome H");
  struct Case {
    const char* name;
    std::vector<wl::WindowDictionary> windows;
    bool window_list_fails;
    MeetingAppType want;
  } cases[] = {
      {"Google Chrome Helper (Renderer)", {window(parent, "Meet - abc-defg-hij")}, false, MeetingAppType::GoogleMeet},
      {"Google Chrome Helper (Renderer)", {window(parent, "Inbox")}, false, MeetingAppType::Other},
      {"Google Chrome Helper (Renderer)", {window(parent, "Meet - abc-defg-hij")}, true, MeetingAppType::Other},
      {"Google Chrome", {window(chrome, "Standup xyz-abcd-efg - Chrome")}, false, MeetingAppType::GoogleMeet},
      {"Google Chrome", {window(chrome, "meet - weekly")}, false, MeetingAppType::GoogleMeet},
      // Own windows exist, so the parent's are not looked at.
      {"Google Chrome", {window(chrome, "Docs"), window(parent, "Meet - abc-defg-hij")}, false, MeetingAppType::Other},
      // A hidden backdrop does not count as an own window.
      {"Google Chrome", {window(chrome, "Meet - abc-defg-hij", -1, false)}, false, MeetingAppType::Other},
      {"zoom.us", {}, false, MeetingAppType::Zoom},
      {"Microsoft Teams", {}, false, MeetingAppType::Teams},
      {"Slack Helper", {}, false, MeetingAppType::Slack},
      {"FaceTime", {}, false, MeetingAppType::Other},
  };
  for (const auto& c : cases) {
    windows->set_windows(c.windows);
    windows->set_fail(c.window_list_fails);
    EXPECT_EQ(classify_meeting_app(chrome, c.name), c.want) << c.name << " / " << c.windows.size();
  }
}

TEST_F(AudioClients, WindowListEntries) {
  auto hidden = window(5, "bg", -1, false);
  auto missing_number = window(5, "x");
  missing_number.number.reset();
  wl::WindowDictionary bare;
  bare.number = 9;
  bare.owner_pid = 6;
  windows->set_windows({hidden, window(5, "on", -1, true), window(5, "zero", 0, false), missing_number, bare});
  auto list = get_all_windows_info();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 4u);
  EXPECT_TRUE((*list)[0].is_hidden_backdrop);
  EXPECT_FALSE((*list)[1].is_hidden_backdrop);
  EXPECT_FALSE((*list)[2].is_hidden_backdrop);
  EXPECT_EQ((*list)[3], (WindowInfo{"", 0, 0, 0, 0, 9, 6, 0, false}));

  LogCapture logs;
  windows->set_fail(true);
  auto failed = get_all_windows_info();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Failed to get window list");
  auto e = logs.find("Failed to get window list");
  ASSERT_TRUE(e);
  EXPECT_EQ(LogCapture::field(*e, "error_type"), "window_list_failed");
}

TEST_F(AudioClients, ScreenScaleFallsBackToTwo) {
  workspace->set_main_screen({true, 1.0});
  EXPECT_EQ(get_screen_scale_factor(), 1.0);
  LogCapture logs;
  workspace->set_main_screen({true, std::nullopt});
  EXPECT_EQ(get_screen_scale_factor(), 2.0);
  workspace->set_main_screen({false, 1.0});
  EXPECT_EQ(get_screen_scale_factor(), 2.0);
  EXPECT_EQ(logs.count("Failed to get main screen"), 1u);
  EXPECT_EQ(logs.count("Failed to get NSScreen class"), 1u);
}

// ---- analyze_meeting ---------------------------------------------------------

using AnalyzeMeeting = MeetingPlatform;

struct ScriptedAnalyzer : MeetingAnalyzer {
  kavlo::Result<MeetingAnalysis> analyze() const override {
    MeetingAnalysis a;
    a.title = "Standup";
    a.attendees = {{"Ann", true, std::nullopt, std::nullopt, std::nullopt},
                   {"Bo", false, std::nullopt, std::nullopt, std::nullopt},
                   {"Cy", false, std::nullopt, std::nullopt, std::nullopt}};
    return a;
  }
};

TEST_F(AnalyzeMeeting, NoClientIsAnEmptySuccessWithAStartTime) {
  LogCapture logs;
  auto r = analyze_meeting(MeetingAnalysisMode::Accessibility);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->analysis, MeetingAnalysis{});
  EXPECT_GT(r->started_at_ns, 0u);
  EXPECT_EQ(logs.count("No active microphone clients found"), 1u);
}

TEST_F(AnalyzeMeeting, OnlyTheLowestPidIsClassified) {
  set_clients({{900}, {100}});
  set_apps({{900, "zoom.us", std::nullopt}, {100, "FaceTime", std::nullopt}});
  set_analyzer_for_testing(MeetingAppType::Zoom, std::make_shared<ScriptedAnalyzer>());
  auto r = analyze_meeting(MeetingAnalysisMode::Accessibility);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Not implemented");

  // Zoom first: its analyzer answers, and the counts are logged.
  set_apps({{900, "FaceTime", std::nullopt}, {100, "zoom.us", std::nullopt}});
  LogCapture logs;
  r = analyze_meeting(MeetingAnalysisMode::Accessibility);
  set_analyzer_for_testing(MeetingAppType::Zoom, nullptr);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->analysis.title, "Standup");
  EXPECT_EQ(logs.count("Identified 3 attendees, 1 speaking"), 1u);

  // Zoom's own analyzer finds no meeting window here.
  EXPECT_FALSE(analyze_meeting(MeetingAnalysisMode::Accessibility));
}

TEST_F(AnalyzeMeeting, OcrModeWithoutWindowsIsEmpty) {
  // The OCR path finds its own window; a client without one is an empty
  // analysis, not an error.
  set_clients({{100}});
  set_apps({{100, "zoom.us", std::nullopt}});
  auto r = analyze_meeting(MeetingAnalysisMode::Ocr);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->analysis.attendees.empty());
  EXPECT_FALSE(r->analysis.image);
}

TEST(MeetingRecords, DebugFormsHideImages) {
  MeetingAnalysis a;
  a.title = "t";
  a.image = std::string(120000, 'x');
  a.attendees = {{"Ann", true, std::string(10, 'y'), std::string("u1"), vsr::AttendeeMatchSource::User}};
  const std::string text = vsr::debug_text(a);
  EXPECT_EQ(text,
            "MeetingAnalysis { title: Some(\"t\"), id: None, attendees: [MeetingAttendee { name: \"Ann\", uuid: "
            "Some(\"u1\"), match_source: Some(User), is_speaking: true, image_size: Some(10) }], image_size: "
            "Some(120000) }");
  EXPECT_EQ(identity_debug(MeetingAppIdentity{7, MeetingAppType::Zoom}),
            "Some(MeetingAppIdentity { pid: 7, app_type: Zoom })");
  EXPECT_EQ(identity_debug(std::nullopt), "None");
  for (auto t : {MeetingAppType::GoogleMeet, MeetingAppType::Zoom, MeetingAppType::Teams, MeetingAppType::Slack,
                 MeetingAppType::Other}) {
    const auto name = vsr::variant_name(t);
    EXPECT_EQ(vsr::wire_name(t), name);
  }
}

// ---- JPEG data URLs ------------------------------------------------------------

std::vector<uint8_t> decode_base64(const std::string& text) {
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
  out.resize(size_t(std::max(n, 0)));
  return out;
}

TEST(JpegDataUrl, HalvedBaselineJpeg) {
  RgbaImage img{2880, 1800, std::vector<uint8_t>(size_t(2880) * 1800 * 4)};
  for (size_t i = 0; i < img.pixels.size(); i += 4) img.pixels[i] = 200, img.pixels[i + 1] = 40, img.pixels[i + 2] = 90,
                                                    img.pixels[i + 3] = 7;  // alpha is dropped
  auto url = encode_jpeg_data_url(img);
  ASSERT_TRUE(url) << url.error().display();
  const std::string prefix = "data:image/jpeg;base64,";
  ASSERT_EQ(url->rfind(prefix, 0), 0u);
  auto jpeg = decode_base64(url->substr(prefix.size()));
  int w = 0, h = 0, comp = 0;
  unsigned char* px = stbi_load_from_memory(jpeg.data(), int(jpeg.size()), &w, &h, &comp, 3);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(w, 1440);
  EXPECT_EQ(h, 900);
  EXPECT_EQ(comp, 3);
  const size_t mid = (size_t(450) * 1440 + 720) * 3;
  EXPECT_NEAR(px[mid], 200, 3);
  EXPECT_NEAR(px[mid + 1], 40, 3);
  EXPECT_NEAR(px[mid + 2], 90, 3);
  stbi_image_free(px);

  EXPECT_FALSE(encode_jpeg_data_url(RgbaImage{1, 8, std::vector<uint8_t>(32)}));  // halves to zero width
  EXPECT_FALSE(encode_jpeg_data_url(RgbaImage{4, 4, std::vector<uint8_t>(10)}));  // short buffer
}

// ---- patterns -------------------------------------------------------------------

TEST(MeetingPatterns, MatchTable) {
  struct Case {
    const char* text;
    bool meeting_id, time, numeric, prompt;
  } cases[] = {
      {"Meet - abc-defg-hij", true, false, false, false},
      {"ABC-DEFG-HIJ", false, false, false, false},
      {"xabc-defg-hijx", true, false, false, false},
      {"10:45", false, true, false, false},
      {"9:05", false, true, false, false},
      {"PM", false, true, false, false},
      {"10:45 PM", false, false, false, false},
      {"1,234", false, false, true, false},
      {"12 . 5", false, false, true, false},
      {" ", false, false, true, false},
      {"\xD9\xA3", false, false, true, false},  // ARABIC-INDIC DIGIT THREE
      {"Turn On Camera", false, false, false, true},
      {"SOMETHING WENT WRONG", false, false, false, true},
      {"My presentation notes", false, false, false, true},
      {"3 others", false, false, false, true},
      {"Ana Lopez", false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contains_match(meeting_id_re(), c.text), c.meeting_id) << c.text;
    EXPECT_EQ(contains_match(time_or_numeric_junk_re(), c.text), c.time) << c.text;
    EXPECT_EQ(contains_match(numeric_junk_re(), c.text), c.numeric) << c.text;
    EXPECT_EQ(contains_match(text_prompt_re(), c.text), c.prompt) << c.text;
    EXPECT_EQ(is_meet_ui_noise(c.text), c.meeting_id || c.time || c.numeric || c.prompt) << c.text;
  }
  EXPECT_EQ(first_match(meeting_id_re(), "Meet - abc-defg-hij and klm-nopq-rst"), "abc-defg-hij");
  EXPECT_EQ(first_match(meeting_id_re(), "none"), "");
}

TEST(MeetingPatterns, CleaningElementText) {
  EXPECT_EQ(clean_element_text("\xE2\x80\x8E" "Ana\xE2\x80\x8F"), " Ana ");
  EXPECT_EQ(clean_element_text("Ana\tLopez"), "Ana Lopez");
  EXPECT_EQ(clean_element_text("An\x07" "a"), "Ana");
  EXPECT_EQ(clean_element_text("a\xC2\xA0\xE2\x81\xA6" "b  c\n"), "a  b  c ");  // NBSP, isolate mark
  EXPECT_EQ(clean_element_text("\xC2\x85x\xC2\x9F"), " x");  // NEL is white space, U+009F a control
}

// ---- process trees --------------------------------------------------------------

using ProcessTree = MeetingPlatform;

TEST_F(ProcessTree, TeamsMainProcessByNameAndRank) {
  procs->add_process(1, 0, "launchd");
  procs->add_process(100, 1, "MSTeams");
  procs->add_process(101, 100, "MSTeams Helper");  // short names keep 16 bytes
  procs->add_process(102, 100, "Teams ModuleHost");
  EXPECT_EQ(resolve_teams_main_pid(101), 100);
  EXPECT_TRUE(is_main_teams_process(100));
  EXPECT_FALSE(is_main_teams_process(101));
  EXPECT_FALSE(is_main_teams_process(999));  // unreadable

  procs->add_process(90, 1, "Microsoft Teams");
  EXPECT_EQ(resolve_teams_main_pid(101), 100);  // rank 2 beats rank 1
  procs->add_process(95, 1, "msteams2");
  EXPECT_EQ(resolve_teams_main_pid(101), 95);  // equal rank: the one listed later
}

TEST_F(ProcessTree, SlackFallsBackToTheAudioClientItself) {
  procs->add_process(1, 0, "launchd");
  procs->add_process(60, 1, "Slack Helper");
  procs->add_process(61, 60, "Slack Helper (Rend");
  EXPECT_EQ(resolve_slack_main_pid(61), 61);
  procs->add_process(70, 1, "Slack");
  procs->add_process(65, 1, "slack");
  EXPECT_EQ(resolve_slack_main_pid(61), 65);  // lowest pid
  EXPECT_EQ(resolve_slack_main_pid(70), 70);  // the client is a main process
}

TEST_F(ProcessTree, AncestorWalkStopsAtLoopsAndLaunchd) {
  // No family member is a main process by name; the walk goes up instead.
  procs->add_process(10, 11, "helper a");
  procs->add_process(11, 10, "helper b");  // a loop
  EXPECT_EQ(resolve_teams_main_pid(10), 10);
  procs->add_process(20, 1, "x");
  EXPECT_EQ(resolve_slack_main_pid(20), 20);
}

TEST_F(ProcessTree, TreesAreDepthFirstAndCutAt64Generations) {
  procs->add_process(1, 0, "launchd");
  procs->add_process(100, 1, "Slack");
  procs->add_process(103, 101, "c");
  procs->add_process(101, 100, "a");
  procs->add_process(102, 100, "b");
  auto tree = collect_slack_process_tree(100);
  ASSERT_TRUE(tree);
  EXPECT_EQ(*tree, (std::vector<int32_t>{100, 101, 103, 102}));

  procs->add_process(1000, 1, "MSTeams");
  for (int32_t g = 1; g <= 70; ++g) procs->add_process(1000 + g, 1000 + g - 1, "t");
  LogCapture logs;
  tree = collect_teams_process_tree(1000);
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->size(), 65u);  // the root and 64 generations
  EXPECT_EQ(logs.count("Teams process tree depth limit reached: parent_pid=1064, depth=64"), 1u);
}

TEST_F(ProcessTree, ListingFailuresAndUnreadableNames) {
  procs->add_process(5, 1, "\xFF\xFEslack");
  bool readable = false;
  EXPECT_EQ(process_short_name(5, &readable), "");
  EXPECT_TRUE(readable);
  EXPECT_FALSE(is_main_slack_process(5));
  procs->fail_listing(EPERM);
  auto r = resolve_slack_main_pid(5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to get all process PIDs");
  ASSERT_TRUE(r.error().cause());
  EXPECT_FALSE(collect_teams_process_tree(5));
  EXPECT_FALSE(resolve_teams_main_pid(5));
}

}  // namespace
}  // namespace kavlo::desktop::meeting_analyzer::testing
