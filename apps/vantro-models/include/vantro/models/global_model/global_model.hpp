// Process-wide holders of the large models and their ordered shutdown.
//
// Each large model lives in one GlobalModel<R> (R: the model's runtime
// record). The first get() runs the model's initialisation routine on the
// calling thread (later callers wait for that run; a failed run is retried
// by the next get()), and every get() hands out a counted ModelGuard. At
// shutdown a holder refuses new callers, waits for the guards in flight to
// come back (polling every 10 ms, warning once a second) and only then
// deletes R.
//
// shutdown_global_models() drains every holder in a fixed order of steps;
// holders attach themselves to their step when they are created, and a
// holder created after its step was drained starts out refused, so a model
// that was never used can't be loaded after shutdown either. reopen_global_models()
// (a new runtime after a shutdown) lets every holder load its model afresh.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "kavlo/base/clock.hpp"
#include "kavlo/base/error.hpp"

namespace vantro::models {

// The drain order of shutdown_global_models.
enum class ShutdownStep : int {
  Sortformer = 0,
  Qwen3Asr,
  Parakeet,
  LangId,
  SmartTurn,
  LlmWorker,  // not a holder: the local LLM worker is stopped here
  Gliner,
  HotwordRetrieval,
};
inline constexpr int kShutdownStepCount = 8;

namespace detail {
class Drainable {
 public:
  virtual ~Drainable() = default;
  // Refuses new callers, waits for the guards in flight, releases the model.
  virtual void drain_and_release(kavlo::Clock& clock) = 0;
  // After a drain: accepts callers again and loads afresh on the next get().
  virtual void reopen() = 0;
};

// The log events of holders (target vantro_models::global_model).
void log_rejected();
void log_blocked(uint64_t active_refs);
void log_still_waiting(uint64_t active_refs, uint64_t waited_ms);
void log_released(uint64_t waited_ms);
}  // namespace detail

// The ordered shutdown of a set of holders. The process uses one
// (global_model_shutdown); tests make their own.
class ModelShutdown {
 public:
  explicit ModelShutdown(kavlo::Clock& clock = kavlo::Clock::real());
  ModelShutdown(const ModelShutdown&) = delete;
  ModelShutdown& operator=(const ModelShutdown&) = delete;

  // Adds a holder to its step; returns true when that step was already
  // drained (the holder must then refuse every caller).
  bool attach(ShutdownStep step, detail::Drainable* holder);
  void detach(ShutdownStep step, detail::Drainable* holder);
  // What runs at a step besides draining its holders (the LLM worker stop).
  void set_step_action(ShutdownStep step, std::function<void()> action);

  // Logs the batch-scheduler notice, then drains every step in order;
  // blocks until all are released. A second run finds nothing to do.
  void run();
  // Undoes run(): every step accepts holders and callers again. Not to be
  // called while run() is under way.
  void reopen();

 private:
  kavlo::Clock& clock_;
  std::mutex mu_;
  std::array<std::vector<detail::Drainable*>, kShutdownStepCount> holders_;
  std::array<std::function<void()>, kShutdownStepCount> actions_;
  std::array<bool, kShutdownStepCount> drained_{};
};

ModelShutdown& global_model_shutdown();

// Releases every process-wide model in the fixed order (see ShutdownStep).
void shutdown_global_models();
// After shutdown_global_models: the process-wide models can be loaded again.
void reopen_global_models();

// Installs the local LLM worker's stop (called at ShutdownStep::LlmWorker).
void set_llm_worker_stopper(std::function<void()> stop);

// A counted reference to a held model; the model stays alive while it exists.
template <typename R>
class ModelGuard {
 public:
  ModelGuard(const R* record, std::atomic<uint64_t>* refs) : record_(record), refs_(refs) {}
  ModelGuard(ModelGuard&& o) noexcept : record_(std::exchange(o.record_, nullptr)), refs_(std::exchange(o.refs_, nullptr)) {}
  ModelGuard& operator=(ModelGuard&& o) noexcept {
    if (this != &o) {
      release();
      record_ = std::exchange(o.record_, nullptr);
      refs_ = std::exchange(o.refs_, nullptr);
    }
    return *this;
  }
  ModelGuard(const ModelGuard&) = delete;
  ModelGuard& operator=(const ModelGuard&) = delete;
  ~ModelGuard() { release(); }

  const R& operator*() const { return *record_; }
  const R* operator->() const { return record_; }
  const R* get() const { return record_; }

 private:
  void release() {
    if (refs_) refs_->fetch_sub(1, std::memory_order_seq_cst);
    refs_ = nullptr;
    record_ = nullptr;
  }
  const R* record_;
  std::atomic<uint64_t>* refs_;
};

template <typename R>
class GlobalModel final : public detail::Drainable {
 public:
  using Init = std::function<kavlo::Result<std::unique_ptr<R>>()>;

  GlobalModel(ShutdownStep step, Init init, ModelShutdown& shutdown = global_model_shutdown())
      : step_(step), init_(std::move(init)), shutdown_(shutdown), process_wide_(&shutdown == &global_model_shutdown()) {
    if (shutdown_.attach(step_, this)) shutting_down_.store(true, std::memory_order_seq_cst);
  }
  // A process-wide holder that was never drained leaves its model in place:
  // at process exit the libraries it points into may already be torn down.
  // Other holders release what they still hold.
  ~GlobalModel() override {
    shutdown_.detach(step_, this);
    if (!process_wide_) delete instance_.exchange(nullptr, std::memory_order_acq_rel);
  }
  GlobalModel(const GlobalModel&) = delete;
  GlobalModel& operator=(const GlobalModel&) = delete;

  kavlo::Result<ModelGuard<R>> get() {
    if (shutting_down_.load(std::memory_order_seq_cst)) return reject();
    active_refs_.fetch_add(1, std::memory_order_seq_cst);
    if (shutting_down_.load(std::memory_order_seq_cst)) {
      active_refs_.fetch_sub(1, std::memory_order_seq_cst);
      return reject();
    }
    if (!done_.load(std::memory_order_acquire)) {
      std::lock_guard lk(init_mu_);
      if (!done_.load(std::memory_order_relaxed)) {
        kavlo::Result<std::unique_ptr<R>> built = init_();
        if (!built) {
          active_refs_.fetch_sub(1, std::memory_order_seq_cst);
          return kavlo::fail(std::move(built.error()));
        }
        instance_.store(built->release(), std::memory_order_release);
        done_.store(true, std::memory_order_release);
      }
    }
    if (shutting_down_.load(std::memory_order_seq_cst)) {
      active_refs_.fetch_sub(1, std::memory_order_seq_cst);
      return reject();
    }
    return ModelGuard<R>(instance_.load(std::memory_order_acquire), &active_refs_);
  }

  // True while a model is held (loaded and not yet released).
  bool loaded() const { return instance_.load(std::memory_order_acquire) != nullptr; }
  uint64_t active_refs() const { return active_refs_.load(std::memory_order_seq_cst); }
  // True once the shutdown has started draining this holder.
  bool shutting_down() const { return shutting_down_.load(std::memory_order_seq_cst); }

 private:
  static kavlo::Result<ModelGuard<R>> reject() {
    detail::log_rejected();
    return kavlo::fail("model is shutting down");
  }

  void drain_and_release(kavlo::Clock& clock) override {
    shutting_down_.store(true, std::memory_order_seq_cst);
    uint64_t waited_ms = 0;
    for (uint64_t refs; (refs = active_refs_.load(std::memory_order_seq_cst)) != 0;) {
      if (waited_ms == 0)
        detail::log_blocked(refs);
      else if (waited_ms % 1000 == 0)
        detail::log_still_waiting(refs, waited_ms);
      clock.sleep_for(std::chrono::milliseconds(10));
      waited_ms += 10;
    }
    if (waited_ms > 0) detail::log_released(waited_ms);
    delete instance_.exchange(nullptr, std::memory_order_acq_rel);
  }

  void reopen() override {
    std::lock_guard lk(init_mu_);
    if (!shutting_down_.load(std::memory_order_seq_cst)) return;
    done_.store(false, std::memory_order_release);
    shutting_down_.store(false, std::memory_order_seq_cst);
  }

  const ShutdownStep step_;
  Init init_;
  ModelShutdown& shutdown_;
  const bool process_wide_;
  std::mutex init_mu_;
  std::atomic<bool> done_{false};
  std::atomic<R*> instance_{nullptr};
  std::atomic<uint64_t> active_refs_{0};
  std::atomic<bool> shutting_down_{false};
};

}  // namespace vantro::models
