// The meeting engine's default parts over the process-wide models and the
// ASR recognition with the configured language.
#include "vantro/voice_engine/meeting/engine.hpp"

#include <algorithm>
#include <climits>
#include <mutex>

#include "kavlo/base/log.hpp"
#include "vantro/models/vad/silero.hpp"

namespace vantro::voice_engine::meeting {

namespace vm = vantro::models;

// Mode 1 resolves a language from the configured list and the model kind. In other modes the back
// end receives no language.
AsrText transcribe_with_language(const MeetingAsrEngine& asr, std::span<const float> samples,
                                     uint8_t asr_language_mode) {
  if (!asr.engine.backend) return kavlo::fail("ASR back end missing");
  std::optional<std::string> language;
  if (asr_language_mode == 1) language = resolve_asr_language(asr.engine.languages, asr.engine.model_kind, std::nullopt);
  return asr.engine.backend->transcribe(samples, asr.engine.model_kind, language);
}

namespace {

class SileroFrameVoice final : public FrameVoiceActivity {
 public:
  explicit SileroFrameVoice(vm::vad::SileroVad vad) : vad_(std::move(vad)) {}
  kavlo::Result<float> probability(std::span<const float> frame) override {
    return vad_.detect_voice(frame.data(), frame.size());
  }

 private:
  vm::vad::SileroVad vad_;
};

// Adapts the live batch functions to DiarizerBatch and shares ownership of the batch, which
// therefore lives at least as long as this object.
class SortformerLiveBatch final : public DiarizerBatch {
 public:
  explicit SortformerLiveBatch(std::shared_ptr<vm::LiveSortformerBatch> b) : b_(std::move(b)) {}
  std::array<SpeakerFrameProbs, 2> push(const float* mic, const float* sys, size_t n) override {
    return vm::push_live_sortformer_batch(*b_, mic, sys, n);
  }
  std::array<SpeakerFrameProbs, 2> flush() override { return vm::flush_live_sortformer_batch(*b_); }
  void set_quiet(int track, uint64_t quiet_from, uint64_t heard_until) override {
    vm::set_live_sortformer_batch_quiet(*b_, track, quiet_from, heard_until);
  }

 private:
  std::shared_ptr<vm::LiveSortformerBatch> b_;
};

constexpr float kThreshold = 0.5f;

// Appends a library result's rows to `into` and frees it.
void take_result(SortformerResult* r, SpeakerFrameProbs& into) {
  // A null result adds nothing, so callers can hand over whatever the library left in their result
  // slots.
  if (!r) return;
  int32_t frames = 0, speakers = 0;
  const float* p = sortformer_result_probs(r, &frames, &speakers);
  if (p && frames > 0 && speakers > 0) {
    // The first rows taken set the width; rows of another width would break the flat frames x
    // speakers layout.
    if (into.n_frames > 0 && into.n_speakers != speakers) {
      KLOG_WARN("vantro_models::diarization::sortformer", "sortformer speaker count changed between results; keeping the first rows",
                {{"previous", into.n_speakers}, {"current", speakers}});
    } else {
      into.probs.insert(into.probs.end(), p, p + size_t(frames) * size_t(speakers));
      into.n_frames += frames;
      into.n_speakers = speakers;
    }
  }
  // Also reached when the rows were not taken. The wanted values have been copied by now, and p is
  // not read again.
  sortformer_result_free(r);
}

// Owns the library's batch handle from construction and frees it in the destructor. Results come
// back per track, with the microphone at index 0 and the system at 1, the order BatchDiarizer
// expects.
class SortformerBatch final : public DiarizerBatch {
 public:
  SortformerBatch(SortformerStreamBatch* b) : b_(b) {}
  ~SortformerBatch() override { sortformer_stream_batch_free(b_); }
  std::array<SpeakerFrameProbs, 2> push(const float* mic, const float* sys, size_t n) override {
    std::array<SpeakerFrameProbs, 2> out;
    // The library takes the length as int32_t, so a larger block would not survive the cast; it
    // yields two empty results, as an empty block does.
    if (n == 0 || n > size_t(INT32_MAX)) return out;
    const float* pcm[2] = {mic, sys};
    // Starting from null means that a slot the library does not fill reads as no rows for that
    // track.
    SortformerResult* res[2] = {nullptr, nullptr};
    sortformer_stream_batch_push(b_, pcm, int32_t(n), res, kThreshold);
    for (int i = 0; i < 2; ++i) take_result(res[i], out[i]);
    return out;
  }
  std::array<SpeakerFrameProbs, 2> flush() override {
    std::array<SpeakerFrameProbs, 2> out;
    SortformerResult* res[2] = {nullptr, nullptr};
    sortformer_stream_batch_flush(b_, res, kThreshold);
    for (int i = 0; i < 2; ++i) take_result(res[i], out[i]);
    return out;
  }

 private:
  SortformerStreamBatch* b_;
};

// Runs whole recordings on the shared Sortformer runtime. The guard is held as long as the object
// lives, and the library calls made here take the runtime's lock, as other users may work with the
// same handle.
class SortformerOffline final : public OfflineDiarizer {
 public:
  explicit SortformerOffline(vm::ModelGuard<vm::SortformerRuntime> rt) : rt_(std::move(rt)) {}

  kavlo::Result<SpeakerFrameProbs> diarize(std::span<const float> samples) override {
    if (samples.size() > size_t(INT32_MAX)) return kavlo::fail("sortformer input too long");
    SortformerResult* r = nullptr;
    {
      // The lock covers just the model call; the result is copied after it is released.
      std::lock_guard lk(rt_->lock);
      r = sortformer_diarize(rt_->handle(), samples.data(), int32_t(samples.size()), int32_t(kSampleRate), kThreshold);
    }
    // Null is an error here, whereas the streaming calls treat it as no rows.
    if (!r) return kavlo::fail("sortformer_diarize returned null");
    SpeakerFrameProbs out;
    take_result(r, out);
    return out;
  }

  kavlo::Result<SpeakerFrameProbs> diarize_streaming(std::span<const float> samples) override {
    if (samples.size() > size_t(INT32_MAX)) return kavlo::fail("sortformer input too long");
    const SortformerStreamConfig cfg = sortformer_stream_config_default();
    // Held from creation to release of the stream, so other users of this lock wait for the whole
    // recording.
    std::lock_guard lk(rt_->lock);
    SortformerStream* s = sortformer_stream_create(rt_->handle(), &cfg);
    if (!s) return kavlo::fail("sortformer_stream_create returned null");
    SpeakerFrameProbs out;
    // The whole input goes in as one push. The flush then yields the rows still held back, which
    // are appended to the same matrix, so the order of these two calls is the order of the frames.
    take_result(sortformer_stream_push(s, samples.data(), int32_t(samples.size()), kThreshold), out);
    take_result(sortformer_stream_flush(s, kThreshold), out);
    sortformer_stream_free(s);
    return out;
  }

  kavlo::Result<std::unique_ptr<DiarizerBatch>> create_batch() override {
    const SortformerStreamConfig cfg = sortformer_stream_config_default();
    SortformerStreamBatch* b = nullptr;
    {
      std::lock_guard lk(rt_->lock);
      // Two tracks, matching the two-element arrays in SortformerBatch.
      b = sortformer_stream_batch_create(rt_->handle(), &cfg, 2);
    }
    if (!b) return kavlo::fail("sortformer_stream_batch_create returned null");
    return std::unique_ptr<DiarizerBatch>(std::make_unique<SortformerBatch>(b));
  }

 private:
  vm::ModelGuard<vm::SortformerRuntime> rt_;
};

}  // namespace

// The factory keeps a reference to the holder, which must outlive it, and turns to the holder when
// called, so a model failure surfaces there as an error. Just `both` is set in the pair, which
// sends BatchDiarizer down its shared-session path.
LiveDiarizerFactory live_diarizer_on(vm::GlobalModel<vm::SortformerRuntime>& holder) {
  return [&holder]() -> kavlo::Result<LiveDiarizerPair> {
    auto both = vm::create_live_sortformer_batch(holder);
    if (!both) return kavlo::fail(std::move(both.error()));
    LiveDiarizerPair p;
    p.both = std::make_unique<SortformerLiveBatch>(std::move(*both));
    return p;
  };
}

// Under the same lifetime rule as the live factory, each successful call returns a new diarizer
// with its own guard on the runtime.
OfflineDiarizerFactory offline_diarizer_on(vm::GlobalModel<vm::SortformerRuntime>& holder) {
  return [&holder]() -> kavlo::Result<std::unique_ptr<OfflineDiarizer>> {
    auto rt = holder.get();
    if (!rt) return kavlo::fail(std::move(rt.error()));
    return std::unique_ptr<OfflineDiarizer>(std::make_unique<SortformerOffline>(std::move(*rt)));
  };
}

MeetingEngineParts default_meeting_engine_parts() {
  MeetingEngineParts p;
  p.voice_activity = []() -> kavlo::Result<std::unique_ptr<FrameVoiceActivity>> {
    // Each call makes a new detector. Silero carries state from one frame to the next, so two
    // tracks must not share one.
    auto vad = vm::vad::SileroVad::create(1);
    if (!vad) return kavlo::fail(std::move(vad.error()));
    return std::unique_ptr<FrameVoiceActivity>(std::make_unique<SileroFrameVoice>(std::move(*vad)));
  };
  p.end_of_turn = make_model_turn_detector;
  // The live and offline factories use the same process-wide holder, and so the same model.
  p.live_diarizer = live_diarizer_on(vm::sortformer_holder());
  p.offline_diarizer = offline_diarizer_on(vm::sortformer_holder());
  p.make_asr = [](const AsrEngineSettings& s) { return make_asr_engine(s); };
  // This interface has no values for the third and fifth arguments, so they are passed as empty.
  p.cleanup = [](const std::string& text, const std::optional<std::string>& system_prompt,
                 const std::optional<std::string>& context, const std::optional<std::string>& language) {
    return llm_cleanup::cleanup_transcript_blocking(text, system_prompt, std::nullopt, context, std::nullopt,
                                                    language);
  };
  p.batch_cleanup = [](const std::vector<std::string>& segments, const std::optional<std::string>& prompt,
                       const std::vector<std::string>& context) {
    return llm_cleanup::batch_cleanup(segments, prompt, context);
  };
  return p;
}

}  // namespace vantro::voice_engine::meeting
