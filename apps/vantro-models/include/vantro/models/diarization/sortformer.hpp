// Sortformer diarization in the model runtime: the process-wide model
// (a lock and the library handle), and live streams that diarize one audio
// channel of a meeting while it runs, in 80 ms frames of per-speaker
// probabilities.
//
//   auto rt = global_sortformer_model();     // ModelGuard, or the load error
//   { std::lock_guard lk((*rt)->lock); r = sortformer_diarize((*rt)->handle(), ...); }
//
//   auto live = create_live_sortformer_stream();
//   SpeakerFrameProbs p = push_live_sortformer_stream(**live, pcm, n);
//   ...
//   SpeakerFrameProbs tail = flush_live_sortformer_stream(**live);
//
//   auto both = create_live_sortformer_batch();   // microphone and system together
//   std::array<SpeakerFrameProbs, 2> p = push_live_sortformer_batch(**both, mic, sys, n);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "kavlo/base/error.hpp"
#include "sortformer.h"
#include "vantro/models/global_model/global_model.hpp"

namespace vantro::models {

struct SortformerRuntime {
  mutable std::mutex lock;  // serialises every graph run on the model
  // Shared with the live streams made from it, so that a stream never
  // outlives the model it borrows.
  std::shared_ptr<SortformerModel> model;

  SortformerModel* handle() const { return model.get(); }
};

// Finds the model (catalog entry sortformer) and loads it. Errors under
// "load Sortformer".
kavlo::Result<std::unique_ptr<SortformerRuntime>> init_sortformer_runtime();

GlobalModel<SortformerRuntime>& sortformer_holder();
kavlo::Result<ModelGuard<SortformerRuntime>> global_sortformer_model();

struct SortformerOutput {
  struct Segment {
    int32_t speaker = 0;
    float start = 0.0f;
    float end = 0.0f;
  };
  std::vector<Segment> segments;
  std::vector<float> probs;  // n_frames x n_speakers, frame after frame
  int64_t n_frames = 0;
  int64_t n_speakers = 0;
  int32_t distinct_speakers = 0;
};

// Copies a library result (the caller still frees it).
SortformerOutput sortformer_result_segments(const SortformerResult* result);

struct SpeakerFrameProbs {
  std::vector<float> probs;
  int64_t n_frames = 0;
  int64_t n_speakers = 0;
  bool empty() const { return n_frames == 0; }
};

class LiveSortformerStream {
 public:
  LiveSortformerStream(GlobalModel<SortformerRuntime>& holder, std::shared_ptr<SortformerModel> model,
                       SortformerStream* stream)
      : holder_(holder), model_(std::move(model)), stream_(stream) {}
  ~LiveSortformerStream();
  LiveSortformerStream(const LiveSortformerStream&) = delete;
  LiveSortformerStream& operator=(const LiveSortformerStream&) = delete;

  uint64_t frames_emitted() const {
    std::lock_guard lk(lock_);
    return frames_emitted_;
  }

 private:
  friend SpeakerFrameProbs push_live_sortformer_stream(LiveSortformerStream&, const float*, size_t);
  friend SpeakerFrameProbs flush_live_sortformer_stream(LiveSortformerStream&);
  SpeakerFrameProbs take(SortformerResult* result);  // under lock_

  GlobalModel<SortformerRuntime>& holder_;
  std::shared_ptr<SortformerModel> model_;  // keeps the model alive while the stream exists
  mutable std::mutex lock_;                 // guards stream_ and frames_emitted_
  SortformerStream* stream_;
  uint64_t frames_emitted_ = 0;
};

// The two tracks of a live meeting (microphone, system) diarized as one
// batched session with the low-latency preset: every step runs the network
// once for both tracks, which always advance by the same number of samples.
class LiveSortformerBatch {
 public:
  LiveSortformerBatch(GlobalModel<SortformerRuntime>& holder, std::shared_ptr<SortformerModel> model,
                      SortformerStreamBatch* batch)
      : holder_(holder), model_(std::move(model)), batch_(batch) {}
  ~LiveSortformerBatch();
  LiveSortformerBatch(const LiveSortformerBatch&) = delete;
  LiveSortformerBatch& operator=(const LiveSortformerBatch&) = delete;

  // Frames per track returned so far by pushes and the flush.
  uint64_t frames_emitted() const {
    std::lock_guard lk(lock_);
    return frames_emitted_;
  }

 private:
  friend std::array<SpeakerFrameProbs, 2> push_live_sortformer_batch(LiveSortformerBatch&, const float*,
                                                                     const float*, size_t);
  friend std::array<SpeakerFrameProbs, 2> flush_live_sortformer_batch(LiveSortformerBatch&);
  friend void set_live_sortformer_batch_quiet(LiveSortformerBatch&, int, uint64_t, uint64_t);

  GlobalModel<SortformerRuntime>& holder_;
  std::shared_ptr<SortformerModel> model_;  // keeps the model alive while the batch exists
  mutable std::mutex lock_;                 // guards the members below
  SortformerStreamBatch* batch_;
  uint64_t frames_emitted_ = 0;
  // Samples per track offered by pushes, those of them dropped while the
  // model was unavailable, and the batch's own count where the last drop
  // ended.
  uint64_t offered_ = 0, dropped_ = 0, since_drop_ = 0;
};

// A two-track batch with the low-latency preset on the holder's model.
kavlo::Result<std::shared_ptr<LiveSortformerBatch>> create_live_sortformer_batch(
    GlobalModel<SortformerRuntime>& holder = sortformer_holder());
// n samples of each track in; the frames they completed, per track, out
// (never an error; both empty while the model is unavailable, and then the
// block is dropped from both tracks alike).
std::array<SpeakerFrameProbs, 2> push_live_sortformer_batch(LiveSortformerBatch& batch, const float* mic,
                                                            const float* sys, size_t n_samples);
// The remaining frames of both tracks; empty once the model's shutdown has begun.
std::array<SpeakerFrameProbs, 2> flush_live_sortformer_batch(LiveSortformerBatch& batch);
// The caller's voice activity on one track (0 microphone, 1 system): no
// speech from sample `quiet_from` on as far as `heard_until`, both counted
// over the samples offered to the pushes. Steps over quiet audio on both
// tracks then skip the network (their frames: nobody speaking).
void set_live_sortformer_batch_quiet(LiveSortformerBatch& batch, int track, uint64_t quiet_from,
                                     uint64_t heard_until);

// A stream with the low-latency preset on the holder's model.
kavlo::Result<std::shared_ptr<LiveSortformerStream>> create_live_sortformer_stream(
    GlobalModel<SortformerRuntime>& holder = sortformer_holder());
// 16 kHz mono samples in; the frames they completed out (never an error).
SpeakerFrameProbs push_live_sortformer_stream(LiveSortformerStream& stream, const float* pcm, size_t n_samples);
// The remaining frames; empty once the model's shutdown has begun.
SpeakerFrameProbs flush_live_sortformer_stream(LiveSortformerStream& stream);

}  // namespace vantro::models
