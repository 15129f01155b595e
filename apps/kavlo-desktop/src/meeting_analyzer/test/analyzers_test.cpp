/*
 * Checks the Zoom, Google Meet, Teams and Slack analyzers, from their text and image helpers up to
 * whole analyses. Plain tests hand strings, elements and drawn pictures straight to a helper,
 * while each fixture class scripts the clients, windows, captures and element tree of one app and
 * then runs its analyzer. The window number ties an entry of the window list to its capture, and
 * the capture's frame ties element positions on the screen to pixels, so these have to be changed
 * together. Several tests replace part of the scripted state between two checks, so a later check
 * depends on the steps before it.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "analyzer_fixture.hpp"
#include "kavlo/testing/log_capture.hpp"

namespace kavlo::desktop::meeting_analyzer::testing {
namespace {

namespace fs = std::filesystem;
using kavlo::testing::LogCapture;

// Runs the test in a fresh directory (the Zoom analyzer writes its region
// files into the working directory).
class InTempDir {
 public:
  // The working directory belongs to the whole process, so the old one is saved before the change.
  // Process id and counter together keep directories apart, both between test processes running
  // side by side and between several instances in one process.
  InTempDir() : old_(fs::current_path()) {
    dir_ = fs::temp_directory_path() / fmt::format("kd_analyzers_{}_{}", ::getpid(), counter_++);
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  // Leaves the directory before deleting it and restores the owner's rights so that its contents
  // can be removed. The directory must still exist at this point: fs::permissions throws for a
  // missing path, and an exception leaving a destructor ends the process.
  ~InTempDir() {
    fs::current_path(old_);
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }
  const fs::path& path() const { return dir_; }

 private:
  static inline int counter_ = 0;
  fs::path old_, dir_;
};

// ---- accessibility walk and Meet searches ----------------------------------

TEST(A11yWalk, ElementTextAndBounds) {
  ax::set_element_server(nullptr);
  // A value that is not a string is passed over, so the number 3.0 gives way to the title. An
  // empty string does count as a value, which is why the next check expects "" and not "Ann".
  EXPECT_EQ(element_text(el("AXStaticText", {{"AXValue", 3.0}, {"AXTitle", std::string("Ann")}})), "Ann");
  EXPECT_EQ(element_text(el("AXStaticText", {{"AXValue", std::string("")}, {"AXTitle", std::string("Ann")}})), "");
  EXPECT_EQ(element_text(el("AXStaticText", {{"AXDescription", std::string("Bo")}})), "Bo");
  EXPECT_EQ(element_text(el("AXStaticText")), "");
  EXPECT_EQ(element_bounds(el("X", at(1, 2, 3, 4))), (ElementBounds{1, 2, 3, 4}));
  // A position without a size yields no bounds at all, not a rectangle of zero size.
  EXPECT_FALSE(element_bounds(el("X", {{"AXPosition", ax::AXPoint{1, 2}}})));
}

TEST(A11yWalk, DepthLimitAndNullChildren) {
  ax::set_element_server(nullptr);
  // A text 100 levels deep is read; one 101 levels deep is not.
  auto chain = [](int depth) {
    AxRef e = el("AXStaticText", at(0, 0, 50, 20, {{"AXValue", std::string("Deep")}}));
    // Counting starts at 1 because the text itself is one level: chain(100) wraps it in 99 groups.
    // The null child placed before the real one checks that the walk carries on past it.
    for (int i = 1; i < depth; ++i) e = el("AXGroup", {}, {nullptr, e});
    return e;
  };
  EXPECT_EQ(collect_static_texts(chain(100)).size(), 1u);
  EXPECT_TRUE(collect_static_texts(chain(101)).empty());
}

TEST(A11yWalk, MeetWebAreaSearches) {
  ax::set_element_server(nullptr);
  // Both nested Meet areas come before `meet` in depth-first order. A depth-first walk that
  // entered a web area with another URL, or with none, would therefore return an inner area
  // instead of the expected one.
  auto other = el("AXWebArea", {{"AXURL", ax::AXUrl{"https://mail.google.com/"}}},
                  {el("AXWebArea", {{"AXURL", ax::AXUrl{"https://meet.google.com/inner"}}})});
  auto no_url = el("AXWebArea", {}, {el("AXWebArea", {{"AXURL", ax::AXUrl{"https://meet.google.com/x"}}})});
  auto meet = el("AXWebArea", {{"AXURL", ax::AXUrl{"https://meet.google.com/abc-defg-hij"}}});
  auto app = el("AXApplication", {}, {el("AXWindow", {}, {other, no_url, meet})});
  auto found = find_meet_web_area(app, kMeetUrlPrefix);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, meet);

  // Fallback: only a web area inside a Meet window counts, and the flag ends
  // with that window.
  auto pip_area = el("AXWebArea");
  // The inbox window stands first and has a web area of its own, so taking simply the first web
  // area of the application would fail the check below.
  auto inbox = el("AXWindow", {{"AXTitle", std::string("Inbox")}}, {el("AXWebArea")});
  auto meet_window = el("AXWindow", {{"AXTitle", std::string("Meet - abc-defg-hij")}}, {el("AXGroup", {}, {pip_area})});
  EXPECT_EQ(find_pip_web_area(el("AXApplication", {}, {inbox, meet_window})), pip_area);
  // The web area sits in a group beside the window, not inside it, so a search that kept its flag
  // set after leaving a window could wrongly accept it.
  EXPECT_FALSE(find_pip_web_area(el("AXApplication", {}, {el("AXWindow", {{"AXTitle", std::string("meet - x")}}),
                                                         el("AXGroup", {}, {el("AXWebArea")})})));
  EXPECT_FALSE(find_pip_web_area(el("AXApplication", {}, {inbox})));
}

TEST(A11yWalk, StaticTextsDropNoiseBlanksTinyAndHeadings) {
  ax::set_element_server(nullptr);
  // The default height of 20 leaves "Tiny", with height 1, as the one text here that differs in
  // size; the others have to be dropped for their wording or their parent.
  auto text = [](std::string t, double h = 20) { return el("AXStaticText", at(10, 10, 80, h, {{"AXValue", t}})); };
  // "Heading Name" would pass as a name by its wording; it is dropped because it lies under a
  // heading. "Bo" is nested just as deep but under a plain group, which shows that the parent's
  // role decides and not the depth.
  auto root = el("AXWebArea", {},
                 {text("Ann Lee"), text("3 others"), text("10:45"), text("1,234"), text(" "), text("Tiny", 1),
                  el("AXHeading", {}, {text("Heading Name")}), el("AXGroup", {}, {text("Bo")})});
  std::vector<std::string> got;
  for (const auto& t : collect_static_texts(root)) got.push_back(t.text);
  EXPECT_EQ(got, (std::vector<std::string>{"Ann Lee", "Bo"}));
}

// ---- Zoom --------------------------------------------------------------------

TEST(ZoomNames, FromTabGroupDescriptions) {
  // The name ends at the first comma or at " | ", and a leading "Zoom, " is no part of it. "Zoom,
  // Bob Example, Video off" thus loses both its start and its end, while "Zoom" alone has no comma
  // after it and stays as it is.
  EXPECT_EQ(zoom_name_from_description("Alice Example, Computer audio muted, Video on"), "Alice Example");
  EXPECT_EQ(zoom_name_from_description("Zoom, Bob Example"), "Bob Example");
  EXPECT_EQ(zoom_name_from_description("Zoom, Bob Example, Video off"), "Bob Example");
  EXPECT_EQ(zoom_name_from_description("Zoom"), "Zoom");
  EXPECT_EQ(zoom_name_from_description("Carol | Host"), "Carol");
}

TEST(ZoomNames, RegionFileNamesAreSafe) {
  // The names cover parent directories, a leading dot, both kinds of path separator, excessive
  // length and no text at all. For 300 letters the result must still stay under 100 bytes, so the
  // name has to be shortened and not just filtered.
  for (const std::string& name : std::vector<std::string>{"../../etc/passwd", ".hidden", "a/b\\c", std::string(300, 'x'), ""}) {
    const std::string f = zoom_roi_file_name(name);
    EXPECT_TRUE(f.starts_with("roi_")) << f;
    EXPECT_TRUE(f.ends_with(".png")) << f;
    EXPECT_EQ(f.find('/'), std::string::npos) << f;
    EXPECT_EQ(f.find(".."), std::string::npos) << f;
    EXPECT_LT(f.size(), 100u) << f;
  }
  // The same name asked for twice gives two files, so two participants called Ann do not overwrite
  // each other's region image.
  EXPECT_NE(zoom_roi_file_name("Ann"), zoom_roi_file_name("Ann"));
}

TEST(ZoomBorder, GreenChannelCoverage) {
  struct Case {
    const char* what;
    int side;
    cv::Scalar colour;
    bool triangle;
    bool speaking;
  };
  // The two squares bracket the limit on a picture of 100 x 100: 98 * 98 = 9604 pixels are 96.04
  // %, and 97 * 97 = 9409 are 94.09 %. The triangle's bounding box spans the picture but only
  // about half of it is filled, so the box alone must not count. Colours are in BGR order: {0, 0,
  // 255} is red and has no green, while white has full green.
  for (const auto& c : std::vector<Case>{{"96 %", 98, {0, 255, 0}, false, true},
                                         {"94 %", 97, {0, 255, 0}, false, false},
                                         {"triangle", 100, {0, 255, 0}, true, false},
                                         {"white counts too", 98, {255, 255, 255}, false, true},
                                         {"red does not", 98, {0, 0, 255}, false, false}}) {
    // The background has a green value of 30, which must stay below what counts as green;
    // otherwise every case would cover the whole picture.
    cv::Mat m(100, 100, CV_8UC3, cv::Scalar(30, 30, 30));
    if (c.triangle) {
      std::vector<cv::Point> tri{{0, 0}, {99, 0}, {0, 99}};
      cv::fillConvexPoly(m, tri, c.colour);
    } else {
      cv::rectangle(m, cv::Rect(0, 0, c.side, c.side), c.colour, cv::FILLED);
    }
    EXPECT_EQ(detect_zoom_green_border(rgba_from_bgr(m)), c.speaking) << c.what;
  }
  // The size promises 10 x 10 pixels but the buffer is empty. The answer has to be false without
  // reading pixels that are not there.
  EXPECT_FALSE(detect_zoom_green_border(RgbaImage{10, 10, {}}));
}

class ZoomAnalyzer : public AnalyzerPlatform {
 protected:
  // Both windows belong to the client, with the unsuitable "Zoom Workplace" listed first, so the
  // analyzer has to choose by title and not by order. The captures' frame starts at (100, 50), so
  // a tile at screen position (110, 60) lies at pixel (10, 10), and Bob's at (510, 60) lies at
  // (410, 10).
  void SetUp() override {
    AnalyzerPlatform::SetUp();
    set_clients({{900}});
    set_apps({{900, "zoom.us", "us.zoom.xos"}});
    windows->set_windows({window(900, "Zoom Workplace", 0, true, 800, 600, 4),
                          window(900, "Zoom Meeting", 0, true, 800, 600, 5)});
    // Alice's tile carries the green border around its region.
    cv::Mat shot(600, 800, CV_8UC3, cv::Scalar(25, 25, 25));
    // With thickness 3 the line covers pixels 5 to 7 on the left, while Alice's tile begins at 10.
    // The border is outside the element's own bounds, so the examined region has to reach beyond
    // them.
    cv::rectangle(shot, cv::Rect(6, 6, 308, 208), cv::Scalar(0, 255, 0), 3);
    cv::rectangle(shot, cv::Rect(410, 10, 300, 200), cv::Scalar(90, 90, 90), cv::FILLED);
    captures->set_windows({{4, 900, cap::WindowFrame{100, 50, 800, 600}, "Zoom Workplace", window_image(shot)},
                           {5, 900, cap::WindowFrame{100, 50, 800, 600}, "Zoom Meeting", window_image(shot)}});
    // Each tab group holds another one with a usable description. If the walk went on inside a
    // group it had already matched, "Inner" would turn up as an extra attendee.
    auto tab = [](std::string d, double x, double y, double w = 300, double h = 200) {
      return el("AXTabGroup", at(x, y, w, h, {{"AXDescription", std::move(d)}}), {el("AXTabGroup", at(x, y, w, h, {{"AXDescription", std::string("Inner, x")}}))});
    };
    // Four of the five outer tabs test different rules or names: "Thin" is 1 wide, " | Host"
    // leaves an empty name, and "Nobody" belongs to the other window. What remains is Alice and
    // Bob, in tree order.
    elements->set_application(
        900, el("AXApplication", {},
                {el("AXWindow", {{"AXTitle", std::string("Zoom Workplace")}}, {tab("Nobody", 110, 60)}),
                 el("AXWindow", {{"AXTitle", std::string("Zoom Meeting")}},
                    {el("AXGroup", {},
                        {tab("Alice Example, Computer audio muted, Video on", 110, 60), tab("Zoom, Bob Example", 510, 60),
                         tab("Thin", 10, 10, 1, 100), tab(" | Host", 10, 10)})})}));
  }
};

TEST_F(ZoomAnalyzer, AttendeesSpeakingAndPictures) {
  // Must be constructed before the first analysis, because region images go to whatever the
  // working directory is at that moment.
  InTempDir dir;
  auto r = analyze_zoom();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->title, "Zoom Meeting");
  EXPECT_FALSE(r->id);
  ASSERT_EQ(r->attendees.size(), 2u);
  EXPECT_EQ(r->attendees[0].name, "Alice Example");
  EXPECT_TRUE(r->attendees[0].is_speaking);
  EXPECT_EQ(r->attendees[1].name, "Bob Example");
  EXPECT_FALSE(r->attendees[1].is_speaking);
  for (const auto& a : r->attendees) EXPECT_TRUE(a.image && a.image->starts_with("data:image/jpeg;base64,"));
  EXPECT_TRUE(r->image && r->image->starts_with("data:image/jpeg;base64,"));
  // Each participant's region image goes once its analysis is done: seven
  // analyses leave no file behind.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(analyze_zoom());
  // The comparison adds 1 for each name with the region prefix, so other files in the directory
  // would not disturb the count.
  int pngs = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) pngs += e.path().filename().string().starts_with("roi_");
  EXPECT_EQ(pngs, 0);
}

TEST_F(ZoomAnalyzer, UnwritableWorkingDirectoryStillAnalyzes) {
  // A working directory that is gone refuses every file, also to root.
  InTempDir dir;
  // The process stays in the deleted directory, so creating a file by a relative name fails there
  // whatever rights the user has.
  fs::remove_all(dir.path());
  LogCapture logs;
  auto r = analyze_zoom();
  // Recreated before the ASSERT below, since a failing ASSERT leaves the test at once and the
  // destructor of `dir` needs the path to exist.
  fs::create_directories(dir.path());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->attendees.size(), 2u);
  size_t warnings = 0;
  for (const auto& e : logs.events())
    warnings += e.message.starts_with("Failed to write region image roi_");
  // One warning for each attendee: a failed write is logged and does not cost the attendee its
  // place in the result.
  EXPECT_EQ(warnings, 2u);
}

TEST_F(ZoomAnalyzer, WindowChoice) {
  // Only a Zoom Workplace window: no suitable window, and no meeting.
  windows->set_windows({window(900, "Zoom Workplace", 0, true, 800, 600, 4), window(900, "", 0, true, 800, 600, 6)});
  auto w = find_zoom_meeting_window(900);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "No suitable Zoom windows found");
  // The analysis replaces the reason given by the window search with its own general message, so
  // the detailed texts can be checked only on find_zoom_meeting_window itself.
  auto r = analyze_zoom();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "No active Zoom meeting found");
  // A meeting window the capture facility does not list is not chosen.
  windows->set_windows({window(900, "Zoom Meeting", 0, true, 800, 600, 9)});
  EXPECT_EQ(find_zoom_meeting_window(900).error().message(), "No suitable Zoom windows found");
  // Window 5 is captured and has the right title but belongs to process 901. The different message
  // shows that windows are filtered by owner before their titles are judged.
  windows->set_windows({window(901, "Zoom Meeting", 0, true, 800, 600, 5)});
  EXPECT_EQ(find_zoom_meeting_window(900).error().message(), "No Zoom windows found");
  windows->set_windows({window(900, "Zoom Meeting", 0, true, 800, 600, 5)});
  EXPECT_EQ(find_zoom_meeting_window(900), 5u);
  // The listing failure stays switched on for the last check too. That one still reports the
  // window list, which shows that the list is asked for before the captures.
  captures->set_fail_listing(true);
  EXPECT_EQ(find_zoom_meeting_window(900).error().message(), "Failed to get all windows");
  windows->set_fail(true);
  EXPECT_EQ(find_zoom_meeting_window(900).error().message(), "Failed to get window list");
}

// Turns the attendees into a map so that tests can compare them without relying on the order in
// which tiles are found. A name that occurs twice fails the check, as the map would otherwise hide
// the second one. EXPECT is needed here because ASSERT cannot be used in a function that returns a
// value.
std::map<std::string, bool> speaking_by_name(const std::vector<MeetingAttendee>& attendees) {
  std::map<std::string, bool> out;
  for (const auto& a : attendees) EXPECT_TRUE(out.emplace(a.name, a.is_speaking).second) << a.name;
  return out;
}

// ---- Google Meet -------------------------------------------------------------

// A dark page with two grey tiles; the first framed by a blue border.
cv::Mat meet_page() {
  // The order of drawing matters: the border is painted over the first tile's fill. In BGR order
  // (230, 140, 40) is a blue. The tiles cover x from 20 to 419 and from 500 to 899, both with y
  // from 20 to 319.
  cv::Mat page(600, 1000, CV_8UC3, cv::Scalar(12, 12, 12));
  cv::rectangle(page, cv::Rect(20, 20, 400, 300), cv::Scalar(80, 80, 80), cv::FILLED);
  cv::rectangle(page, cv::Rect(20, 20, 400, 300), cv::Scalar(230, 140, 40), 6);
  cv::rectangle(page, cv::Rect(500, 20, 400, 300), cv::Scalar(80, 80, 80), cv::FILLED);
  return page;
}

TEST(MeetFeatures, TilesNamedByNearestText) {
  // "Far" and "Alice" share the left edge x = 30 and differ in height, y = 100 against 290; the
  // lower one has to name the tile. "Outside" starts 20 pixels left of the second tile and ends at
  // y = 420, well below both tiles.
  const auto image = rgba_from_bgr(meet_page());
  std::vector<TextElement> texts{{"Far", 30, 100, 60, 20},  {"Alice", 30, 290, 60, 20}, {"Bob", 510, 290, 60, 20},
                                 {"Twin", 510, 290, 60, 20}, {"Outside", 480, 400, 40, 20}};
  auto r = extract_meeting_features(texts, image);
  ASSERT_TRUE(r) << r.error().display();
  // Tiles come in OpenCV's contour order; equal distances keep walk order
  // (Bob before Twin).
  EXPECT_EQ(speaking_by_name(*r), (std::map<std::string, bool>{{"Alice", true}, {"Bob", false}}));
  for (const auto& a : *r) EXPECT_TRUE(a.image && a.image->starts_with("data:image/jpeg;base64,"));
  // Without texts every tile is dropped; a dark page has no tiles; a tiny
  // image fails.
  EXPECT_TRUE(extract_meeting_features({}, image)->empty());
  // An image without tiles is a success with an empty list, unlike the 4 x 4 image after it, which
  // is an error.
  EXPECT_TRUE(extract_meeting_features(texts, rgba_from_bgr(cv::Mat(200, 200, CV_8UC3, cv::Scalar(20, 20, 20))))->empty());
  auto tiny = extract_meeting_features(texts, rgba_from_bgr(cv::Mat(4, 4, CV_8UC3, cv::Scalar(0, 0, 0))));
  ASSERT_FALSE(tiny);
  // The outer error names the whole operation and its cause names the step that failed, so both
  // levels are checked.
  EXPECT_EQ(tiny.error().message(), "Failed to extract meeting features");
  EXPECT_EQ(tiny.error().cause()->message(), "Failed to extract ROI regions");
}

TEST(MeetFeatures, TextCandidateBoundsAreInclusive) {
  cv::Mat page(400, 400, CV_8UC3, cv::Scalar(0, 0, 0));
  cv::rectangle(page, cv::Rect(50, 50, 200, 200), cv::Scalar(90, 90, 90), cv::FILLED);
  const auto image = rgba_from_bgr(page);
  auto rois = extract_roi_regions(*bgr_mat_from_rgba(image));
  ASSERT_TRUE(rois);
  ASSERT_EQ(rois->size(), 1u);
  // The limits are measured from the region that was found and not from the rectangle drawn above,
  // so the test does not depend on the exact pixel where the contour begins.
  const RoiRegion r = (*rois)[0];
  const double bottom = r.y + r.height;
  // Takes the lower edge of the text, not its top: with a height of 20, y_end - 20 is where the
  // text starts. The count is 1 if the text names the tile and 0 if the tile is dropped for want
  // of a name.
  auto named = [&](double x, double y_end) {
    return extract_meeting_features({{"N", x, y_end - 20, 40, 20}}, image)->size();
  };
  // This text sits on both limits at once, 10 to the left and 10 below. The next two checks go one
  // pixel further in one direction each, so a failure tells which limit moved.
  EXPECT_EQ(named(r.x - 10, bottom + 10), 1u);
  EXPECT_EQ(named(r.x - 11, bottom), 0u);
  EXPECT_EQ(named(r.x, bottom + 11), 0u);
}

// The badge is searched for in a quarter of the tile. Of 120 pixels, half is 60 and holds the 50 x
// 50 template; of 99 rows, half is 49 and does not. For that 101 x 99 tile EXPECT_FALSE tests for
// an error, whereas a plain tile yields the value false.
TEST(SpeakingIndicator, BorderAndBadge) {
  // A frame of 90 % of the tile exactly is not a border; the badge in the
  // top-right quarter is.
  const auto& t = load_indicator_template();
  // The size is asserted before the pixels are wrapped, because the loops below read exactly 50
  // rows and columns.
  ASSERT_EQ(t.rows, 50);
  ASSERT_EQ(t.cols, 50);
  // This matrix uses the template's own memory without a copy. The const_cast is there because the
  // constructor takes a non-const pointer; the matrix must only be read.
  cv::Mat templ(t.rows, t.cols, CV_8UC3, const_cast<uint8_t*>(t.bgr.data()));
  cv::Mat tile(120, 120, CV_8UC3, cv::Scalar(40, 40, 40));
  // White template pixels count as background and leave the tile's grey in place. The offset puts
  // the badge at x 64 to 113 and y 4 to 53, fully inside the top-right quarter, which spans x 60
  // to 119 and y 0 to 59.
  for (int y = 0; y < 50; ++y)
    for (int x = 0; x < 50; ++x)
      if (templ.at<cv::Vec3b>(y, x) != cv::Vec3b(255, 255, 255)) tile.at<cv::Vec3b>(y + 4, x + 64) = templ.at<cv::Vec3b>(y, x);
  EXPECT_EQ(detect_speaking_indicator(tile, {0, 0, 120, 120}), true);
  EXPECT_EQ(detect_speaking_indicator(cv::Mat(120, 120, CV_8UC3, cv::Scalar(40, 40, 40)), {0, 0, 120, 120}), false);
  // 101 x 99: the search region is lower than the template, an OpenCV error.
  EXPECT_FALSE(detect_speaking_indicator(cv::Mat(99, 101, CV_8UC3, cv::Scalar(40, 40, 40)), {0, 0, 101, 99}));
  // A uniform frame, 4 pixels thick, just inside the tile's edge.
  cv::Mat framed(120, 120, CV_8UC3, cv::Scalar(40, 40, 40));
  // Filling 1 to 118 and then painting 5 to 114 grey leaves a ring of 4 pixels. The middle has the
  // colour of the plain tile above, so the ring alone makes the difference.
  cv::rectangle(framed, cv::Rect(1, 1, 118, 118), cv::Scalar(200, 100, 20), cv::FILLED);
  cv::rectangle(framed, cv::Rect(5, 5, 110, 110), cv::Scalar(40, 40, 40), cv::FILLED);
  auto fr = detect_speaking_indicator(framed, {0, 0, 120, 120});
  ASSERT_TRUE(fr) << fr.error().display();
  EXPECT_TRUE(*fr);
}

class MeetAnalyzer : public AnalyzerPlatform {
 protected:
  // Two Chrome clients are running, and the first has just an inbox window and no scripted element
  // tree. The analyzer has to move on to client 301 instead of giving up after the first.
  void SetUp() override {
    AnalyzerPlatform::SetUp();
    set_clients({{300}, {301}});
    set_apps({{300, "Google Chrome", "com.google.Chrome"}, {301, "Google Chrome", "com.google.Chrome"}});
    windows->set_windows({window(300, "Inbox - Chrome", 0, true, 1000, 700, 6),
                          window(301, "Meet - abc-defg-hij", 0, true, 1000, 700, 7)});
    // The page is copied in 100 pixels down, where the web area begins. A text at screen y = 390
    // is therefore at y = 290 within the page, the same place as in the test of the features
    // alone. shot(cv::Rect) refers to the pixels of `shot`, so copyTo changes the screenshot
    // itself.
    cv::Mat shot(700, 1000, CV_8UC3, cv::Scalar(12, 12, 12));
    meet_page().copyTo(shot(cv::Rect(0, 100, 1000, 600)));
    captures->set_windows({{7, 301, cap::WindowFrame{0, 0, 1000, 700}, "Meet - abc-defg-hij", window_image(shot)}});
    // The clock text "10:45" is placed 5 pixels below "Alice", closer to the lower edge of the
    // tile. If it were not dropped as noise, it could take the tile's name.
    auto text = [](std::string t, double x, double y) { return el("AXStaticText", at(x, y, 60, 20, {{"AXValue", t}})); };
    elements->set_application(
        301, el("AXApplication", {},
                {el("AXWindow", {{"AXTitle", std::string("Meet - abc-defg-hij")}},
                    {el("AXWebArea", at(0, 100, 1000, 600, {{"AXURL", ax::AXUrl{"https://meet.google.com/abc-defg-hij"}}}),
                        {text("Alice", 30, 390), text("10:45", 30, 395), text("Bob", 510, 390)})})}));
  }
};

TEST_F(MeetAnalyzer, SecondChromeClientWithMeetWindow) {
  auto r = analyze_google_meet();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->title, "Meet - abc-defg-hij");
  EXPECT_EQ(r->id, "abc-defg-hij");
  EXPECT_EQ(speaking_by_name(r->attendees), (std::map<std::string, bool>{{"Alice", true}, {"Bob", false}}));
  EXPECT_TRUE(r->image && r->image->starts_with("data:image/jpeg;base64,"));
  // Through the analysis entry as well, with the Meet client first.
  set_clients({{301}});
  auto timed = analyze_meeting(MeetingAnalysisMode::Accessibility);
  ASSERT_TRUE(timed) << timed.error().display();
  EXPECT_EQ(timed->analysis.attendees.size(), 2u);
}

TEST_F(MeetAnalyzer, Failures) {
  // The pattern for the id is case-sensitive: the same title in lower case does give an id.
  EXPECT_EQ(extract_meeting_id("MEET - ABC-DEFG-HIJ"), std::nullopt);
  // Windows and captures stay as set up, so the window is still found and the analysis gets as far
  // as the element tree.
  elements->set_application(301, el("AXApplication", {}, {el("AXWindow", {{"AXTitle", std::string("Other")}})}));
  EXPECT_EQ(analyze_google_meet().error().message(), "AXWebArea not found");
  // The URL fits now, but the area has neither position nor size, so the next step fails instead.
  elements->set_application(
      301, el("AXApplication", {}, {el("AXWebArea", {{"AXURL", ax::AXUrl{"https://meet.google.com/x"}}})}));
  EXPECT_EQ(analyze_google_meet().error().message(), "Failed to get AXWebArea bounds");
  // With no captures neither client has a usable window. The incomplete tree is still in place,
  // yet its error is not reported, so the window search comes first.
  captures->set_windows({});
  EXPECT_EQ(analyze_google_meet().error().message(), "No active Google Meet session found");
}

// ---- Teams -------------------------------------------------------------------

TEST(TeamsWindows, TitleScores) {
  // The titles are given in lower case. The order matters more than the numbers: an ordinary chat
  // window, with 6, beats a compact view of a meeting, with 5, so the large window is preferred
  // for recording. A bare "microsoft teams" gets 2, little more than an unrelated title.
  EXPECT_EQ(teams_window_title_score("meeting with ann | microsoft teams"), 7);
  EXPECT_EQ(teams_window_title_score("chat | microsoft teams"), 6);
  EXPECT_EQ(teams_window_title_score("microsoft teams"), 2);
  EXPECT_EQ(teams_window_title_score("meeting compact view | microsoft teams"), 5);
  EXPECT_EQ(teams_window_title_score("compact view"), 4);
  EXPECT_EQ(teams_window_title_score("calendar"), 1);
}

TEST(TeamsText, AttendeesFromCompactViewTexts) {
  // By default a node lies inside the window used below and has no role, so each entry states just
  // what makes it special.
  auto node = [](std::string t, std::optional<ElementBounds> b = ElementBounds{10, 10, 50, 20}, std::string role = "") {
    return TeamsTextNode{b, std::move(t), std::move(role)};
  };
  auto at_y = [](double y) { return ElementBounds{10, y, 50, 20}; };
  // Repeated names count once, whatever their case or status suffix: "Ann Lee, muted" is kept as
  // "Ann Lee", and "ANN LEE" is dropped. "Lee, Ann" stays whole, as no status follows the comma.
  // "A" is too short, but the single three-byte name is not. At y = 500 a text is outside the
  // window and survives only if marked as a guest. Without bounds, "Bo, muted" counts because of
  // its status, while the bare names and commands do not.
  std::vector<TeamsTextNode> nodes{node("Ann Lee, muted", at_y(30)),
                                   node("Ann Lee, Presenting", at_y(40)),
                                   node("ANN LEE", at_y(50)),
                                   node("Lee, Ann", at_y(60)),
                                   // "mic" inside a word is no status word and no hint
                                   node("Lee, G\xc3\xa9mic", at_y(60)),
                                   node("Chat", at_y(70)),
                                   node("Chat with Ann", at_y(80)),
                                   node("Meeting with Ann", at_y(90)),
                                   node("Microsoft Teams call", at_y(95)),
                                   node("12:30", at_y(100)),
                                   node("1,234.5", at_y(100)),
                                   node("A", at_y(100)),
                                   node("\xe6\x9d\x8e", at_y(110)),
                                   node("Far Away", ElementBounds{10, 500, 50, 20}),
                                   node("Ann (Guest)", ElementBounds{10, 500, 50, 20}),
                                   node("Edge Case", ElementBounds{-1, 20, 50, 20}),
                                   node("Leave meeting", std::nullopt, "AXMenuItem"),
                                   node("Bo, muted", std::nullopt, "AXMenuItem"),
                                   node("Mic", std::nullopt, "AXMenuItem"),
                                   node("G\xc3\xa9mic", std::nullopt, "AXMenuItem"),
                                   node("Zo\xc3\xab (guest)", ElementBounds{10, 500, 50, 20}),
                                   node("Early", at_y(5))};
  std::vector<std::string> names;
  for (const auto& a : extract_teams_attendees(nodes, TeamsWindowRect{0, 0, 300, 200})) names.push_back(a.name);
  // Attendees are sorted by their top edge, so "Early", last in the input, comes first. Equal
  // heights keep the input order, as the two at y = 60 show, and "Bo", who has no bounds, goes
  // last.
  EXPECT_EQ(names, (std::vector<std::string>{"Early", "Edge Case", "Ann Lee", "Lee, Ann", "Lee, G\xc3\xa9mic",
                                             "Chat with Ann", "\xe6\x9d\x8e", "Ann (Guest)", "Zo\xc3\xab (guest)", "Bo"}));
  EXPECT_TRUE(extract_teams_attendees({}, TeamsWindowRect{}).empty());
}

class TeamsAnalyzer : public AnalyzerPlatform {
 protected:
  // The client using the microphone is the helper 101, but windows, captures and elements belong
  // to its parent 100. The analysis works only if it climbs the process tree to the main process
  // first.
  void SetUp() override {
    AnalyzerPlatform::SetUp();
    procs->add_process(1, 0, "launchd");
    procs->add_process(100, 1, "MSTeams");
    procs->add_process(101, 100, "MSTeams Helper");
    set_clients({{101}});
    set_apps({{101, "Microsoft Teams", "com.microsoft.teams2"}});
    windows->set_windows({window(100, "Chat | Microsoft Teams", 0, true, 800, 600, 20),
                          window(100, "Meeting compact view | Microsoft Teams", 0, true, 300, 200, 21)});
    cv::Mat shot(200, 300, CV_8UC3, cv::Scalar(40, 40, 40));
    captures->set_windows(
        {{20, 100, cap::WindowFrame{0, 0, 800, 600}, "Chat | Microsoft Teams", window_image(cv::Mat(600, 800, CV_8UC3))},
         {21, 100, cap::WindowFrame{50, 50, 300, 200}, "Meeting compact view | Microsoft Teams", window_image(shot)}});
    // The compact view's frame starts at (50, 50) and is 300 x 200, so these texts lie within it
    // in screen coordinates.
    auto text = [](std::string t, double y) { return el("AXStaticText", at(60, y, 80, 20, {{"AXValue", t}})); };
    // "Zed" is a valid name in the chat window and must not be reported, since attendees come from
    // the compact view alone. "Leave" is a command among the names.
    elements->set_application(
        100, el("AXApplication", {},
                {el("AXWindow", {{"AXTitle", std::string("Chat | Microsoft Teams")}}, {text("Zed", 60)}),
                 el("AXWindow", {{"AXTitle", std::string("Meeting compact view | Microsoft Teams")}},
                    {text("Ann Lee, muted", 70), text("Leave", 80), text("Bo Chen", 90)})}));
  }
};

TEST_F(TeamsAnalyzer, CompactViewWindowAndEveryoneSpeaking) {
  // The chat title scores 6 and the compact view 5, so window 20 is chosen for recording. The
  // analysis below nevertheless reads the compact view and takes its title from there.
  EXPECT_EQ(find_teams_meeting_window(101), 20u);  // the best score is the chat window
  auto r = analyze_teams();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->title, "Meeting compact view | Microsoft Teams");
  ASSERT_EQ(r->attendees.size(), 2u);
  EXPECT_EQ(r->attendees[0].name, "Ann Lee");
  EXPECT_EQ(r->attendees[1].name, "Bo Chen");
  // The screenshot is a uniform grey without any mark of a speaker, so the flag does not come from
  // the picture here.
  for (const auto& a : r->attendees) EXPECT_TRUE(a.is_speaking);
  EXPECT_TRUE(r->image && r->image->starts_with("data:image/jpeg;base64,"));
}

TEST_F(TeamsAnalyzer, WithoutCompactViewOrWindows) {
  // The window list is untouched, so a meeting window is still found; what is gone is the compact
  // view in the element tree.
  elements->set_application(100, el("AXApplication", {}, {el("AXWindow", {{"AXTitle", std::string("Chat")}})}));
  EXPECT_EQ(analyze_teams().error().message(), "No Teams compact view window found");
  // The window has the right owner but an empty title, which is a different failure from having no
  // window at all, as the next step shows with process 555.
  windows->set_windows({window(100, "", 0, true, 800, 600, 20)});
  EXPECT_EQ(find_teams_meeting_window(101).error().message(), "No Teams windows with meaningful titles found");
  EXPECT_EQ(analyze_teams().error().message(), "No active Teams meeting found");
  windows->set_windows({window(555, "Other", 0, true, 800, 600, 20)});
  EXPECT_EQ(find_teams_meeting_window(101).error().message(), "No Teams windows found");
  // The title and owner are right, but number 77 has no capture, so the window cannot be recorded.
  windows->set_windows({window(100, "Chat | Microsoft Teams", 0, true, 800, 600, 77)});
  EXPECT_EQ(find_teams_meeting_window(101).error().message(), "No suitable Teams recording window found");
}

// ---- Slack -------------------------------------------------------------------

TEST(SlackBorder, WhiteSquareFillingTheCrop) {
  // 46 pixels are a 40-pixel avatar with 3 pixels on each side, the same layout as in the fixture
  // below.
  cv::Mat frame(46, 46, CV_8UC3, cv::Scalar(60, 60, 60));
  cv::rectangle(frame, cv::Rect(1, 1, 44, 44), cv::Scalar(255, 255, 255), 2);
  EXPECT_EQ(detect_slack_speaking_border(rgba_from_bgr(frame)), true);
  cv::Mat icon(46, 46, CV_8UC3, cv::Scalar(60, 60, 60));
  // A white shape inside the avatar is not a frame: 15 of 46 pixels fill far too little of the
  // crop. The 9-pixel square below gives the same answer.
  cv::rectangle(icon, cv::Rect(10, 10, 15, 15), cv::Scalar(255, 255, 255), cv::FILLED);
  EXPECT_EQ(detect_slack_speaking_border(rgba_from_bgr(icon)), false);
  cv::Mat tiny(46, 46, CV_8UC3, cv::Scalar(60, 60, 60));
  cv::rectangle(tiny, cv::Rect(10, 10, 9, 9), cv::Scalar(255, 255, 255), cv::FILLED);
  EXPECT_EQ(detect_slack_speaking_border(rgba_from_bgr(tiny)), false);
}

class SlackAnalyzer : public AnalyzerPlatform {
 protected:
  // As with Teams, the client is a helper, 61, and everything visible belongs to its parent 60.
  // The huddle window has the lowest layer of the three, so its title has to outweigh the layer.
  void SetUp() override {
    AnalyzerPlatform::SetUp();
    procs->add_process(1, 0, "launchd");
    procs->add_process(60, 1, "Slack");
    procs->add_process(61, 60, "Slack Helper");
    set_clients({{61}});
    set_apps({{61, "Slack Helper", "com.tinyspeck.slackmacgap.helper"}});
    windows->set_windows({window(60, "Slack", 3, true, 600, 400, 30), window(60, "Huddle with Ann", 0, true, 600, 400, 31),
                          window(60, "Other", 5, true, 600, 400, 32)});
    // Ann's avatar at (100, 100) is framed in white; Bo's at (200, 100) is not.
    cv::Mat shot(400, 600, CV_8UC3, cv::Scalar(30, 30, 30));
    // The frame starts 3 pixels outside the avatar at (100, 100), so the crop needs a margin
    // around the element to include it.
    cv::rectangle(shot, cv::Rect(97, 97, 46, 46), cv::Scalar(255, 255, 255), 2);
    cv::rectangle(shot, cv::Rect(200, 100, 40, 40), cv::Scalar(120, 90, 60), cv::FILLED);
    captures->set_windows({{31, 60, cap::WindowFrame{0, 0, 600, 400}, "Huddle with Ann", window_image(shot)},
                           {32, 60, cap::WindowFrame{0, 0, 600, 400}, "Other", window_image(shot)}});
    auto avatar = [](std::string d, double x, double y, double w = 40, double h = 40) {
      return el("AXGroup", at(x, y, w, h, {{"AXDescription", std::move(d)}}));
    };
    // Two of the six elements become attendees. Ann's two lie 0.2 apart and have to merge into one
    // despite the fraction. Cy has no profile element, Di's measures 40 x 44 and is not square,
    // and Ed's starts at x = 700, beyond the window's width of 600.
    elements->set_application(
        60, el("AXApplication", {},
               {el("AXWindow", {},
                   {avatar("Ann Lee, video is off, audio is on, speaking", 100, 100),
                    avatar("View Ann Lee's profile", 100.2, 99.8), avatar("View Bo's profile", 200, 100),
                    avatar("Cy, video is off, audio is on", 300, 100), avatar("View Di's profile", 300, 200, 40, 44),
                    avatar("View Ed's profile", 700, 100)})}));
  }
};

TEST_F(SlackAnalyzer, AvatarsNamedDeduplicatedAndSpeaking) {
  auto r = analyze_slack();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->title, "Huddle with Ann");
  ASSERT_EQ(r->attendees.size(), 2u);
  EXPECT_EQ(r->attendees[0].name, "Ann Lee");
  EXPECT_TRUE(r->attendees[0].is_speaking);
  EXPECT_EQ(r->attendees[1].name, "Bo");
  EXPECT_FALSE(r->attendees[1].is_speaking);
  // Bo is not speaking but still gets a picture, so the picture does not depend on the border.
  EXPECT_TRUE(r->attendees[1].image);
  EXPECT_TRUE(r->image);
}

TEST_F(SlackAnalyzer, WindowChoice) {
  EXPECT_EQ(find_slack_huddle_window(61), 31u);
  // No huddle title: the main process's titled window other than "Slack"
  // with the highest layer.
  windows->set_windows({window(60, "Slack", 9, true, 600, 400, 30), window(60, "Other", 5, true, 600, 400, 32),
                        window(60, "Notes", 1, true, 600, 400, 33)});
  // "Slack" has the highest layer, 9, and is passed over for its title; of the other two, layer 5
  // wins over layer 1.
  EXPECT_EQ(find_slack_huddle_window(61), 32u);
  windows->set_windows({window(60, "Notes", 1, true, 600, 400, 33)});
  // Window 33 has no capture and is refused. This message names the client's PID 61, whereas the
  // next one names the main process, 60.
  EXPECT_EQ(find_slack_huddle_window(61).error().message(), "No suitable Slack recording window found for PID 61");
  // A huddle title is not enough: the window of process 999 is ignored, although number 31 does
  // have a capture.
  windows->set_windows({window(999, "Huddle", 1, true, 600, 400, 31)});
  EXPECT_EQ(find_slack_huddle_window(61).error().message(), "No Slack windows found for main PID 60");
  EXPECT_EQ(analyze_slack().error().message(), "No active Slack huddle found");
}

}  // namespace
}  // namespace kavlo::desktop::meeting_analyzer::testing
