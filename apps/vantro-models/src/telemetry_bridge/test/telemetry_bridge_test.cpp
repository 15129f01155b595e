/*
 * Tests the bridge by calling its C callbacks directly and, in the last test, by sending a real
 * log line and a real inference scope through the installed library hooks. A capturing log
 * subscriber, a fake meter provider and a fake sink turn what arrives into events or strings that
 * are compared in order. The subscriber, provider and sink are process-wide, so each test puts
 * them back when it is done. The order of the tests matters, because the bridge creates its meter
 * instruments only once.
 */
#include "vantro/models/telemetry_bridge/telemetry_bridge.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "kavlo/base/log.hpp"
#include "kavlo/base/metrics.hpp"
#include "vx_log.h"

namespace tb = vantro::models::telemetry_bridge;
namespace klog = kavlo::log;

namespace {

// Keeps each event that passes the minimum level. The mutex covers only the event list, so a test
// changes the level between calls and not during them.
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

// The member initialisers save the old subscriber before the constructor body replaces it.
// Restoring in the destructor also covers a test that leaves early through a failed ASSERT.
struct SubscriberScope {
  std::shared_ptr<Capture> capture = std::make_shared<Capture>();
  std::shared_ptr<klog::Subscriber> previous = klog::subscriber();
  SubscriberScope() { klog::set_subscriber(capture); }
  ~SubscriberScope() { klog::set_subscriber(previous); }
};

std::string field(const klog::Event& e, const std::string& name) {
  for (const auto& f : e.fields)
    if (f.name == name) return klog::value_to_string(f.value);
  // A marker instead of an empty string, so a missing field differs from an empty one.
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
  // The byte 0xff never occurs in valid UTF-8, so the whole message is replaced and not only that
  // byte.
  tb::forward_cpp_log_record(2, "gtcrn", "bad \xff text", 0, nullptr);
  // Nine level records plus the two special ones make 11. This is an ASSERT because the lines
  // below index into the list.
  ASSERT_EQ(s.capture->events.size(), std::size(levels) + 2);
  for (size_t i = 0; i < std::size(levels); ++i) {
    const auto& e = s.capture->events[i];
    EXPECT_EQ(e.level, levels[i].second) << "library level " << levels[i].first;
    EXPECT_EQ(e.target, "vantro_models::cpp");
    EXPECT_EQ(e.message, "decoded");
    EXPECT_EQ(field(e, "cpp_module"), "parakeet");
  }
  // Index 9 is the first record after the level table, the one logged with a null name.
  EXPECT_EQ(field(s.capture->events[std::size(levels)], "cpp_module"), "<null>");
  EXPECT_EQ(s.capture->events.back().message, "<invalid utf8>");

  // The process-wide level filter applies.
  s.capture->events.clear();
  // Info is now below the minimum, so the bridge must drop the first of the next two records
  // before it creates an event.
  s.capture->min = klog::Level::Warn;
  tb::forward_cpp_log_record(2, "nkf-net", "info is filtered", 0, nullptr);
  tb::forward_cpp_log_record(3, "nkf-net", "warn passes", 0, nullptr);
  ASSERT_EQ(s.capture->events.size(), 1u);
  EXPECT_EQ(s.capture->events[0].message, "warn passes");
}

// A meter provider that keeps what the bridge records.
struct FakeProvider : kavlo::metrics::MeterProvider {
  // Shared by the provider and its instruments. The bridge keeps its instruments in a static that
  // outlives this test's provider, so each one holds its own reference to the state.
  struct State {
    std::mutex m;
    std::vector<std::string> seen;
    void push(std::string s) {
      std::lock_guard<std::mutex> lock(m);
      seen.push_back(std::move(s));
    }
  };
  static std::string attrs(const kavlo::metrics::Attributes& a) {
    std::string s;
    for (const auto& f : a) s += f.name + "=" + klog::value_to_string(f.value) + ";";
    return s;
  }
  struct Counter : kavlo::metrics::CounterBackend {
    std::shared_ptr<State> st;
    std::string name;
    void add(uint64_t v, const kavlo::metrics::Attributes& a) override {
      st->push(name + " +" + std::to_string(v) + " " + attrs(a));
    }
  };
  struct Histogram : kavlo::metrics::HistogramBackend {
    std::shared_ptr<State> st;
    std::string name;
    void record(double v, const kavlo::metrics::Attributes& a) override {
      // Only the sign is kept, which spares the expected strings a formatted floating-point value.
      st->push(name + (v >= 0 ? " ok " : " negative ") + attrs(a));
    }
  };
  struct Meter : kavlo::metrics::MeterBackend {
    std::shared_ptr<State> st;
    // Creation is logged in the same list as the measurements, so the test sees that the
    // instruments are made once and before the first value.
    std::shared_ptr<kavlo::metrics::CounterBackend> u64_counter(kavlo::metrics::InstrumentInfo i) override {
      st->push("counter " + i.name + " unit " + i.unit);
      auto c = std::make_shared<Counter>();
      c->st = st;
      c->name = i.name;
      return c;
    }
    std::shared_ptr<kavlo::metrics::HistogramBackend> f64_histogram(kavlo::metrics::InstrumentInfo i) override {
      st->push("histogram " + i.name + " unit " + i.unit);
      auto h = std::make_shared<Histogram>();
      h->st = st;
      h->name = i.name;
      return h;
    }
    // The bridge creates only a counter and a histogram, so the gauges can stay empty.
    void u64_observable_gauge(kavlo::metrics::InstrumentInfo, kavlo::metrics::U64Callback) override {}
    void f64_observable_gauge(kavlo::metrics::InstrumentInfo, kavlo::metrics::F64Callback) override {}
  };
  std::shared_ptr<State> st = std::make_shared<State>();
  std::shared_ptr<kavlo::metrics::MeterBackend> meter(std::string_view name) override {
    st->push("meter " + std::string(name));
    auto m = std::make_shared<Meter>();
    m->st = st;
    return m;
  }
};

// Runs before any other metric call of this binary: the instruments are
// created on first use, from the provider installed then.
TEST(TelemetryBridge, MetricsGoToTheMeterProvider) {
  auto provider = std::make_shared<FakeProvider>();
  kavlo::metrics::set_meter_provider(provider);
  tb::cpp_metric_count(1, "gtcrn", "forward", nullptr);
  tb::cpp_metric_duration("gtcrn", "forward", nullptr, 0.001);
  // The null model makes this call vanish, while the invalid one on the next line is recorded with
  // an empty label.
  tb::cpp_metric_count(1, nullptr, "forward", nullptr);
  tb::cpp_metric_count(1, "x\xff", "forward", nullptr);
  kavlo::metrics::set_meter_provider(nullptr);
  std::lock_guard<std::mutex> lock(provider->st->m);
  // Six entries: the first call creates the meter, the counter and the histogram, in that order,
  // and three of the four calls then record a value.
  EXPECT_EQ(provider->st->seen,
            (std::vector<std::string>{"meter vantro_models.cpp", "counter vantro_models.inference.count unit 1",
                                      "histogram vantro_models.inference.duration unit s",
                                      "vantro_models.inference.count +1 model=gtcrn;operation=forward;",
                                      "vantro_models.inference.duration ok model=gtcrn;operation=forward;",
                                      "vantro_models.inference.count +1 model=;operation=forward;"}));
}

// Stands in for an application's sink and copies the attributes into strings at once, as the span
// is valid only during the call.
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
  tb::set_inference_metrics_sink(sink);
  tb::cpp_metric_count(1, "nkf", "forward", nullptr);
  tb::cpp_metric_duration("nkf", "forward", nullptr, 0.002);
  // This call and the next each lack one of the two names, so neither may reach the sink.
  tb::cpp_metric_count(1, nullptr, "forward", nullptr);
  tb::cpp_metric_duration("nkf", nullptr, nullptr, 0.1);
  tb::cpp_metric_count(1, "bad\xc0", "detect", nullptr);
  // The sink is global to the process and would otherwise keep receiving the metrics of later
  // tests. The call that follows must not add a fourth entry to the list.
  tb::set_inference_metrics_sink(nullptr);
  tb::cpp_metric_count(1, "nkf", "forward", nullptr);  // back to the meter
  EXPECT_EQ(sink->seen, (std::vector<std::string>{"count 1 model=nkf;operation=forward;",
                                                  "duration ok model=nkf;operation=forward;",
                                                  "count 1 model=;operation=detect;"}));
}

// Nothing uninstalls the hooks again, so from here on the library's records reach the bridge for
// the rest of the process.
TEST(TelemetryBridge, InstalledBridgeForwardsTheLibrary) {
  SubscriberScope s;
  auto sink = std::make_shared<Sink>();
  tb::set_inference_metrics_sink(sink);
  tb::install_cpp_telemetry_bridge();
  // With the setup run once, the single log line below must still give a single event.
  tb::install_cpp_telemetry_bridge();  // once only
  vx_log::get_logger("nkf-net")->info("hparams: F={}", 513);
  { vx_log::InferenceScope scope("silero_vad", "detect"); }
  // The scope above has already closed, so its count and duration reached the sink before it is
  // detached.
  tb::set_inference_metrics_sink(nullptr);
  ASSERT_EQ(s.capture->events.size(), 1u);
  EXPECT_EQ(s.capture->events[0].message, "hparams: F=513");
  EXPECT_EQ(field(s.capture->events[0], "cpp_module"), "nkf-net");
  // The library reports the count first and the duration second.
  EXPECT_EQ(sink->seen, (std::vector<std::string>{"count 1 model=silero_vad;operation=detect;",
                                                  "duration ok model=silero_vad;operation=detect;"}));
}

}  // namespace
