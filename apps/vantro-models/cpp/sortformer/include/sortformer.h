// Sortformer speaker diarization: 16 kHz mono audio in, per-80 ms-frame
// probabilities of up to n_speakers speakers and thresholded segments out.
//
// Three ways of running the network: offline over a whole recording, as a
// stream fed in pieces (speaker cache and FIFO carry identities across
// chunks), and as a batch of equal-length tracks stepped together. Every
// handle and result is made by the library and freed by its own function; a
// stream or batch borrows its model, which must outlive it. Failures return
// NULL (0 for the batch calls) and are logged on the "sortformer" logger.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SortformerModel SortformerModel;
typedef struct SortformerStream SortformerStream;
typedef struct SortformerStreamBatch SortformerStreamBatch;
typedef struct SortformerResult SortformerResult;

// All values count 80 ms output frames.
typedef struct SortformerStreamConfig {
  int32_t chunk_len;
  int32_t right_context;
  int32_t left_context;
  int32_t fifo_len;
  int32_t cache_update_period;
  int32_t spkcache_len;
} SortformerStreamConfig;

typedef struct SortformerSegment {
  int32_t speaker;
  float start_s;
  float end_s;  // exclusive
} SortformerSegment;

SortformerModel* sortformer_init(const char* gguf_path);
void sortformer_free(SortformerModel* model);

SortformerStreamConfig sortformer_stream_config_default(void);
SortformerStreamConfig sortformer_stream_config_low_latency(void);

SortformerResult* sortformer_diarize(SortformerModel* model, const float* pcm, int32_t n_samples,
                                     int32_t sample_rate, float threshold);

SortformerStream* sortformer_stream_create(SortformerModel* model, const SortformerStreamConfig* config);
SortformerResult* sortformer_stream_push(SortformerStream* stream, const float* pcm, int32_t n_samples,
                                         float threshold);
SortformerResult* sortformer_stream_flush(SortformerStream* stream, float threshold);
void sortformer_stream_free(SortformerStream* stream);

SortformerStreamBatch* sortformer_stream_batch_create(SortformerModel* model, const SortformerStreamConfig* config,
                                                      int32_t n_tracks);
int32_t sortformer_stream_batch_push(SortformerStreamBatch* batch, const float* const* pcm, int32_t n_samples,
                                     SortformerResult** out, float threshold);
int32_t sortformer_stream_batch_flush(SortformerStreamBatch* batch, SortformerResult** out, float threshold);
// What the caller's voice-activity detection found on one track of a batch:
// no speech in its samples from `quiet_from` on, as far as it has listened
// (`heard_until`); both are sample positions since the batch began. A step
// whose window lies in such a stretch on every track does not run the
// network: its frames come out with zero probabilities and go into the FIFO
// so (the FIFO and the speaker cache keep their probabilities). Until it is
// called no step is skipped. Returns 1, or 0 for a bad handle or track.
int32_t sortformer_stream_batch_set_quiet(SortformerStreamBatch* batch, int32_t track, int64_t quiet_from,
                                          int64_t heard_until);
void sortformer_stream_batch_free(SortformerStreamBatch* batch);

int32_t sortformer_result_n_segments(const SortformerResult* result);
int32_t sortformer_result_get_segment(const SortformerResult* result, int32_t i, int32_t* speaker, float* start_s,
                                      float* end_s);
int32_t sortformer_result_n_speakers(const SortformerResult* result);
const float* sortformer_result_probs(const SortformerResult* result, int32_t* n_frames, int32_t* n_speakers);
void sortformer_result_free(SortformerResult* result);

#ifdef __cplusplus
}
#endif
