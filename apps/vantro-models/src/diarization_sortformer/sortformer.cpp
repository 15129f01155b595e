/*
 * Runs speaker diarization through the Sortformer C library: it loads the model, keeps it in a
 * process-wide holder, copies library results into plain structs and feeds live audio as one
 * stream or as a batch of two tracks. Each push or flush asks the holder for the model again, so
 * audio is dropped once shutdown has begun. Calls that run the model take its lock first and the
 * stream's or batch's lock second, and this order must hold everywhere to avoid a deadlock. A live
 * object also keeps a share of the model itself, because its library stream has to be freed before
 * the model.
 */
#include "vantro/models/diarization/sortformer.hpp"

#include <algorithm>
#include <climits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "kavlo/base/log.hpp"
#include "vantro/models/utils/model_catalog.hpp"

namespace vantro::models {

namespace {

constexpr const char* kTarget = "vantro_models::diarization::sortformer";
constexpr float kThreshold = 0.5f;

kavlo::Result<std::unique_ptr<SortformerRuntime>> load() {
  auto path = resolve_model_path(catalog::kSortformer);
  if (!path) return kavlo::fail(std::move(path.error()));
  KLOG_INFO(kTarget, fmt::format("Loading Sortformer model from {}", *path));
  // c_str() would end at an embedded NUL and the library would open a different, shorter path.
  if (path->find('\0') != std::string::npos) return kavlo::fail("sortformer model path contains null");
  SortformerModel* m = sortformer_init(path->c_str());
  if (!m) return kavlo::failf("sortformer_init failed for {}", *path);
  auto rt = std::make_unique<SortformerRuntime>();
  // Shared, with the library's free function as deleter: live streams and batches take copies, and
  // the last owner to go frees the model.
  rt->model = std::shared_ptr<SortformerModel>(m, sortformer_free);
  KLOG_INFO(kTarget, "Sortformer model loaded");
  return rt;
}

}  // namespace

kavlo::Result<std::unique_ptr<SortformerRuntime>> init_sortformer_runtime() {
  auto rt = load();
  if (!rt) return kavlo::fail(std::move(rt.error()).context("load Sortformer"));
  return rt;
}

GlobalModel<SortformerRuntime>& sortformer_holder() {
  // A local static is built once, at the first call, even when threads race for it; the lambda
  // that loads the model runs later, on demand.
  static GlobalModel<SortformerRuntime> holder(ShutdownStep::Sortformer, [] { return init_sortformer_runtime(); });
  return holder;
}

kavlo::Result<ModelGuard<SortformerRuntime>> global_sortformer_model() { return sortformer_holder().get(); }

// Copies everything out and leaves r to the caller, who still has to free it.
SortformerOutput sortformer_result_segments(const SortformerResult* r) {
  SortformerOutput out;
  const int32_t n = sortformer_result_n_segments(r);
  for (int32_t i = 0; i < n; ++i) {
    SortformerOutput::Segment s;
    // A segment the library cannot deliver is skipped, so there may be fewer segments than n.
    if (sortformer_result_get_segment(r, i, &s.speaker, &s.start, &s.end) != 0) continue;
    out.segments.push_back(s);
  }
  out.distinct_speakers = sortformer_result_n_speakers(r);
  int32_t frames = 0, speakers = 0;
  const float* p = sortformer_result_probs(r, &frames, &speakers);
  if (p && frames > 0 && speakers > 0) {
    // One value per frame and speaker: 10 frames of 4 speakers are 40 floats. The factors are
    // widened first so that the product does not overflow int32_t. Without a usable matrix, probs
    // and both counts keep their initial values.
    out.probs.assign(p, p + static_cast<size_t>(frames) * static_cast<size_t>(speakers));
    out.n_frames = frames;
    out.n_speakers = speakers;
  }
  return out;
}

LiveSortformerStream::~LiveSortformerStream() {
  // The model is still alive here: model_ goes after the stream.
  sortformer_stream_free(stream_);
}

namespace {

// The frames of a library result, which is freed.
SpeakerFrameProbs frames_of(SortformerResult* result) {
  // The library gives null when a call has no result, which reads here as no frames.
  if (!result) return {};
  SortformerOutput o = sortformer_result_segments(result);
  sortformer_result_free(result);
  return {std::move(o.probs), o.n_frames, o.n_speakers};
}

}  // namespace

// Changes the running frame count, so push and flush call it with the stream's lock held.
SpeakerFrameProbs LiveSortformerStream::take(SortformerResult* result) {
  SpeakerFrameProbs f = frames_of(result);
  frames_emitted_ += static_cast<uint64_t>(f.n_frames);
  return f;
}

kavlo::Result<std::shared_ptr<LiveSortformerStream>> create_live_sortformer_stream(
    GlobalModel<SortformerRuntime>& holder) {
  auto rt = holder.get();
  if (!rt) return kavlo::fail(std::move(rt.error()));
  const SortformerStreamConfig cfg = sortformer_stream_config_low_latency();
  SortformerStream* s = nullptr;
  {
    // Creation works on the shared model, hence the lock, which is released before the wrapper is
    // built.
    std::lock_guard lk((*rt)->lock);
    s = sortformer_stream_create((*rt)->handle(), &cfg);
  }
  if (!s) return kavlo::fail("sortformer_stream_create returned null");
  // Hands over a share of the model, not the guard; rt goes on return, so an idle stream does not
  // count as an active user of the holder.
  return std::make_shared<LiveSortformerStream>(holder, (*rt)->model, s);
}

namespace {

// The model for one live push, or nothing (the piece is dropped, with a
// warning) while it is unavailable or when the piece is too long for the
// library.
std::optional<ModelGuard<SortformerRuntime>> model_for_push(GlobalModel<SortformerRuntime>& holder, size_t n_samples) {
  auto rt = holder.get();
  if (!rt) {
    KLOG_WARN(kTarget, "sortformer model unavailable; dropping audio", {{"error", rt.error().display()}});
    return std::nullopt;
  }
  // The library takes the count as int32_t, and a larger one would be mangled by the cast.
  if (n_samples > static_cast<size_t>(INT32_MAX)) {
    KLOG_WARN(kTarget, "sortformer chunk too long; dropping audio", {{"samples", std::to_string(n_samples)}});
    return std::nullopt;
  }
  // Moves the guard out to the caller, which keeps the model in use for the whole push.
  return std::move(*rt);
}

}  // namespace

SpeakerFrameProbs push_live_sortformer_stream(LiveSortformerStream& st, const float* pcm, size_t n_samples) {
  // An empty push returns before the holder or a lock is touched.
  if (n_samples == 0 || !pcm) return {};
  auto rt = model_for_push(st.holder_, n_samples);
  if (!rt) return {};
  // rt is declared earlier, so both locks are released before the guard goes.
  std::lock_guard model_lock((*rt)->lock);
  std::lock_guard stream_lock(st.lock_);
  return st.take(sortformer_stream_push(st.stream_, pcm, static_cast<int32_t>(n_samples), kThreshold));
}

// Unlike a push, this gives no warning when the model is gone.
SpeakerFrameProbs flush_live_sortformer_stream(LiveSortformerStream& st) {
  auto rt = st.holder_.get();
  if (!rt) return {};  // shutdown has begun: nothing more runs on the model
  std::lock_guard model_lock((*rt)->lock);
  std::lock_guard stream_lock(st.lock_);
  return st.take(sortformer_stream_flush(st.stream_, kThreshold));
}

LiveSortformerBatch::~LiveSortformerBatch() { sortformer_stream_batch_free(batch_); }

kavlo::Result<std::shared_ptr<LiveSortformerBatch>> create_live_sortformer_batch(
    GlobalModel<SortformerRuntime>& holder) {
  auto rt = holder.get();
  if (!rt) return kavlo::fail(std::move(rt.error()));
  const SortformerStreamConfig cfg = sortformer_stream_config_low_latency();
  SortformerStreamBatch* b = nullptr;
  {
    std::lock_guard lk((*rt)->lock);
    b = sortformer_stream_batch_create((*rt)->handle(), &cfg, 2);
  }
  if (!b) return kavlo::fail("sortformer_stream_batch_create returned null");
  return std::make_shared<LiveSortformerBatch>(holder, (*rt)->model, b);
}

namespace {

// Both tracks' frames of one batch call; a call that yields frames on one
// track only is handed on as it is (the caller keeps the tracks aligned).
std::array<SpeakerFrameProbs, 2> take_pair(SortformerResult* (&out)[2], uint64_t& frames_emitted) {
  std::array<SpeakerFrameProbs, 2> r{frames_of(out[0]), frames_of(out[1])};
  // Counts frames of the first track alone, so the total is per track: 10 frames on both add 10,
  // not 20.
  frames_emitted += static_cast<uint64_t>(r[0].n_frames);
  return r;
}

}  // namespace

std::array<SpeakerFrameProbs, 2> push_live_sortformer_batch(LiveSortformerBatch& b, const float* mic,
                                                            const float* sys, size_t n_samples) {
  if (n_samples == 0 || !mic || !sys) return {};
  auto rt = model_for_push(b.holder_, n_samples);
  if (!rt) {
    // Dropped samples still count as offered, so the caller's positions can be mapped to the
    // batch's own. If 24000 samples were fed and 16000 are now dropped, offered_ is 40000,
    // dropped_ 16000 and since_drop_ 24000, the batch position where audio resumes.
    std::lock_guard batch_lock(b.lock_);
    b.offered_ += n_samples;
    b.dropped_ += n_samples;
    b.since_drop_ = b.offered_ - b.dropped_;
    return {};
  }
  std::lock_guard model_lock((*rt)->lock);
  std::lock_guard batch_lock(b.lock_);
  b.offered_ += n_samples;
  const float* pcm[2] = {mic, sys};
  // Preset to null, so a track that the library leaves unset reads as no frames.
  SortformerResult* out[2] = {nullptr, nullptr};
  sortformer_stream_batch_push(b.batch_, pcm, static_cast<int32_t>(n_samples), out, kThreshold);
  return take_pair(out, b.frames_emitted_);
}

void set_live_sortformer_batch_quiet(LiveSortformerBatch& b, int track, uint64_t quiet_from, uint64_t heard_until) {
  // Takes neither the model nor its lock, so the call does not wait for inference on other
  // streams, just for a push or flush on this batch.
  std::lock_guard batch_lock(b.lock_);
  // On the batch's own count, which lacks the dropped samples; a quiet
  // stretch is taken to begin no earlier than the last drop ended.
  const auto on_batch = [&](uint64_t at) { return at > b.dropped_ ? at - b.dropped_ : 0; };
  // After the drop of 16000 above, quiet_from 30000 maps to 14000 and is raised to 24000, while
  // heard_until 50000 maps to 34000.
  const uint64_t from = std::max(on_batch(quiet_from), b.since_drop_), until = on_batch(heard_until);
  constexpr uint64_t kMax = uint64_t(INT64_MAX);
  // Capped before the cast, because a value above INT64_MAX, such as UINT64_MAX for an open end,
  // would turn negative.
  sortformer_stream_batch_set_quiet(b.batch_, track, int64_t(std::min(from, kMax)), int64_t(std::min(until, kMax)));
}

std::array<SpeakerFrameProbs, 2> flush_live_sortformer_batch(LiveSortformerBatch& b) {
  auto rt = b.holder_.get();
  if (!rt) return {};  // shutdown has begun: nothing more runs on the model
  std::lock_guard model_lock((*rt)->lock);
  std::lock_guard batch_lock(b.lock_);
  SortformerResult* out[2] = {nullptr, nullptr};
  sortformer_stream_batch_flush(b.batch_, out, kThreshold);
  return take_pair(out, b.frames_emitted_);
}

}  // namespace vantro::models
