// The analyzer table. Each application's analyzer takes its slot here when
// it exists; until then the slot holds the analyzer of an application
// without one.
#include <memory>
#include <mutex>

#include "kavlo/desktop/meeting_analyzer/analyzers.hpp"

namespace kavlo::desktop::meeting_analyzer {

namespace {
class NotImplemented final : public MeetingAnalyzer {
 public:
  kavlo::Result<MeetingAnalysis> analyze() const override { return kavlo::fail("Not implemented"); }
};

template <kavlo::Result<MeetingAnalysis> (*F)()>
class Analyzer final : public MeetingAnalyzer {
 public:
  kavlo::Result<MeetingAnalysis> analyze() const override { return F(); }
};
}  // namespace

const MeetingAnalyzer& analyze_not_implemented() {
  static const NotImplemented a;
  return a;
}

const std::array<const MeetingAnalyzer*, 5>& analyzer_table() {
  static const Analyzer<analyze_google_meet> google_meet;
  static const Analyzer<analyze_zoom> zoom;
  static const Analyzer<analyze_teams> teams;
  static const Analyzer<analyze_slack> slack;
  static const std::array<const MeetingAnalyzer*, 5> table = {
      &google_meet,                // GoogleMeet
      &zoom,                       // Zoom
      &teams,                      // Teams
      &slack,                      // Slack
      &analyze_not_implemented(),  // Other
  };
  return table;
}

}  // namespace kavlo::desktop::meeting_analyzer
