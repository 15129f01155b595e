// The flat C interface: model handles, results and the segment rule, and
// offline diarization of a whole recording.
#include <chrono>
#include <cmath>
#include <exception>
#include <new>
#include <set>

#include "sortformer_internal.h"
#include "vx_common/c_boundary.hpp"
#include "vx_common/context.hpp"

using sortformer::logger;

namespace {

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// Buffers go before the contexts whose tensors point into them, and the backend goes last because
// the buffers came from it. The pool is a member, so it is destroyed after this body and outlives
// the backend. The null checks let sortformer_init delete a model whose loading stopped halfway.
SortformerModel::~SortformerModel() {
  if (transposed_buf) ggml_backend_buffer_free(transposed_buf);
  if (transposed_ctx) vx_common::free_context(transposed_ctx);
  if (derived_buf) ggml_backend_buffer_free(derived_buf);
  if (weights_buf) ggml_backend_buffer_free(weights_buf);
  if (derived_ctx) vx_common::free_context(derived_ctx);
  if (meta_ctx) vx_common::free_context(meta_ctx);
  if (backend) ggml_backend_free(backend);
}

namespace sortformer {

// Scans one speaker at a time, so segments come out ordered by speaker and then by time. The loop
// runs one step past the last frame, where active is false, which closes a segment still open at
// the end. With threshold 0.5, offset 0 and probabilities 0.6, 0.7, 0.4, a segment opens at 0 s
// and closes at frame 2, giving 0 to 0.16 s. A probability equal to the threshold counts as
// inactive.
SortformerResult* build_diar_result(std::vector<float>&& probs, int32_t n_frames, int32_t n_speakers,
                                    float threshold, float offset) {
  auto* r = new (std::nothrow) SortformerResult();
  if (!r) return nullptr;
  try {
    if (n_frames >= 0 && n_speakers >= 1) {
      for (int32_t s = 0; s < n_speakers; ++s) {
        bool open = false;
        float start = 0.0f;
        for (int32_t j = 0; j <= n_frames; ++j) {
          const bool active = j < n_frames && probs[static_cast<size_t>(j) * n_speakers + s] > threshold;
          // fma rounds once for the multiply and the add together. The length test below compares
          // these floats directly, so writing the time in another form can change which one-frame
          // segments pass.
          const float t = std::fma(static_cast<float>(j), kFrameSeconds, offset);
          if (active && !open) {
            open = true;
            start = t;
          } else if (!active && open) {
            open = false;
            const float len = t - start;
            if (len >= kFrameSeconds) r->segments.push_back({s, start, t});
          }
        }
      }
    }
  } catch (const std::bad_alloc&) {
    delete r;
    return nullptr;
  }
  // Moved only after the scan has read the matrix, and after the last point where the allocation
  // failure path can return.
  r->probs = std::move(probs);
  r->n_frames = n_frames;
  r->n_speakers = n_speakers;
  return r;
}

}  // namespace sortformer

extern "C" {

// The guard turns an exception during loading into false, so a throw and an ordinary failure share
// the same cleanup. The caller owns the returned handle and releases it with sortformer_free.
SortformerModel* sortformer_init(const char* gguf_path) {
  if (!gguf_path) return nullptr;
  const auto t0 = std::chrono::steady_clock::now();
  auto* m = new (std::nothrow) SortformerModel();
  if (!m) return nullptr;
  const bool ok = vx_common::guard_c_call(false, [&] { return sortformer::sortformer_load(gguf_path, *m); },
      [&](const char* what) { logger()->error("loading '{}' failed: {}", gguf_path, what); });
  if (!ok) {
    delete m;
    return nullptr;
  }
  logger()->info("model loaded in {} ms", static_cast<int64_t>(ms_since(t0)));
  return m;
}

void sortformer_free(SortformerModel* model) { delete model; }

// The values are matched to the struct's fields by position, so reordering those fields changes
// both presets without a compile error.
SortformerStreamConfig sortformer_stream_config_default(void) { return {340, 40, 1, 40, 300, 188}; }
SortformerStreamConfig sortformer_stream_config_low_latency(void) { return {6, 7, 1, 188, 144, 188}; }

// Audio at another rate than the model's is refused, not resampled. A null return covers bad
// arguments, a failed front end or forward pass, a failed allocation and a caught exception alike.
SortformerResult* sortformer_diarize(SortformerModel* model, const float* pcm, int32_t n_samples,
                                     int32_t sample_rate, float threshold) {
  if (!model || !pcm || n_samples < 1 || sample_rate != model->hp.sample_rate) return nullptr;
  return vx_common::guard_c_call<SortformerResult*>(nullptr, [&]() -> SortformerResult* {
    vx_log::InferenceScope scope("sortformer", "diarize");
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<float> x(pcm, pcm + n_samples);
    float peak = 0.0f;
    for (float v : x) peak = std::fmax(peak, std::fabs(v));
    // Scales the recording so that its peak lands just under 1: a peak of 0.5 gives a gain of
    // about 1.99996. All-zero audio skips the scaling. The streaming path cannot know the peak in
    // advance and feeds its samples as pushed, so its probabilities can differ from these.
    if (peak > 0.0f) {
      const float g = 1.0f / (peak + 1e-5f);
      for (float& v : x) v *= g;
    }
    const auto t_mel = std::chrono::steady_clock::now();
    auto proc = sortformer::make_mel_processor(*model, model->backend);
    if (!proc) return nullptr;
    const std::vector<float> mel = proc->compute(x.data(), x.size(), 0.0f);
    proc.reset();
    // One frame per whole hop plus one, so 16000 samples with a hop of 160 give 101. The forward
    // pass reads the matrix with this width, hence the check that the processor returned exactly
    // that many values.
    const int32_t n_mel = n_samples / model->hp.hop_samples + 1;
    if (mel.size() != static_cast<size_t>(n_mel) * model->hp.n_mels) {
      logger()->error("mel front end gave {} values for {} frames", mel.size(), n_mel);
      return nullptr;
    }
    const double mel_ms = ms_since(t_mel);
    const auto t_inf = std::chrono::steady_clock::now();
    std::vector<float> probs = sortformer::run_offline_forward(*model, mel.data(), model->hp.n_mels, n_mel);
    if (probs.empty()) return nullptr;
    const double inf_ms = ms_since(t_inf);
    // The output frame count comes from the size of the returned matrix, one row of n_speakers
    // values per frame.
    const int32_t n = static_cast<int32_t>(probs.size() / model->hp.n_speakers);
    SortformerResult* r = sortformer::build_diar_result(std::move(probs), n, model->hp.n_speakers, threshold, 0.0f);
    logger()->info("timing (offline, {:.1f} s audio):", static_cast<float>(n_samples) / sample_rate);
    logger()->info("  mel spectrogram:  {} ms ({} frames)", static_cast<int64_t>(mel_ms), n_mel);
    logger()->info("  inference:        {} ms ({} output frames)", static_cast<int64_t>(inf_ms), n);
    logger()->info("  total:            {} ms", static_cast<int64_t>(ms_since(t0)));
    return r;
  }, [](const char* what) { logger()->error("diarize failed: {}", what); });
}

int32_t sortformer_result_n_segments(const SortformerResult* r) {
  return r ? static_cast<int32_t>(r->segments.size()) : 0;
}

// Any output pointer may be null when its value is not wanted. With a null result or an index out
// of range it returns -1 and writes nothing.
int32_t sortformer_result_get_segment(const SortformerResult* r, int32_t i, int32_t* speaker, float* start_s,
                                      float* end_s) {
  if (!r || i < 0 || static_cast<size_t>(i) >= r->segments.size()) return -1;
  const SortformerSegment& s = r->segments[static_cast<size_t>(i)];
  if (speaker) *speaker = s.speaker;
  if (start_s) *start_s = s.start_s;
  if (end_s) *end_s = s.end_s;
  return 0;
}

// Counts the distinct speakers that have at least one segment, so the answer depends on the
// threshold. sortformer_result_probs reports the width of the matrix instead.
int32_t sortformer_result_n_speakers(const SortformerResult* r) {
  if (!r) return 0;
  std::set<int32_t> seen;
  for (const auto& s : r->segments) seen.insert(s.speaker);
  return static_cast<int32_t>(seen.size());
}

// The pointer is borrowed from the result and dies with it. Frame j, speaker s is at j *
// n_speakers + s.
const float* sortformer_result_probs(const SortformerResult* r, int32_t* n_frames, int32_t* n_speakers) {
  if (!r) return nullptr;
  if (n_frames) *n_frames = r->n_frames;
  if (n_speakers) *n_speakers = r->n_speakers;
  return r->probs.data();
}

void sortformer_result_free(SortformerResult* r) { delete r; }

}  // extern "C"
