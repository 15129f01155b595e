/*
 * Passes requests for instruments on to the installed metrics provider and hands out empty
 * instruments when there is no backend. meter() looks the provider up at the time of the call, so
 * a provider installed later does not reach a Meter that was made earlier. A mutex guards the
 * provider slot.
 */
#include "kavlo/base/metrics.hpp"

#include <mutex>

namespace kavlo::metrics {

namespace {
std::mutex g_mu;
std::shared_ptr<MeterProvider> g_provider;
}  // namespace

Counter Meter::u64_counter(std::string name, std::string description, std::string unit) const {
  if (!b_) return Counter();
  return Counter(b_->u64_counter({std::move(name), std::move(description), std::move(unit)}));
}

Histogram Meter::f64_histogram(std::string name, std::string description, std::string unit) const {
  if (!b_) return Histogram();
  return Histogram(b_->f64_histogram({std::move(name), std::move(description), std::move(unit)}));
}

void Meter::u64_observable_gauge(std::string name, std::string description, std::string unit,
                                 U64Callback callback) const {
  // Without a backend the callback is simply dropped and never runs.
  if (b_) b_->u64_observable_gauge({std::move(name), std::move(description), std::move(unit)}, std::move(callback));
}

void Meter::f64_observable_gauge(std::string name, std::string description, std::string unit,
                                 F64Callback callback) const {
  if (b_) b_->f64_observable_gauge({std::move(name), std::move(description), std::move(unit)}, std::move(callback));
}

void set_meter_provider(std::shared_ptr<MeterProvider> provider) {
  std::lock_guard lk(g_mu);
  g_provider = std::move(provider);
}

std::shared_ptr<MeterProvider> meter_provider() {
  std::lock_guard lk(g_mu);
  return g_provider;
}

Meter meter(std::string_view name) {
  // The local copy keeps the provider alive during the call even if another thread replaces it.
  auto p = meter_provider();
  return p ? Meter(p->meter(name)) : Meter();
}

}  // namespace kavlo::metrics
