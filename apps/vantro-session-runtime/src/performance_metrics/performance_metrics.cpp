#include "vantro/session_runtime/performance_metrics/performance_metrics.hpp"

#include <cmath>
#include <limits>
#include <mutex>

namespace vantro::session_runtime::performance_metrics {

namespace {
std::mutex g_source_mu;
SampleSource g_source;  // guarded by g_source_mu

kavlo::metrics::Attributes to_attributes(const MeetingPerformanceSample& s) {
  kavlo::metrics::Attributes out;
  out.reserve(s.attributes.size());
  for (const auto& [k, v] : s.attributes) out.emplace_back(k, v);
  return out;
}
}  // namespace

std::vector<MeetingPerformanceSample> meeting_performance_samples() {
  SampleSource source;
  {
    std::lock_guard lk(g_source_mu);
    source = g_source;
  }
  return source ? source() : std::vector<MeetingPerformanceSample>{};
}

void set_meeting_performance_sample_source(SampleSource source) {
  std::lock_guard lk(g_source_mu);
  g_source = std::move(source);
}

const std::vector<GaugeSpec>& meeting_performance_gauges() {
  static const std::vector<GaugeSpec> gauges = {
      {"vantro.meeting.native.active_sessions", "1", true},
      {"vantro.meeting.native.system.cpu.utilization", "1", false},
      {"vantro.meeting.native.process.cpu.utilization", "1", false},
      {"vantro.meeting.native.system.memory.usage", "By", true},
      {"vantro.meeting.native.system.memory.total", "By", true},
      {"vantro.meeting.native.audio.input.buffer.backlog", "{chunk}", true},
      {"vantro.meeting.native.audio.input.buffer.duration", "s", false},
      {"vantro.meeting.native.audio.input.buffer.duration_elapsed_ratio", "1", false},
      {"vantro.meeting.native.audio.pipeline.queue.backlog", "{item}", true},
      {"vantro.meeting.native.recording.elapsed", "s", false},
  };
  return gauges;
}

uint64_t unsigned_gauge_value(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

void register_meeting_performance_gauges(const kavlo::metrics::Meter& meter, SampleSource source) {
  for (const auto& g : meeting_performance_gauges()) {
    const std::string name = g.name;
    if (g.is_unsigned) {
      meter.u64_observable_gauge(name, "", g.unit, [name, source](kavlo::metrics::U64Observer& o) {
        for (const auto& s : source())
          if (s.name == name) o.observe(unsigned_gauge_value(s.value), to_attributes(s));
      });
    } else {
      meter.f64_observable_gauge(name, "", g.unit, [name, source](kavlo::metrics::F64Observer& o) {
        for (const auto& s : source())
          if (s.name == name) o.observe(s.value, to_attributes(s));
      });
    }
  }
}

void register_meeting_performance_metrics() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto meter = kavlo::metrics::meter(kMeetingPerformanceMeter);
    if (meter.is_noop()) return;
    register_meeting_performance_gauges(meter, meeting_performance_samples);
  });
}

}  // namespace vantro::session_runtime::performance_metrics
