#include "vantro/session_runtime/performance_metrics/performance_metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vantro/session_runtime/telemetry/otlp.hpp"

namespace perf = vantro::session_runtime::performance_metrics;
namespace tel = vantro::session_runtime::telemetry;

TEST(MeetingPerformanceGauges, UnsignedConversion) {
  const std::pair<double, uint64_t> cases[] = {
      {-1.0, 0},
      {3.7, 3},
      {0.0, 0},
      {std::nan(""), 0},
      {1e30, std::numeric_limits<uint64_t>::max()},
      {-std::numeric_limits<double>::infinity(), 0},
      {123456789.0, 123456789},
  };
  for (auto [in, out] : cases) EXPECT_EQ(perf::unsigned_gauge_value(in), out) << in;
}

TEST(MeetingPerformanceGauges, EachGaugeReportsItsOwnSamples) {
  tel::SdkMeterProvider provider(nullptr, {}, std::chrono::milliseconds(60000));
  std::vector<perf::MeetingPerformanceSample> samples = {
      {"vantro.meeting.native.active_sessions", 1, {{"session_id", "a"}}},
      {"vantro.meeting.native.active_sessions", 1, {{"session_id", "b"}}},
      {"vantro.meeting.native.audio.input.buffer.backlog", -1, {{"session_id", "a"}, {"audio_source", "system"}}},
      {"vantro.meeting.native.audio.pipeline.queue.backlog", 3.7, {{"session_id", "a"}, {"queue", "meeting_grpc"}}},
      {"vantro.meeting.native.system.cpu.utilization", 0.42, {{"session_id", "a"}}},
      {"vantro.meeting.native.unknown", 9, {{"session_id", "a"}}},
  };
  perf::register_meeting_performance_gauges(kavlo::metrics::Meter(provider.meter(perf::kMeetingPerformanceMeter)),
                                            [&] { return samples; });
  auto req = provider.collect();
  const auto& sm = req.resource_metrics(0).scope_metrics(0);
  EXPECT_EQ(sm.scope().name(), "vantro-session-runtime.meeting_performance");
  std::map<std::string, const opentelemetry::proto::metrics::v1::Metric*> by_name;
  for (const auto& m : sm.metrics()) by_name[m.name()] = &m;
  ASSERT_EQ(by_name.size(), 4u);  // gauges without samples report nothing; unknown names never
  const auto& active = by_name.at("vantro.meeting.native.active_sessions")->gauge();
  ASSERT_EQ(active.data_points_size(), 2);  // one point per session
  EXPECT_EQ(active.data_points(1).attributes(0).value().string_value(), "b");
  EXPECT_EQ(by_name.at("vantro.meeting.native.audio.input.buffer.backlog")->gauge().data_points(0).as_int(), 0);
  const auto* queue = by_name.at("vantro.meeting.native.audio.pipeline.queue.backlog");
  EXPECT_EQ(queue->unit(), "{item}");
  EXPECT_EQ(queue->gauge().data_points(0).as_int(), 3);
  EXPECT_EQ(queue->gauge().data_points(0).attributes(1).key(), "queue");
  const auto* cpu = by_name.at("vantro.meeting.native.system.cpu.utilization");
  EXPECT_EQ(cpu->unit(), "1");
  EXPECT_DOUBLE_EQ(cpu->gauge().data_points(0).as_double(), 0.42);

  samples.clear();  // no running meeting: nothing at all
  EXPECT_EQ(provider.collect().resource_metrics(0).scope_metrics_size(), 0);
}
