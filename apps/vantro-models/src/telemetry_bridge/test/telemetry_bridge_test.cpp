#include "vantro/models/telemetry_bridge/telemetry_bridge.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "kavlo/base/log.hpp"
#include "vx_log.h"

namespace tb = vantro::models::telemetry_bridge;
namespace klog = kavlo::log;

namespace {

struct Capture : klog::Subscriber {
  klog::Level min = klog::Level::Trace;
  std::mutex m;
  std::vector<klog::Event> events;
  bool enabled(std::string_view, klog::Level level) const override { return level >= min; }
  void on_event(const klog::Event& e) override {
    std::lock_guard<std::mutex> lock(m);
    events.push_back(e);
  }
};

struct SubscriberScope {
  std::shared_ptr<Capture> capture = std::make_shared<Capture>();
  std::shared_ptr<klog::Subscriber> previous = klog::subscriber();
  SubscriberScope() { klog::set_subscriber(capture); }
  ~SubscriberScope() { klog::set_subscriber(previous); }
};

std::string field(const klog::Event& e, const std::string& name) {
  for (const auto& f : e.fields)
    if (f.name == name) return klog::value_to_string(f.value);
  return "<absent>";
}

TEST(TelemetryBridge, LogRecordsBecomeEvents) {
  SubscriberScope s;
  const std::pair<int32_t, klog::Level> levels[] = {
      {0, klog::Level::Trace}, {1, klog::Level::Debug}, {2, klog::Level::Info}, {3, klog::Level::Warn},
      {4, klog::Level::Error}, {5, klog::Level::Error}, {6, klog::Level::Info}, {42, klog::Level::Info},
      {-1, klog::Level::Info}};
  for (const auto& [lib, _] : levels) tb::forward_cpp_log_record(lib, "parakeet", "decoded", 123, nullptr);
  tb::forward_cpp_log_record(2, nullptr, "no name", 0, nullptr);
  tb::forward_cpp_log_record(2, "gtcrn", "bad \xff text", 0, nullptr);
  ASSERT_EQ(s.capture->events.size(), std::size(levels) + 2);
  for (size_t i = 0; i < std::size(levels); ++i) {
    const auto& e = s.capture->events[i];
    EXPECT_EQ(e.level, levels[i].second) << "library level " << levels[i].first;
    EXPECT_EQ(e.target, "vantro_models::cpp");
    EXPECT_EQ(e.message, "decoded");
    EXPECT_EQ(field(e, "cpp_module"), "parakeet");
  }
  EXPECT_EQ(field(s.capture->events[std::size(levels)], "cpp_module"), "<null>");
  EXPECT_EQ(s.capture->events.back().message, "<invalid utf8>");

  // The process-wide level filter applies.
  s.capture->events.clear();
  s.capture->min = klog::Level::Warn;
  tb::forward_cpp_log_record(2, "nkf-net", "info is filtered", 0, nullptr);
  tb::forward_cpp_log_record(3, "nkf-net", "warn passes", 0, nullptr);
  ASSERT_EQ(s.capture->events.size(), 1u);
  EXPECT_EQ(s.capture->events[0].message, "warn passes");
}

struct Sink : tb::InferenceMetricsSink {
  std::mutex m;
  std::vector<std::string> seen;
  static std::string attrs(std::span<const tb::MetricAttribute> a) {
    std::string s;
    for (const auto& x : a) s += std::string(x.key) + "=" + x.value + ";";
    return s;
  }
  void add_inference_count(uint64_t count, std::span<const tb::MetricAttribute> a) override {
    std::lock_guard<std::mutex> lock(m);
    seen.push_back("count " + std::to_string(count) + " " + attrs(a));
  }
  void record_inference_duration(double seconds, std::span<const tb::MetricAttribute> a) override {
    std::lock_guard<std::mutex> lock(m);
    seen.push_back(std::string("duration ") + (seconds >= 0 ? "ok " : "negative ") + attrs(a));
  }
};

TEST(TelemetryBridge, MetricsReachTheSink) {
  auto sink = std::make_shared<Sink>();
  tb::cpp_metric_count(1, "nkf", "forward", nullptr);  // no sink yet: dropped
  tb::set_inference_metrics_sink(sink);
  tb::cpp_metric_count(1, "nkf", "forward", nullptr);
  tb::cpp_metric_duration("nkf", "forward", nullptr, 0.002);
  tb::cpp_metric_count(1, nullptr, "forward", nullptr);
  tb::cpp_metric_duration("nkf", nullptr, nullptr, 0.1);
  tb::cpp_metric_count(1, "bad\xc0", "detect", nullptr);
  tb::set_inference_metrics_sink(nullptr);
  tb::cpp_metric_count(1, "nkf", "forward", nullptr);
  EXPECT_EQ(sink->seen, (std::vector<std::string>{"count 1 model=nkf;operation=forward;",
                                                  "duration ok model=nkf;operation=forward;",
                                                  "count 1 model=;operation=detect;"}));
}

TEST(TelemetryBridge, InstalledBridgeForwardsTheLibrary) {
  SubscriberScope s;
  auto sink = std::make_shared<Sink>();
  tb::set_inference_metrics_sink(sink);
  tb::install_cpp_telemetry_bridge();
  tb::install_cpp_telemetry_bridge();  // once only
  vx_log::get_logger("nkf-net")->info("hparams: F={}", 513);
  { vx_log::InferenceScope scope("silero_vad", "detect"); }
  tb::set_inference_metrics_sink(nullptr);
  ASSERT_EQ(s.capture->events.size(), 1u);
  EXPECT_EQ(s.capture->events[0].message, "hparams: F=513");
  EXPECT_EQ(field(s.capture->events[0], "cpp_module"), "nkf-net");
  EXPECT_EQ(sink->seen, (std::vector<std::string>{"count 1 model=silero_vad;operation=detect;",
                                                  "duration ok model=silero_vad;operation=detect;"}));
}

}  // namespace
