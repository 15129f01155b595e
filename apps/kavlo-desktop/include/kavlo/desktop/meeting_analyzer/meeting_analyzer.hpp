// Meeting detection: which processes are in a call, which meeting
// application they belong to, and the analysis of the meeting going on now.
//
//   auto r = analyze_meeting(MeetingAnalysisMode::Accessibility);
//   if (!r) log(r.error());                 // "Not implemented", ...
//   else use(r->analysis, r->started_at_ns);
//
// Failures are error values (`AnalyzerError`) with a message and an
// optional cause; nothing here throws. No process in a call is an empty
// successful analysis.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavlo/base/error.hpp"
#include "kavlo/platform/libproc.hpp"
#include "vantro/session_runtime/records/enums.hpp"
#include "vantro/session_runtime/types/state.hpp"

namespace kavlo::desktop::meeting_analyzer {

namespace vsr = vantro::session_runtime;
using vsr::MeetingAnalysis;
using vsr::MeetingAnalysisMode;
using vsr::MeetingAppInfo;
using vsr::MeetingAppType;
using vsr::MeetingAttendee;

inline constexpr const char* kTarget = "kavlo_desktop::meeting_analyzer";

// An analysis failure: its message, and the failure that caused it as the
// error's cause.
using AnalyzerError = kavlo::Error;

// What the monitor debounces: a process and its application kind.
struct MeetingAppIdentity {
  int32_t pid = 0;
  MeetingAppType app_type = MeetingAppType::Other;
  bool operator==(const MeetingAppIdentity&) const = default;
};
// "MeetingAppIdentity { pid: 7, app_type: Zoom }"; "None" / "Some(...)".
std::string identity_debug(const std::optional<MeetingAppIdentity>& identity);

// The result of analyze_meeting with the host-clock time it started.
struct TimedMeetingAnalysis {
  MeetingAnalysis analysis;
  uint64_t started_at_ns = 0;
};

// A per-application analyzer. Stateless: it finds its application on its
// own, so the same value serves every call.
class MeetingAnalyzer {
 public:
  virtual ~MeetingAnalyzer() = default;
  virtual kavlo::Result<MeetingAnalysis> analyze() const = 0;
};

// The analyzer of an application without one: fails with "Not implemented".
const MeetingAnalyzer& analyze_not_implemented();

// The analyzer table, indexed by MeetingAppType (GoogleMeet, Zoom, Teams,
// Slack, Other). The application analyzers take their slots in
// analyzers.cpp.
const std::array<const MeetingAnalyzer*, 5>& analyzer_table();

// The OCR path of analyze_meeting; it takes its own start time.
kavlo::Result<TimedMeetingAnalysis> analyze_meeting_ocr();

// The analysis of the meeting going on now (see the file comment).
kavlo::Result<TimedMeetingAnalysis> analyze_meeting(MeetingAnalysisMode mode);

#ifdef KAVLO_TEST_HOOKS
// Test builds: replaces one analyzer of the table (null restores it).
void set_analyzer_for_testing(MeetingAppType type, std::shared_ptr<const MeetingAnalyzer> analyzer);
#endif

// ---- shared routines ---------------------------------------------------------

// A process that runs audio input and output at the same time.
struct ActiveAudioClient {
  std::string name;  // localized application name, else process name, else "PID {}"
  int32_t pid = 0;
  bool operator==(const ActiveAudioClient&) const = default;
};

// One entry of the window list, front to back.
struct WindowInfo {
  std::string title;
  double x = 0, y = 0, width = 0, height = 0;  // screen points
  uint32_t window_id = 0;
  int32_t owner_pid = 0;
  int32_t layer = 0;
  bool is_hidden_backdrop = false;  // layer below 0 and not on screen
  bool operator==(const WindowInfo&) const = default;
};

// The screen rectangle of an accessibility element.
struct ElementBounds {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ElementBounds&) const = default;
};

// The processes in a call, without this process and blacklisted ones,
// sorted by pid; empty when none is or the process list cannot be read.
std::vector<ActiveAudioClient> list_active_audio_clients();

// The meeting application of an audio client. Never fails: whatever goes
// wrong on the Chrome path gives Other.
MeetingAppType classify_meeting_app(int32_t pid, std::string_view name);

// Every window of every application; "Failed to get window list" when the
// window server answers nothing.
kavlo::Result<std::vector<WindowInfo>> get_all_windows_info();

// The BSD process record of `pid`; the failure carries libproc's return
// code and errno.
kavlo::Result<kavlo::platform::libproc::ProcBsdInfo> proc_bsd_info(int32_t pid);

// The main screen's backing scale factor; 2.0 when it cannot be read.
double get_screen_scale_factor();

// The error of a failed listing of all pids.
AnalyzerError list_all_pids_error(int return_code, int os_errno);
// "no visible windows for PID {}".
AnalyzerError no_visible_windows_for_pid_error(int32_t pid);

// Unicode lower case of a UTF-8 text.
std::string unicode_lower(std::string_view text);

// The bundle identifier of the running application with `pid`.
std::optional<std::string> bundle_identifier_for_pid(int32_t pid);

}  // namespace kavlo::desktop::meeting_analyzer

namespace kavlo::desktop::meeting_analyzer {

// An 8-bit RGBA image, rows top to bottom, 4 bytes per pixel.
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
};

// A capture or crop as a JPEG data URL ("data:image/jpeg;base64,..."): alpha
// dropped, both sides halved (Lanczos, radius 3), baseline JPEG at quality 75.
kavlo::Result<std::string> encode_jpeg_data_url(const RgbaImage& image);
// Packed RGB (3 bytes per pixel) as a JPEG data URL at quality 75, size kept.
kavlo::Result<std::string> jpeg_data_url_from_rgb(const uint8_t* rgb, uint32_t width, uint32_t height);

}  // namespace kavlo::desktop::meeting_analyzer
