// Cumulative metric aggregation and the periodic reader.
#include <algorithm>
#include <cmath>
#include <limits>

#include "kavlo/base/thread.hpp"
#include "vantro/session_runtime/telemetry/env.hpp"
#include "vantro/session_runtime/telemetry/otlp.hpp"

namespace vantro::session_runtime::telemetry {

namespace pb_metrics = opentelemetry::proto::metrics::v1;
using kavlo::metrics::Attributes;
using kavlo::metrics::InstrumentInfo;

namespace {

int64_t now_unix_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Identity of an attribute set: order does not matter.
std::string attributes_key(const Attributes& attrs) {
  // Each attribute becomes name, type index and text, and the sorted parts are joined. {a=1, b=2}
  // and {b=2, a=1} thus give one key, while the type index keeps the number 1 apart from the
  // string "1".
  std::vector<std::string> parts;
  parts.reserve(attrs.size());
  for (const auto& f : attrs) parts.push_back(f.name + '\x1f' + std::to_string(f.value.index()) + '\x1f' +
                                              kavlo::log::value_to_string(f.value));
  std::sort(parts.begin(), parts.end());
  std::string key;
  for (auto& p : parts) {
    key += p;
    key += '\x1e';
  }
  return key;
}

void fill_attributes(google::protobuf::RepeatedPtrField<opentelemetry::proto::common::v1::KeyValue>* out,
                     const Attributes& attrs) {
  for (const auto& f : attrs) add_attribute(out, f.name, f.value);
}

// Points keyed by attribute set, in first-seen order.
template <typename State>
struct PointMap {
  // Holds the data in the order it is exported; index maps an attribute key to a position here.
  // Entries are not removed, so the positions stay valid.
  std::vector<std::pair<Attributes, State>> points;
  std::map<std::string, size_t> index;
  // Finds the state for an attribute set, or adds a zeroed one. The reference lasts until the next
  // new set is added, because the vector may then move its elements. There is no lock here; the
  // counter and histogram call it under their own.
  State& at(const Attributes& attrs) {
    const std::string key = attributes_key(attrs);
    auto it = index.find(key);
    if (it != index.end()) return points[it->second].second;
    index.emplace(key, points.size());
    points.emplace_back(attrs, State{});
    return points.back().second;
  }
};

// Upper bounds in ascending order, as lower_bound in record needs. Every histogram here shares
// them, and they are exported along with the counts.
const std::vector<double> kDefaultBounds = {0, 5, 10, 25, 50, 75, 100, 250, 500, 750, 1000, 2500, 5000, 7500, 10000};

// Running totals since the histogram was created; collecting does not reset them. There is one
// bucket more than there are bounds, 16 for 15, and the last takes values above 10000. While count
// is 0, min and max mean nothing.
struct HistogramState {
  uint64_t count = 0;
  double sum = 0, min = 0, max = 0;
  std::vector<uint64_t> buckets = std::vector<uint64_t>(kDefaultBounds.size() + 1, 0);
};

// Adds into a running total per attribute set. The fields are public because Meter::collect locks
// mu and reads the points directly.
class SdkCounter : public kavlo::metrics::CounterBackend {
 public:
  explicit SdkCounter(InstrumentInfo info) : info(std::move(info)) {}
  void add(uint64_t value, const Attributes& attrs) override {
    std::lock_guard lk(mu);
    points.at(attrs) += value;
  }
  InstrumentInfo info;
  std::mutex mu;
  PointMap<uint64_t> points;
};

class SdkHistogram : public kavlo::metrics::HistogramBackend {
 public:
  explicit SdkHistogram(InstrumentInfo info) : info(std::move(info)) {}
  void record(double value, const Attributes& attrs) override {
    // A single NaN or infinity would spoil the sum for the rest of the process, as the totals are
    // cumulative, so such values are left out entirely.
    if (!std::isfinite(value)) return;
    std::lock_guard lk(mu);
    auto& h = points.at(attrs);
    // The first value sets both extremes whatever it is; comparing with the initial 0 would leave
    // min at 0 for positive data.
    if (h.count == 0 || value < h.min) h.min = value;
    if (h.count == 0 || value > h.max) h.max = value;
    h.count += 1;
    h.sum += value;
    // Bucket i holds (bounds[i-1], bounds[i]].
    const size_t b = static_cast<size_t>(std::lower_bound(kDefaultBounds.begin(), kDefaultBounds.end(), value) -
                                         kDefaultBounds.begin());
    h.buckets[b] += 1;
  }
  InstrumentInfo info;
  std::mutex mu;
  PointMap<HistogramState> points;
};

// One of the two callbacks is set, depending on which function registered the gauge; collect calls
// the one that is not empty.
struct Gauge {
  InstrumentInfo info;
  kavlo::metrics::U64Callback u64;
  kavlo::metrics::F64Callback f64;
};

// Receives what a gauge callback reports during one collection. It is a local of collect, so it
// needs no lock, and a point that is not reported again is absent from the next export. A second
// report for the same attributes replaces the first.
struct GaugeCollector : kavlo::metrics::U64Observer, kavlo::metrics::F64Observer {
  PointMap<std::variant<uint64_t, double>> points;
  void observe(uint64_t v, const Attributes& a) override { points.at(a) = v; }
  void observe(double v, const Attributes& a) override { points.at(a) = v; }
};

}  // namespace

// Keeps the instruments of one scope and turns them into protobuf metrics. The lists only grow,
// which keeps the indices stored in order valid.
class SdkMeterProvider::Meter : public kavlo::metrics::MeterBackend {
 public:
  // Asking again for a known name returns the existing counter, so both users add to one total;
  // the description and unit of the later request are ignored. Names are compared among counters
  // alone, not against histograms or gauges.
  std::shared_ptr<kavlo::metrics::CounterBackend> u64_counter(InstrumentInfo info) override {
    std::lock_guard lk(mu);
    for (auto& c : counters)
      if (c->info.name == info.name) return c;
    counters.push_back(std::make_shared<SdkCounter>(std::move(info)));
    order.emplace_back(0, counters.size() - 1);
    return counters.back();
  }
  std::shared_ptr<kavlo::metrics::HistogramBackend> f64_histogram(InstrumentInfo info) override {
    std::lock_guard lk(mu);
    for (auto& h : histograms)
      if (h->info.name == info.name) return h;
    histograms.push_back(std::make_shared<SdkHistogram>(std::move(info)));
    order.emplace_back(1, histograms.size() - 1);
    return histograms.back();
  }
  // Gauges are not matched by name: registering one twice yields two metrics. The callback runs
  // later, on whichever thread collects, so what it captures must stay valid as long as this meter
  // may be collected.
  void u64_observable_gauge(InstrumentInfo info, kavlo::metrics::U64Callback cb) override {
    std::lock_guard lk(mu);
    gauges.push_back(Gauge{std::move(info), std::move(cb), {}});
    order.emplace_back(2, gauges.size() - 1);
  }
  void f64_observable_gauge(InstrumentInfo info, kavlo::metrics::F64Callback cb) override {
    std::lock_guard lk(mu);
    gauges.push_back(Gauge{std::move(info), {}, std::move(cb)});
    order.emplace_back(2, gauges.size() - 1);
  }

  // Appends one metric per instrument that has points, in creation order. Start is the provider's
  // creation time, the beginning of the cumulative period, and now is shared by the whole
  // collection.
  void collect(pb_metrics::ScopeMetrics* out, uint64_t start, uint64_t now) {
    std::vector<std::pair<int, size_t>> ord;
    std::vector<std::shared_ptr<SdkCounter>> cs;
    std::vector<std::shared_ptr<SdkHistogram>> hs;
    std::vector<Gauge> gs;
    {
      // The lists are copied and mu is released before any callback runs. A gauge callback that
      // registers an instrument would otherwise lock mu a second time on the same thread.
      std::lock_guard lk(mu);
      ord = order;
      cs = counters;
      hs = histograms;
      gs = gauges;
    }
    for (auto [kind, i] : ord) {
      if (kind == 0) {
        auto& c = *cs[i];
        std::lock_guard lk(c.mu);
        if (c.points.points.empty()) continue;
        auto* m = new_metric(out, c.info);
        auto* sum = m->mutable_sum();
        sum->set_aggregation_temporality(pb_metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
        sum->set_is_monotonic(true);
        for (auto& [attrs, v] : c.points.points) {
          auto* p = sum->add_data_points();
          fill_attributes(p->mutable_attributes(), attrs);
          p->set_start_time_unix_nano(start);
          p->set_time_unix_nano(now);
          // The protobuf field is signed, so totals above 9223372036854775807 are exported as that
          // maximum instead of turning negative.
          p->set_as_int(static_cast<int64_t>(std::min<uint64_t>(v, std::numeric_limits<int64_t>::max())));
        }
      } else if (kind == 1) {
        auto& h = *hs[i];
        std::lock_guard lk(h.mu);
        if (h.points.points.empty()) continue;
        auto* m = new_metric(out, h.info);
        auto* hist = m->mutable_histogram();
        hist->set_aggregation_temporality(pb_metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
        for (auto& [attrs, st] : h.points.points) {
          auto* p = hist->add_data_points();
          fill_attributes(p->mutable_attributes(), attrs);
          p->set_start_time_unix_nano(start);
          p->set_time_unix_nano(now);
          p->set_count(st.count);
          p->set_sum(st.sum);
          p->set_min(st.min);
          p->set_max(st.max);
          for (uint64_t b : st.buckets) p->add_bucket_counts(b);
          for (double b : kDefaultBounds) p->add_explicit_bounds(b);
        }
      } else {
        const Gauge& g = gs[i];
        GaugeCollector col;
        // The collector has two bases with an observe overload each; the cast picks the interface
        // that this callback expects.
        if (g.u64) g.u64(static_cast<kavlo::metrics::U64Observer&>(col));
        if (g.f64) g.f64(static_cast<kavlo::metrics::F64Observer&>(col));
        if (col.points.points.empty()) continue;
        auto* m = new_metric(out, g.info);
        auto* gauge = m->mutable_gauge();
        for (auto& [attrs, v] : col.points.points) {
          auto* p = gauge->add_data_points();
          fill_attributes(p->mutable_attributes(), attrs);
          p->set_start_time_unix_nano(start);
          p->set_time_unix_nano(now);
          if (const auto* u = std::get_if<uint64_t>(&v))
            p->set_as_int(static_cast<int64_t>(std::min<uint64_t>(*u, std::numeric_limits<int64_t>::max())));
          else
            p->set_as_double(std::get<double>(v));
        }
      }
    }
  }

 private:
  static pb_metrics::Metric* new_metric(pb_metrics::ScopeMetrics* out, const InstrumentInfo& info) {
    auto* m = out->add_metrics();
    m->set_name(to_valid_utf8(info.name));
    m->set_description(to_valid_utf8(info.description));
    m->set_unit(to_valid_utf8(info.unit));
    return m;
  }

  std::mutex mu;
  std::vector<std::shared_ptr<SdkCounter>> counters;
  std::vector<std::shared_ptr<SdkHistogram>> histograms;
  std::vector<Gauge> gauges;
  std::vector<std::pair<int, size_t>> order;  // (kind, index) in creation order
};

// Records the start time but starts no thread; start() does that.
SdkMeterProvider::SdkMeterProvider(std::unique_ptr<HttpExporter> exporter, StringAttributes resource,
                                   std::chrono::milliseconds interval)
    : exporter_(std::move(exporter)),
      resource_(std::move(resource)),
      interval_(interval),
      start_unix_nanos_(now_unix_nanos()) {}

// Setting stop_ under run_mu_ keeps the reader from missing the wake-up between testing the flag
// and going to sleep. An export already running is waited for in the join.
SdkMeterProvider::~SdkMeterProvider() {
  {
    std::lock_guard lk(run_mu_);
    stop_ = true;
  }
  run_cv_.notify_all();
  kavlo::join_quietly(thread_);
}

// The same name yields the same meter, so instruments asked for from different places under one
// scope share their totals.
std::shared_ptr<kavlo::metrics::MeterBackend> SdkMeterProvider::meter(std::string_view name) {
  std::lock_guard lk(meters_mu_);
  for (auto& [n, m] : meters_)
    if (n == name) return m;
  meters_.emplace_back(std::string(name), std::make_shared<Meter>());
  return meters_.back().second;
}

// The thread uses this object directly, so it must outlive the thread; the destructor joins it.
void SdkMeterProvider::start() {
  thread_ = kavlo::spawn_named("otel-metrics-reader", [this] { run(); });
}

void SdkMeterProvider::run() {
  std::unique_lock lk(run_mu_);
  for (;;) {
    // Returns true as soon as stop_ is set, which ends the thread without a last export. False
    // means the interval has passed.
    if (run_cv_.wait_for(lk, interval_, [&] { return stop_; })) return;
    // Released during the export so that the destructor can set stop_ without waiting for the
    // network.
    lk.unlock();
    collect_and_export();
    lk.lock();
  }
}

opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest SdkMeterProvider::collect() {
  opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest req;
  std::vector<std::pair<std::string, std::shared_ptr<Meter>>> meters;
  {
    std::lock_guard lk(meters_mu_);
    // Copying the shared pointers lets meters be created while gauge callbacks run below.
    meters = meters_;
  }
  auto* rm = req.add_resource_metrics();
  fill_resource(rm->mutable_resource(), resource_);
  const uint64_t now = static_cast<uint64_t>(now_unix_nanos());
  for (auto& [name, m] : meters) {
    pb_metrics::ScopeMetrics sm;
    sm.mutable_scope()->set_name(to_valid_utf8(name));
    m->collect(&sm, static_cast<uint64_t>(start_unix_nanos_), now);
    // Scopes without a point are left out, which is how collect_and_export recognises that there
    // is nothing to send.
    if (sm.metrics_size() > 0) *rm->add_scope_metrics() = std::move(sm);
  }
  return req;
}

// Shared by the reader thread and force_flush. export_mu_ covers both collecting and posting, so
// an older snapshot cannot be sent after a newer one.
void SdkMeterProvider::collect_and_export() {
  std::lock_guard lk(export_mu_);
  auto req = collect();
  if (req.resource_metrics(0).scope_metrics_size() == 0) return;  // nothing to report
  std::string body;
  req.SerializeToString(&body);
  // The result is ignored: the totals are cumulative, so the next successful export contains what
  // this one failed to deliver. A missing exporter makes this a plain collection.
  if (exporter_) (void)exporter_->post(body);
}

void SdkMeterProvider::force_flush() { collect_and_export(); }

}  // namespace vantro::session_runtime::telemetry
