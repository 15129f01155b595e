/*
 * Shuts models down step by step, so that one group is fully released before the next is touched.
 * Holders are registered under a step with attach and removed with detach; run goes through the
 * steps in ascending order, and reopen lets the drained ones load again. The holder lists, step
 * actions and drained flags are shared state guarded by mu_. The free functions at the end work on
 * one process-wide instance.
 */
#include "vantro/models/global_model/global_model.hpp"

#include <algorithm>

#include "kavlo/base/log.hpp"

namespace vantro::models {
namespace {
constexpr const char* kTarget = "vantro_models::global_model";
}

namespace detail {

void log_rejected() { KLOG_WARN(kTarget, "model accessed after shutdown started \xE2\x80\x94 rejecting"); }

void log_blocked(uint64_t active_refs) {
  KLOG_WARN(kTarget, "shutdown blocked: model still has active references \xE2\x80\x94 waiting for in-flight inference to complete",
            {{"active_refs", active_refs}});
}

void log_still_waiting(uint64_t active_refs, uint64_t waited_ms) {
  KLOG_WARN(kTarget, "shutdown still waiting for active model references to drain",
            {{"active_refs", active_refs}, {"waited_ms", waited_ms}});
}

void log_released(uint64_t waited_ms) {
  KLOG_INFO(kTarget, "shutdown: all model references released", {{"waited_ms", waited_ms}});
}

}  // namespace detail

ModelShutdown::ModelShutdown(kavlo::Clock& clock) : clock_(clock) {}

// Adding the holder and reading the flag happen under one lock, so a holder is either in the list
// that run copies or is told by a true result that its step is already drained.
bool ModelShutdown::attach(ShutdownStep step, detail::Drainable* holder) {
  std::lock_guard lk(mu_);
  const int i = static_cast<int>(step);
  holders_[i].push_back(holder);
  return drained_[i];
}

void ModelShutdown::detach(ShutdownStep step, detail::Drainable* holder) {
  std::lock_guard lk(mu_);
  auto& v = holders_[static_cast<int>(step)];
  v.erase(std::remove(v.begin(), v.end(), holder), v.end());
}

void ModelShutdown::set_step_action(ShutdownStep step, std::function<void()> action) {
  std::lock_guard lk(mu_);
  actions_[static_cast<int>(step)] = std::move(action);
}

void ModelShutdown::run() {
  KLOG_INFO("vantro_models::batch_scheduler", "Batch scheduler shutdown requested (threads join on process exit)");
  for (int i = 0; i < kShutdownStepCount; ++i) {
    std::vector<detail::Drainable*> holders;
    std::function<void()> action;
    {
      // Marked drained before draining: a holder created from now on starts
      // refused. The lock is not held while waiting.
      std::lock_guard lk(mu_);
      drained_[i] = true;
      holders = holders_[i];
      action = actions_[i];
    }
    // The action comes before the holders of its step, so whatever it stops is stopped before they
    // are drained. A step without an action holds an empty function and skips this.
    if (action) action();
    // Holders are drained one after another, so one that is still referenced delays the rest of
    // its step and all later steps.
    for (detail::Drainable* h : holders) h->drain_and_release(clock_);
  }
}

void ModelShutdown::reopen() {
  std::lock_guard lk(mu_);
  for (int i = 0; i < kShutdownStepCount; ++i) {
    // Without an earlier run no step is marked, and the call changes nothing.
    if (!drained_[i]) continue;
    drained_[i] = false;
    for (detail::Drainable* h : holders_[i]) h->reopen();
  }
}

ModelShutdown& global_model_shutdown() {
  static ModelShutdown s;
  return s;
}

void shutdown_global_models() { global_model_shutdown().run(); }

void reopen_global_models() { global_model_shutdown().reopen(); }

void set_llm_worker_stopper(std::function<void()> stop) {
  global_model_shutdown().set_step_action(ShutdownStep::LlmWorker, std::move(stop));
}

}  // namespace vantro::models
