// Meeting performance gauges.
//
// Ten observable gauges on the meter
// "vantro-session-runtime.meeting_performance". At every collection each
// gauge reads the current samples and reports those of its own name, with
// the sample's attributes; unsigned gauges convert the value toward zero
// (negative and NaN to 0, beyond the range to the largest value).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kavlo/base/metrics.hpp"

namespace vantro::session_runtime::performance_metrics {

inline constexpr const char* kMeetingPerformanceMeter = "vantro-session-runtime.meeting_performance";

struct MeetingPerformanceSample {
  std::string name;
  double value = 0;
  std::vector<std::pair<std::string, std::string>> attributes;
};
using SampleSource = std::function<std::vector<MeetingPerformanceSample>()>;

// The current samples of every running meeting session, from the source
// the recording side installs; empty while none is installed.
std::vector<MeetingPerformanceSample> meeting_performance_samples();
void set_meeting_performance_sample_source(SampleSource source);

struct GaugeSpec {
  const char* name;
  const char* unit;
  bool is_unsigned;
};
// The ten gauges, in creation order.
const std::vector<GaugeSpec>& meeting_performance_gauges();

// Registers the ten gauges on `meter`, each reading `source` at every
// collection.
void register_meeting_performance_gauges(const kavlo::metrics::Meter& meter, SampleSource source);

// Once per process: the gauges on the installed meter provider, reading
// meeting_performance_samples(). Does nothing without a provider.
void register_meeting_performance_metrics();

// Value of a sample on an unsigned gauge.
uint64_t unsigned_gauge_value(double v);

}  // namespace vantro::session_runtime::performance_metrics
