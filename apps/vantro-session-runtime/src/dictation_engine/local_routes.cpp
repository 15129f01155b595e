/*
 * Turns a dictation request into engine settings, an engine and a worker, and wraps the worker in
 * a streaming or a oneshot route. The session pushes frames into the route, may poll for progress
 * and ends with finish(), which releases the worker handle, so no frame and no second finish() may
 * follow it. Both kinds publish AsrStarted and AsrCompleted around the final wait. The rest loads
 * and warms the models ahead of a dictation, with process-wide flags that skip warm-ups already
 * done.
 */
#include "vantro/session_runtime/dictation_engine/local_routes.hpp"

#include <mutex>

#include <fmt/format.h>

#include "kavlo/base/log.hpp"
#include "kavlo/base/utf8.hpp"
#include "vantro/models/asr/parakeet.hpp"
#include "vantro/models/asr/qwen3_asr.hpp"
#include "vantro/models/lang_id/lang_id.hpp"
#include "vantro/session_runtime/dictation_engine/oneshot_retrieval.hpp"

namespace vantro::session_runtime {

namespace {

void publish(const DictationPhasePublisher& p, DictationLifecyclePhase phase,
             const std::optional<AsrFinalizationMetrics>& metrics = std::nullopt) {
  if (p) p(phase, metrics);
}

class StreamingRoute final : public DictationRoute {
 public:
  StreamingRoute(std::unique_ptr<StreamingDictation> r, DictationPhasePublisher phases,
                 std::shared_ptr<AsrBackend> recogniser)
      : r_(std::move(r)), phases_(std::move(phases)), recogniser_(std::move(recogniser)) {}

  void set_hot_words(std::vector<std::string> words) override {
    if (recogniser_) recogniser_->set_hot_words(std::move(words));
  }

  void push_frame(const std::vector<float>& frame, uint64_t sequence_id, float vad, double audio_seconds) override {
    push_dictation_frame(*r_, frame, sequence_id, vad, audio_seconds);
    if (r_->held_final) return;
    // Drains without blocking. Progress is overwritten, not queued: if three updates are waiting,
    // poll_progress() sees just the third.
    for (;;) {
      auto u = r_->updates.try_recv();
      if (!u) break;
      if (auto* p = std::get_if<StreamingProgress>(&*u)) {
        progress_ = DictationRouteProgress{std::move(p->state), std::move(p->error)};
      } else {
        // The worker can be done before finish() is called; its final is parked here, since an
        // update taken off the channel cannot be read again.
        r_->held_final = std::move(std::get<StreamingFinal>(*u));
        break;
      }
    }
  }

  std::optional<DictationRouteProgress> poll_progress() override { return std::exchange(progress_, std::nullopt); }

  // Uses the parked final if there is one, otherwise asks the worker for it and blocks until it
  // comes. A failure is returned only when the worker is gone; a recognition error travels inside
  // the DictationRouteFinal, next to whatever text there is.
  kavlo::Result<DictationRouteFinal> finish() override {
    publish(phases_, DictationLifecyclePhase::AsrStarted);
    std::optional<std::string> fallback;
    if (r_->frames_lost) fallback = AsrError::input_dropped().display();
    std::optional<StreamingFinal> fin = std::exchange(r_->held_final, std::nullopt);
    if (!fin) {
      if (!r_->frames.send(StreamingCommand(StreamingFinish{last_seq_, last_time_})))
        return disconnected();
      // Progress still queued ahead of the final is dropped here; a closed channel is the other
      // way out of the loop.
      for (;;) {
        auto u = r_->updates.recv();
        if (!u) return disconnected();
        if (auto* f = std::get_if<StreamingFinal>(&*u)) {
          fin = std::move(*f);
          break;
        }
      }
    }
    r_.reset();
    publish(phases_, DictationLifecyclePhase::AsrCompleted);
    // The worker's own error wins; lost input is reported only when it gave none.
    if (!fin->error) fin->error = fallback;
    if (fin->detected_language)
      for (auto& t : fin->state.transcripts)
        if (!t.detected_language) t.detected_language = fin->detected_language;
    return DictationRouteFinal{std::move(fin->state), std::string(kavlo::trim_unicode_space(fin->text)), fin->error};
  }

  // Has to run before finish(); without it the Finish command would carry position 0 at time 0.
  void note_position(uint64_t seq, double t) {
    last_seq_ = seq;
    last_time_ = t;
  }

 private:
  kavlo::Result<DictationRouteFinal> disconnected() {
    r_.reset();
    publish(phases_, DictationLifecyclePhase::AsrCompleted);
    return kavlo::fail(fmt::format("Local dictation failed: {}", kDictationWorkerDisconnected));
  }
  std::unique_ptr<StreamingDictation> r_;
  DictationPhasePublisher phases_;
  std::shared_ptr<AsrBackend> recogniser_;  // shared with the worker's engine
  std::optional<DictationRouteProgress> progress_;
  uint64_t last_seq_ = 0;
  double last_time_ = 0;
};

// The Finish of the streaming route carries the session's last position: the
// frame after the last pushed one.
class PositionedStreamingRoute final : public DictationRoute {
 public:
  PositionedStreamingRoute(std::unique_ptr<StreamingDictation> r, DictationPhasePublisher phases,
                           std::shared_ptr<AsrBackend> recogniser)
      : inner_(std::move(r), std::move(phases), std::move(recogniser)) {}
  void set_hot_words(std::vector<std::string> words) override { inner_.set_hot_words(std::move(words)); }
  void push_frame(const std::vector<float>& frame, uint64_t seq, float vad, double t) override {
    // The flushed tail frame advances neither counter: it repeats the time
    // of the frame before it.
    const bool tail = pushed_ && t == last_time_;
    // With frame 41 at 2.46 s the position becomes 42 at 2.46; a tail then pushed at 2.46 leaves
    // it so. Exact comparison of the doubles works because the time is repeated, not computed
    // anew. pushed_ keeps a first frame at time 0 from passing for a tail, as last_time_ starts at
    // 0.
    if (!tail) inner_.note_position(seq + 1, t);
    pushed_ = true;
    last_time_ = t;
    inner_.push_frame(frame, seq, vad, t);
  }
  std::optional<DictationRouteProgress> poll_progress() override { return inner_.poll_progress(); }
  kavlo::Result<DictationRouteFinal> finish() override { return inner_.finish(); }

 private:
  StreamingRoute inner_;
  bool pushed_ = false;
  double last_time_ = 0;
};

// Adapter over a OneshotDictation worker, which gives text only at the end, so there is no
// progress to poll. Besides forwarding voiced frames it keeps the session clock, the chunk count
// and recent voiced audio for the hot-word search in finish().
class OneshotRoute final : public DictationRoute {
 public:
  OneshotRoute(std::unique_ptr<OneshotDictation> r, uint64_t generation, DictationPhasePublisher phases)
      : r_(std::move(r)), generation_(generation), retrieval_(oneshot_retrieval_hooks()), phases_(std::move(phases)) {}
  // The session hands in every processed frame; only voiced ones reach the
  // worker. The flushed tail frame repeats the time of the frame before it
  // and advances neither the captured-audio clock nor the chunk count.
  void push_frame(const std::vector<float>& frame, uint64_t seq, float vad, double t) override {
    if (t != last_time_) chunks_ = seq + 1;
    last_time_ = t;
    // The clock and the count are updated before this test so that silence still counts towards
    // the reported audio time. A probability of exactly 0.5 passes as voiced.
    if (vad < 0.5f) return;
    oneshot_push_voiced_frame(*r_, frame, vad);
    // The newest voiced minute, for hot-word retrieval at the end.
    if (pool_expected_ || pool_) {
      retrieval_audio_.insert(retrieval_audio_.end(), frame.begin(), frame.end());
      // Trimming waits until the buffer exceeds twice the limit and then cuts it back to the
      // limit, so the kept samples are moved once per limit's worth of audio and not on each
      // frame. The buffer can therefore be up to twice too long, which retrieve_hot_words()
      // corrects.
      if (retrieval_audio_.size() > 2 * kRetrievalAudioSamples)
        retrieval_audio_.erase(retrieval_audio_.begin(),
                               retrieval_audio_.end() - static_cast<std::ptrdiff_t>(kRetrievalAudioSamples));
    }
  }
  std::optional<DictationRouteProgress> poll_progress() override { return std::nullopt; }
  void set_hot_words(std::vector<std::string> words) override {
    // The route's own engine copy is updated as well because retrieval merges its finds into
    // engine.hot_words; a stale list there would replace the newer words in the backend. It is
    // copied first since the next line moves the words away.
    r_->engine.hot_words = words;
    if (r_->engine.backend) r_->engine.backend->set_hot_words(std::move(words));
  }
  // Voiced audio is kept only while a pool is expected or present. Withdrawing the expectation
  // drops what was gathered, unless a pool has already arrived.
  void expect_hotword_pool(bool expected) override {
    pool_expected_ = expected;
    if (!expected && !pool_) retrieval_audio_ = {};
  }
  void set_hotword_retrieval_pool(std::shared_ptr<const HotwordRetrievalPool> pool) override { pool_ = std::move(pool); }
  // Searches for hot words, waits for the worker's text and wraps it as a single final transcript.
  // A missing worker is folded into the error field, so the caller gets a value and not a failure.
  kavlo::Result<DictationRouteFinal> finish() override {
    retrieve_hot_words();
    publish(phases_, DictationLifecyclePhase::AsrStarted);
    auto r = oneshot_finish(*r_);
    // The flag and the session id are copied out before the reset destroys their owner.
    const bool lost = r_->frames_lost.load(std::memory_order_acquire);
    const std::string session_id = r_->session_id;
    r_.reset();
    // A worker that is gone leaves an empty text and its error; the
    // dictation still finishes with it.
    if (!r) r = OneshotResult{std::nullopt, {}, std::nullopt, AsrError{AsrError::Kind::WorkerDisconnected, {}, 0, 0}};
    publish(phases_, DictationLifecyclePhase::AsrCompleted, r->metrics);
    std::optional<std::string> error;
    if (r->error)
      error = r->error->display();
    else if (lost)
      error = AsrError::input_dropped().display();
    TranscriptState st;
    st.audio_time = last_time_;
    st.sequence_id = chunks_;
    // Empty text gives a state with the clock and the count but no transcript.
    if (!r->text.empty()) {
      Transcript t;
      t.uuid = fmt::format("oneshot-{}-0", session_id);
      t.text = r->text;
      t.end_time = last_time_;
      t.is_final = true;
      t.track = TranscriptTrack::Microphone;
      t.detected_language = r->detected_language;
      st.transcripts.push_back(std::move(t));
    }
    return DictationRouteFinal{std::move(st), std::move(r->text), std::move(error)};
  }

 private:
  // Retrieval with the session's hot-word pool, when it has one; the words
  // it adds reach the worker before it recognises the last piece.
  void retrieve_hot_words() {
    if (!pool_) return;
    const auto pool = pool_;
    std::span<const float> audio(retrieval_audio_);
    if (audio.size() > kRetrievalAudioSamples) audio = audio.last(kRetrievalAudioSamples);
    auto report = run_oneshot_hotword_retrieval(r_->session_id, generation_, audio, *pool, r_->engine,
                                                retrieval_.model);
    if (report && retrieval_.report) retrieval_.report(*report);
  }

  std::unique_ptr<OneshotDictation> r_;
  uint64_t generation_ = 0;
  // Snapshot taken at construction; hooks installed later do not reach a route that already
  // exists.
  OneshotRetrievalHooks retrieval_;
  bool pool_expected_ = false;
  std::shared_ptr<const HotwordRetrievalPool> pool_;
  std::vector<float> retrieval_audio_;
  DictationPhasePublisher phases_;
  double last_time_ = 0;  // the captured-audio clock, in seconds
  uint64_t chunks_ = 0;   // processed chunks
};

// Models other than the two named map to Cohere, which start_local_dictation_route() refuses.
AsrModelKind kind_of(LocalAsrModel m) {
  switch (m) {
    case LocalAsrModel::ParakeetTdt: return AsrModelKind::ParakeetTdt;
    case LocalAsrModel::Qwen3Asr: return AsrModelKind::Qwen3Asr;
    default: return AsrModelKind::Cohere;
  }
}

}  // namespace

AsrEngineSettings asr_settings_for_dictation(const DictationRouteRequest& r) {
  AsrEngineSettings s;
  if (r.config) {
    s.languages = r.config->languages.value_or(std::vector<std::string>{});
    s.hot_words = r.config->hot_words.value_or(std::vector<std::string>{});
    if (r.config->hot_words_boosting_alpha) s.hot_words_boosting_alpha = *r.config->hot_words_boosting_alpha;
    if (r.config->hot_words_context_score) s.hot_words_context_score = *r.config->hot_words_context_score;
    if (r.config->hot_words_depth_scaling) s.hot_words_depth_scaling = *r.config->hot_words_depth_scaling;
  }
  s.session_id = r.session_id;
  s.inference_surface = "dictation_local";
  s.model_kind = kind_of(r.local_model);
  return s;
}

std::unique_ptr<DictationRoute> make_streaming_route(std::unique_ptr<StreamingDictation> route,
                                                     DictationPhasePublisher phases,
                                                     std::shared_ptr<AsrBackend> recogniser) {
  return std::make_unique<PositionedStreamingRoute>(std::move(route), std::move(phases), std::move(recogniser));
}
std::unique_ptr<DictationRoute> make_oneshot_route(std::unique_ptr<OneshotDictation> route, uint64_t generation,
                                                   DictationPhasePublisher phases) {
  return std::make_unique<OneshotRoute>(std::move(route), generation, std::move(phases));
}

namespace {
AsrEngineConfig engine_config_of(const AsrEngineSettings& s) {
  AsrEngineConfig c;
  c.languages = s.languages;
  c.hot_words = s.hot_words;
  c.session_hint = s.session_id;
  c.context_label = s.inference_surface;
  c.boosting_alpha = s.hot_words_boosting_alpha;
  c.context_score = s.hot_words_context_score;
  c.depth_scaling = s.hot_words_depth_scaling;
  c.model_kind = s.model_kind;
  return c;
}
}  // namespace

// Refuses what it cannot serve before an engine or a worker thread exists: a non-local backend and
// a model that resolves to Cohere both fail with kRouteUnavailableCode. Worker start-up errors are
// passed on. The turn detector matters for streaming only; a oneshot request ignores it.
kavlo::Result<std::unique_ptr<DictationRoute>> start_local_dictation_route(const DictationRouteRequest& request,
                                                                           const AsrEngineMaker& make_engine,
                                                                           EndOfTurnFactory turn_detector) {
  if (request.inference_backend != InferenceBackend::Local)
    return kavlo::fail(kavlo::Error("Backend dictation is not available in this build", kRouteUnavailableCode));
  auto settings = asr_settings_for_dictation(request);
  if (settings.model_kind == AsrModelKind::Cohere) return kavlo::fail(kavlo::Error(kCohereNotBuilt, kRouteUnavailableCode));
  AsrEngine engine = create_asr_engine(engine_config_of(settings), make_engine).engine;
  if (request.oneshot) {
    auto r = start_oneshot_dictation(request.session_id, std::move(engine));
    if (!r) return kavlo::fail(std::move(r.error()));
    return make_oneshot_route(std::move(*r), request.generation, request.publish_phase);
  }
  // Taken before engine is moved into the worker; the route needs it to change hot words later.
  auto recogniser = engine.backend;
  auto r = start_streaming_dictation(request.session_id, std::move(engine), std::move(turn_detector));
  if (!r) return kavlo::fail(std::move(r.error()));
  return make_streaming_route(std::move(*r), request.publish_phase, std::move(recogniser));
}

void install_local_dictation_routes() {
  set_dictation_route_factory([](const DictationRouteRequest& r) { return start_local_dictation_route(r); });
}

// ---- preload ----

namespace {
struct WarmUps {
  std::mutex mu;
  bool parakeet = false, qwen3 = false, cohere = false, lang_id = false;
};
// Allocated once and not freed, so the mutex stays usable for threads still running while the
// process shuts down.
WarmUps& warm_ups() {
  static auto* w = new WarmUps();
  return *w;
}
bool flag(bool WarmUps::*f) {
  std::lock_guard lk(warm_ups().mu);
  return warm_ups().*f;
}
void set_flag(bool WarmUps::*f) {
  std::lock_guard lk(warm_ups().mu);
  warm_ups().*f = true;
}
constexpr int32_t kWarmupBuckets = 4;
}  // namespace

#ifdef KAVLO_TEST_HOOKS
void reset_preload_dictation_for_tests() {
  std::lock_guard lk(warm_ups().mu);
  warm_ups().parakeet = warm_ups().qwen3 = warm_ups().cohere = warm_ups().lang_id = false;
}
#endif

// Loads and warms the chosen model, then language identification. The first failure returns at
// once, and since a flag is raised only after its step is through, the next call repeats the
// failed step but skips those done before.
kavlo::Status preload_dictation(const std::vector<std::string>& languages, AsrModelKind kind) {
  const bool need_lang_id = !first_explicit_language(languages);
  KLOG_INFO(kAsrTarget, "preload_dictation: preloading single ASR model",
            {{"model", std::string(asr_model_kind_name(kind))}, {"need_lang_id", need_lang_id},
             {"languages", fmt::format("[{}]", fmt::join(languages, ", "))}});
  if (kind == AsrModelKind::Cohere) return kavlo::fail(kCohereNotBuilt);
  if (kind == AsrModelKind::ParakeetTdt && !flag(&WarmUps::parakeet)) {
    auto rt = models::global_parakeet_model();
    if (!rt) return kavlo::fail(std::move(rt.error()));
    int32_t status;
    {
      std::lock_guard lk((*rt)->lock);
      status = pkt_warmup((*rt)->context, kWarmupBuckets);
    }
    if (status != 0)
      return kavlo::fail(fmt::format("pkt_warmup failed with status {}: {}", status,
                                     models::parakeet_last_error().value_or("unknown")));
    set_flag(&WarmUps::parakeet);
    KLOG_INFO(kAsrTarget, "Parakeet warm-up complete (bucket=1..4)");
  }
  if (kind == AsrModelKind::Qwen3Asr && !flag(&WarmUps::qwen3)) {
    auto rt = models::global_qwen3_asr_model();
    if (!rt) return kavlo::fail(std::move(rt.error()));
    bool ok;
    std::string err;
    {
      std::lock_guard lk((*rt)->lock);
      ok = qwen3_asr_warmup((*rt)->handle, kWarmupBuckets);
      // The message is copied into err under the lock, because the pointer comes from the shared
      // handle. A null or empty message becomes "unknown error".
      if (!ok) {
        const char* e = qwen3_asr_last_error((*rt)->handle);
        err = e && *e ? e : "unknown error";
      }
    }
    if (!ok) return kavlo::fail(fmt::format("qwen3_asr_warmup failed: {}", err));
    set_flag(&WarmUps::qwen3);
    KLOG_INFO(kAsrTarget, "Qwen3 ASR warm-up complete (bucket=1..4)");
  }
  // Runs even when an explicit language is set. The inference result is discarded, so here only a
  // failed load fails the preload.
  if (!flag(&WarmUps::lang_id)) {
    auto rt = models::global_lang_id_model();
    if (!rt) return kavlo::fail(std::move(rt.error()));
    std::vector<float> silence(16000, 0.0f);
    (void)models::lang_id_infer(**rt, silence.data(), silence.size());
    set_flag(&WarmUps::lang_id);
    KLOG_INFO(kAsrTarget, "LangId warm-up inference complete");
  }
  // With the flag already raised the block above is skipped, so this asks for the model again and
  // reports a load failure when detection is needed.
  if (need_lang_id) {
    auto rt = models::global_lang_id_model();
    if (!rt) return kavlo::fail(std::move(rt.error()));
    KLOG_INFO(kAsrTarget, "LangId model preloaded for detected-language labelling");
  }
  return {};
}

}  // namespace vantro::session_runtime
