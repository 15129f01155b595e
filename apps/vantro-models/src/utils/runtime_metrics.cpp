/*
 * Keeps one process-wide sink for inference timings, replaced under a mutex; measurements are
 * dropped while none is set.
 */
#include "vantro/models/utils/runtime_metrics.hpp"

#include <memory>
#include <mutex>

namespace vantro::models {
namespace {
std::mutex g_mu;
std::shared_ptr<const RuntimeInferenceSink> g_sink;
}  // namespace

void set_runtime_inference_sink(RuntimeInferenceSink sink) {
  auto p = sink ? std::make_shared<const RuntimeInferenceSink>(std::move(sink)) : nullptr;
  std::lock_guard lk(g_mu);
  g_sink = std::move(p);
}

void record_runtime_inference(std::string_view model, std::string_view operation, double seconds) {
  std::shared_ptr<const RuntimeInferenceSink> sink;
  {
    // The sink runs after the mutex is released, so it may replace itself without deadlock, and
    // this copy keeps it alive meanwhile.
    std::lock_guard lk(g_mu);
    sink = g_sink;
  }
  if (sink) (*sink)(model, operation, seconds);
}

}  // namespace vantro::models
