// Metric instruments over the process-wide meter provider.
//
// The telemetry set-up installs a provider when metrics export is
// configured; until then (and for good when it is not) every meter and
// instrument is a no-op. An instrument takes the provider present when it is
// created, so create instruments after the set-up.
//
//   auto meter = kavlo::metrics::meter("vantro_models.inference");
//   auto runs = meter.u64_counter("vantro.model.inference.count", "", "1");
//   runs.add(1, {{"model", "gliner"}, {"operation", "predict"}});
//   meter.f64_observable_gauge("vantro.cpu", "", "1", [](kavlo::metrics::F64Observer& o) {
//     o.observe(0.25, {{"core", "all"}});
//   });
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kavlo/base/log.hpp"

namespace kavlo::metrics {

using Attributes = std::vector<log::Field>;

struct InstrumentInfo {
  std::string name;
  std::string description;
  std::string unit;
};

class U64Observer {
 public:
  virtual ~U64Observer() = default;
  virtual void observe(uint64_t value, const Attributes& attributes = {}) = 0;
};
class F64Observer {
 public:
  virtual ~F64Observer() = default;
  virtual void observe(double value, const Attributes& attributes = {}) = 0;
};
using U64Callback = std::function<void(U64Observer&)>;
using F64Callback = std::function<void(F64Observer&)>;

// What a provider implements.
class CounterBackend {
 public:
  virtual ~CounterBackend() = default;
  virtual void add(uint64_t value, const Attributes& attributes) = 0;
};
class HistogramBackend {
 public:
  virtual ~HistogramBackend() = default;
  virtual void record(double value, const Attributes& attributes) = 0;
};
class MeterBackend {
 public:
  virtual ~MeterBackend() = default;
  virtual std::shared_ptr<CounterBackend> u64_counter(InstrumentInfo info) = 0;
  virtual std::shared_ptr<HistogramBackend> f64_histogram(InstrumentInfo info) = 0;
  // Callbacks run at every collection, on the collecting thread.
  virtual void u64_observable_gauge(InstrumentInfo info, U64Callback callback) = 0;
  virtual void f64_observable_gauge(InstrumentInfo info, F64Callback callback) = 0;
};
class MeterProvider {
 public:
  virtual ~MeterProvider() = default;
  virtual std::shared_ptr<MeterBackend> meter(std::string_view name) = 0;
  // Collects and exports now.
  virtual void force_flush() {}
};

// Handles used by instrumented code; default-constructed ones do nothing.
class Counter {
 public:
  Counter() = default;
  explicit Counter(std::shared_ptr<CounterBackend> b) : b_(std::move(b)) {}
  void add(uint64_t value, const Attributes& attributes = {}) const {
    if (b_) b_->add(value, attributes);
  }

 private:
  std::shared_ptr<CounterBackend> b_;
};

class Histogram {
 public:
  Histogram() = default;
  explicit Histogram(std::shared_ptr<HistogramBackend> b) : b_(std::move(b)) {}
  void record(double value, const Attributes& attributes = {}) const {
    if (b_) b_->record(value, attributes);
  }

 private:
  std::shared_ptr<HistogramBackend> b_;
};

class Meter {
 public:
  Meter() = default;
  explicit Meter(std::shared_ptr<MeterBackend> b) : b_(std::move(b)) {}
  bool is_noop() const { return b_ == nullptr; }
  Counter u64_counter(std::string name, std::string description = {}, std::string unit = {}) const;
  Histogram f64_histogram(std::string name, std::string description = {}, std::string unit = {}) const;
  void u64_observable_gauge(std::string name, std::string description, std::string unit,
                            U64Callback callback) const;
  void f64_observable_gauge(std::string name, std::string description, std::string unit,
                            F64Callback callback) const;

 private:
  std::shared_ptr<MeterBackend> b_;
};

void set_meter_provider(std::shared_ptr<MeterProvider> provider);
// nullptr while none is installed.
std::shared_ptr<MeterProvider> meter_provider();
// A meter of the installed provider, or a no-op meter.
Meter meter(std::string_view name);

}  // namespace kavlo::metrics
