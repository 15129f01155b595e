/*
 * Decides how likely it is that a speaker has finished, using a classifier over the last 8 seconds
 * of audio. The model lives in a process-wide holder, while each detector owns only its own ring
 * of samples. Creation reads the sample rate from the model, because the window size depends on
 * it. Audio is then pushed in chunks of any length, and a prediction copies the window, runs the
 * classifier under the runtime's lock and turns the logit into a probability.
 */
#include "vantro/models/turn_detector/model.hpp"

#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "kavlo/base/log.hpp"
#include "vantro/models/embedded_models/embedded_models.hpp"
#include "vantro/models/telemetry_bridge/telemetry_bridge.hpp"
#include "vantro/models/utils/text.hpp"

namespace vantro::models {
namespace {

constexpr const char* kTarget = "vantro_models::turn_detector::model";
const WhisperClassifierParams kParams{"auto", 4};

// Covers a missing error text and bytes that are not valid UTF-8, so the message can always be
// formatted.
std::string last_error_text() {
  const char* e = whisper_classifier_last_error();
  return e == nullptr ? "<unavailable>" : kavlo::lossy_utf8(e);
}

}  // namespace

// Takes the model image through a function, so a caller can supply one other than the embedded
// model.
kavlo::Result<std::unique_ptr<SmartTurnRuntime>> init_smart_turn_runtime(
    const std::function<std::span<const uint8_t>()>& image) {
  KLOG_INFO(kTarget, "Creating smart turn GGML runtime...");
  const std::span<const uint8_t> bytes = image();
  auto rt = std::make_unique<SmartTurnRuntime>();
  rt->context = whisper_classifier_context_create_from_buffer(bytes.data(), bytes.size(), &kParams);
  if (rt->context == nullptr) return kavlo::failf("create turn detector runtime failed: {}", last_error_text());
  rt->sample_rate = whisper_classifier_sample_rate(rt->context);
  KLOG_INFO(kTarget, "Loaded smart-turn GGUF model from embedded buffer",
            {{"buffer_size", static_cast<uint64_t>(bytes.size())}, {"sample_rate", rt->sample_rate}});
  return rt;
}

kavlo::Result<std::unique_ptr<SmartTurnRuntime>> init_smart_turn_runtime() {
  return init_smart_turn_runtime([] { return embedded_smart_turn_gguf(); });
}

GlobalModel<SmartTurnRuntime>& smart_turn_holder() {
  static GlobalModel<SmartTurnRuntime> holder(ShutdownStep::SmartTurn, [] { return init_smart_turn_runtime(); });
  return holder;
}

kavlo::Result<ModelGuard<SmartTurnRuntime>> global_smart_turn_model() { return smart_turn_holder().get(); }

TurnDetector::TurnDetector(GlobalModel<SmartTurnRuntime>& holder, uint64_t sample_rate)
    : holder_(&holder),
      ring_(static_cast<size_t>(8 * sample_rate)),
      max_samples_(8 * sample_rate),
      sample_rate_(sample_rate) {}

kavlo::Result<TurnDetector> TurnDetector::create() { return create(smart_turn_holder()); }

kavlo::Result<TurnDetector> TurnDetector::create(GlobalModel<SmartTurnRuntime>& holder) {
  int32_t rate = 0;
  {
    // The inner scope ends the guard and the lock once the rate is copied, so the detector is
    // built without holding the model.
    auto guard = holder.get();
    if (!guard) return kavlo::fail(std::move(guard.error()));
    std::lock_guard lk((*guard)->lock);
    rate = (*guard)->sample_rate;
  }
  // A rate of 0 would give an empty ring, and push_audio would then take a remainder by zero.
  if (rate <= 0) return kavlo::fail("turn detector invalid window configuration");
  return TurnDetector(holder, static_cast<uint64_t>(rate));
}

void TurnDetector::push_audio(const float* samples, size_t n) {
  if (n == 0 || samples == nullptr) return;
  if (size_ + n > max_samples_) {
    // Drops just enough old samples, but never more than there are. With 128000 kept, a push of
    // 100 drops 100, and a push of 160000 drops all 128000.
    const size_t drop = static_cast<size_t>(std::min<uint64_t>(size_ + n - max_samples_, size_));
    head_ = (head_ + drop) % ring_.size();
    size_ -= drop;
  }
  // The ring grows to the size of the push, so size_ may exceed the window for a while. After
  // 160000 samples, a further push of 100 drops 32100 and brings it back to 128000.
  if (size_ + n > ring_.size()) {
    // Only a push longer than the window gets here, with nothing kept.
    ring_.assign(n, 0.0f);
    head_ = 0;
  }
  for (size_t i = 0; i < n; ++i) ring_[(head_ + size_ + i) % ring_.size()] = samples[i];
  size_ += n;
}

std::vector<float> TurnDetector::window() const {
  std::vector<float> w(static_cast<size_t>(max_samples_), 0.0f);
  const size_t take = std::min<size_t>(size_, w.size());
  const size_t first = size_ - take;  // skip what does not fit
  // Right-aligns the newest audio behind leading zeros: 48000 samples in a window of 128000 start
  // at index 80000.
  for (size_t i = 0; i < take; ++i) w[w.size() - take + i] = ring_[(head_ + first + i) % ring_.size()];
  return w;
}

kavlo::Result<float> TurnDetector::predict() {
  const std::vector<float> w = window();
  // The clock starts before the model is fetched, so the recorded time includes any wait for the
  // lock.
  const auto start = std::chrono::steady_clock::now();
  float logit = 0.0f;
  {
    // Fetched anew for each prediction, so a holder that has shut down gives its error here.
    auto guard = holder_->get();
    if (!guard) return kavlo::fail(std::move(guard.error()));
    const SmartTurnRuntime& rt = **guard;
    std::lock_guard lk(rt.lock);
    if (whisper_classifier_infer_logits_from_pcm_f32(rt.context, w.data(), w.size(), rt.sample_rate, &logit, 1) != 0)
      return kavlo::failf("turn detector inference failed: {}", last_error_text());
  }
  const double seconds =
      std::max(0.0, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  // The same two instruments the model library's calls record into.
  telemetry_bridge::cpp_metric_duration("smart-turn", "infer", nullptr, seconds);
  // Reached only after a successful inference, since the failures above return early, and with the
  // lock already released.
  telemetry_bridge::cpp_metric_count(1, "smart-turn", "infer", nullptr);
  // The logistic function maps a logit of 0 to 0.5 and larger logits towards 1.
  return 1.0f / (1.0f + std::exp(-logit));
}

}  // namespace vantro::models
