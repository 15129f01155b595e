// What a replay reads back from the checkpoint besides the audio: the
// stored meeting analyses (sent again as runtime_info events) and the
// people list for the backend worker.
#include <system_error>

#include <fmt/format.h>

#include "kavlo/base/log.hpp"
#include "replay_internal.hpp"

namespace vantro::session_runtime {

namespace {
constexpr const char* T = kReplayTarget;

bool is_blank_line(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}
}  // namespace

kavlo::Result<std::vector<std::string>> read_meeting_analysis(const CheckpointPaths& paths) {
  auto lines = read_checkpoint_meeting_analysis_lines(paths);
  if (!lines) return kavlo::fail(std::move(lines.error()));
  std::vector<std::string> kept;
  const size_t n = lines->size();
  for (size_t i = 0; i < n; ++i) {
    std::string& line = (*lines)[i];
    // Every line but a last one without "\n" ended at a "\n": a "\r" before it belongs to the ending.
    const bool ended = i + 1 < n;
    if (ended && !line.empty() && line.back() == '\r') line.pop_back();
    if (!is_blank_line(line)) kept.push_back(std::move(line));
  }
  return kept;
}

std::optional<std::vector<PeopleCandidate>> replay_people(const CheckpointPaths& paths,
                                                          const std::optional<MeetingConfig>& config) {
  std::error_code ec;
  if (std::filesystem::exists(paths.grpc_people, ec)) {
    auto people = read_checkpoint_people(paths);
    if (people) return std::move(*people);
    KLOG_WARN(T, "Failed to load gRPC people from checkpoint", {{"err", people.error().display()}});
  }
  return config ? config->people : std::nullopt;
}

void replay_meeting_analysis_events(const ReplaySessionArgs& args, ReplaySessionState& state,
                                    const CheckpointPaths& paths, uint64_t elapsed_ns) {
  auto lines = read_meeting_analysis(paths);
  if (!lines) {
    KLOG_WARN(T, fmt::format("Failed to load meeting analysis events: {}", lines.error().display()));
    return;
  }
  if (lines->empty()) return;
  KLOG_INFO(T, fmt::format("Replaying {} meeting analysis events", lines->size()));
  auto sink = lookup_session_sink(*args.server.runtime.session_sinks, state.session_id);
  for (const auto& line : *lines) {
    auto analysis = parse_meeting_analysis_line(line);
    if (!analysis) {
      KLOG_WARN(T, fmt::format("Failed to parse meeting analysis JSON: {}", analysis.error().display()));
      continue;
    }
    if (state.meeting && state.meeting->speaking_attendees) {
      std::vector<std::string> speaking;
      for (const auto& a : analysis->attendees)
        if (a.is_speaking) speaking.push_back(a.name);
      if (!speaking.empty()) (void)state.meeting->speaking_attendees(speaking, double(elapsed_ns) / 1e9);
    }
    if (sink)
      sink->emit_meeting_analysis(
          RuntimeInfo{state.session_id, state.generation, 0, elapsed_ns, elapsed_ns, std::move(*analysis)});
  }
}

}  // namespace vantro::session_runtime
