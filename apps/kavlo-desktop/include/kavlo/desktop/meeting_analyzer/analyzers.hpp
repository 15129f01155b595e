// The per-application meeting analyzers and the window-capture helpers they
// share.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kavlo/desktop/meeting_analyzer/a11y.hpp"
#include "kavlo/desktop/meeting_analyzer/meeting_analyzer.hpp"
#include "kavlo/platform/window_capture.hpp"

namespace kavlo::desktop::meeting_analyzer {

namespace capture = kavlo::platform::screen_capture_access;

// The capture facility's window ids; "Failed to get all windows" with the
// facility's error as cause.
kavlo::Result<std::vector<uint32_t>> capturable_windows();
kavlo::Result<RgbaImage> capture_window_image(uint32_t id);
kavlo::Result<int32_t> capture_window_owner(uint32_t id);
kavlo::Result<capture::WindowFrame> capture_window_frame(uint32_t id);
std::optional<std::string> capture_window_title(uint32_t id);
bool has_window_id(const std::vector<uint32_t>& ids, uint32_t id);

// The first audio client of `type` whose meeting window `find_window`
// finds; the failures of the others are dropped.
std::optional<int32_t> first_meeting_client(MeetingAppType type, kavlo::Result<uint32_t> (*find_window)(int32_t));

// Truncation toward zero with saturation; negative and NaN give 0.
uint32_t saturating_u32(double v);

// Zoom.
kavlo::Result<uint32_t> find_zoom_meeting_window(int32_t pid);
kavlo::Result<MeetingAnalysis> analyze_zoom();
// The participant name of a Zoom tab-group description.
std::string zoom_name_from_description(const std::string& description);
// "roi_{name}_{n}.png": the name reduced to a safe file-name component.
std::string zoom_roi_file_name(const std::string& name);

// Google Meet.
kavlo::Result<uint32_t> find_chrome_meeting_window(int32_t pid);
std::optional<std::string> extract_meeting_id(const std::string& title);
kavlo::Result<MeetingAnalysis> analyze_google_meet();

// Teams.
struct TeamsTextNode {
  std::optional<ElementBounds> bounds;
  std::string text;  // as read, not trimmed
  std::string role;  // "" when missing
};
struct TeamsWindowRect {
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
};
std::vector<TeamsTextNode> collect_teams_text_nodes(const AxRef& window);
// The participant names among the texts of the compact view, de-duplicated.
std::vector<MeetingAttendee> extract_teams_attendees(std::vector<TeamsTextNode> nodes, const TeamsWindowRect& window);
int teams_window_title_score(const std::string& lower_title);
kavlo::Result<uint32_t> find_teams_meeting_window(int32_t pid);
kavlo::Result<MeetingAnalysis> analyze_teams();

// Slack.
kavlo::Result<uint32_t> find_slack_huddle_window(int32_t pid);
kavlo::Result<MeetingAnalysis> analyze_slack();

}  // namespace kavlo::desktop::meeting_analyzer
