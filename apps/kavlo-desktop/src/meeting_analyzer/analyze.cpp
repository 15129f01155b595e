// analyze_meeting: the first process in a call, classified, handed to its
// application's analyzer.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "kavlo/base/log.hpp"
#include "kavlo/base/trace.hpp"
#include "kavlo/desktop/meeting_analyzer/meeting_analyzer.hpp"
#include "kavlo/platform/host_clock.hpp"
#include "vantro/session_runtime/types/debug_text.hpp"

namespace kavlo::desktop::meeting_analyzer {

namespace {
#ifdef KAVLO_TEST_HOOKS
std::mutex g_override_mu;
// Indexed like analyzer_table(); an empty slot leaves the table's analyzer in use.
std::array<std::shared_ptr<const MeetingAnalyzer>, 5> g_overrides;
#endif

// The enum's numeric value is the table index, so its order must stay the same as the table's:
// GoogleMeet, Zoom, Teams, Slack, Other.
kavlo::Result<MeetingAnalysis> run_analyzer(MeetingAppType type) {
  const size_t i = static_cast<size_t>(type);
#ifdef KAVLO_TEST_HOOKS
  std::shared_ptr<const MeetingAnalyzer> o;
  {
    // The lock covers only the copy. The copied pointer keeps the analyzer alive while it runs,
    // even if set_analyzer_for_testing replaces it meanwhile.
    std::lock_guard lk(g_override_mu);
    o = g_overrides[i];
  }
  if (o) return o->analyze();
#endif
  return analyzer_table()[i]->analyze();
}
}  // namespace

#ifdef KAVLO_TEST_HOOKS
// Passing null brings back the table's analyzer.
void set_analyzer_for_testing(MeetingAppType type, std::shared_ptr<const MeetingAnalyzer> analyzer) {
  std::lock_guard lk(g_override_mu);
  g_overrides[static_cast<size_t>(type)] = std::move(analyzer);
}
#endif

std::string identity_debug(const std::optional<MeetingAppIdentity>& identity) {
  if (!identity) return "None";
  return fmt::format("Some(MeetingAppIdentity {{ pid: {}, app_type: {} }})", identity->pid,
                     vsr::variant_name(identity->app_type));
}

// With no active client this succeeds with an empty analysis; an analyzer's error is passed on to
// the caller. Ocr mode branches off before the span and the time stamp are made.
kavlo::Result<TimedMeetingAnalysis> analyze_meeting(MeetingAnalysisMode mode) {
  if (mode == MeetingAnalysisMode::Ocr) return analyze_meeting_ocr();
  auto span = kavlo::trace::start_span(kavlo::log::Level::Debug, kTarget, "analyze_meeting", {});
  auto scope = span.enter();
  // The host clock is mach absolute time scaled by its timebase.
  const uint64_t started_at_ns = kavlo::platform::host_clock_nanos();
  // The time is taken before the clients are listed and analyzed, so it marks the start of the
  // work and not its end.
  const auto clients = list_active_audio_clients();
  if (clients.empty()) {
    KLOG_DEBUG(kTarget, "No active microphone clients found");
    return TimedMeetingAnalysis{MeetingAnalysis{}, started_at_ns};
  }
  // Only the lowest pid is classified: an unknown application there is not
  // looked past.
  const ActiveAudioClient& first = clients.front();
  auto analysis = run_analyzer(classify_meeting_app(first.pid, first.name));
  if (!analysis) return kavlo::fail(std::move(analysis.error()));
  const auto speaking = std::count_if(analysis->attendees.begin(), analysis->attendees.end(),
                                      [](const MeetingAttendee& a) { return a.is_speaking; });
  KLOG_DEBUG(kTarget, fmt::format("Identified {} attendees, {} speaking", analysis->attendees.size(), speaking));
  // The analysis is moved out here, so the counts for the log have to be taken before.
  return TimedMeetingAnalysis{std::move(*analysis), started_at_ns};
}

}  // namespace kavlo::desktop::meeting_analyzer
