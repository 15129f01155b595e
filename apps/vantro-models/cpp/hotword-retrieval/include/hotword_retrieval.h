/* Hot-word retrieval dual encoder: speech and short texts mapped into one
 * embedding space, so that candidate hot words can be ranked against a
 * recording. Flat C interface over an opaque handle; every function returns
 * a status (or a plain value), never throws, and writes into buffers the
 * caller owns and sizes. Calls on one model must not overlap, except
 * hr_top_k, hr_proj_dim and hr_frame_hop_ms, which only read settings. */
#ifndef HOTWORD_RETRIEVAL_H
#define HOTWORD_RETRIEVAL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HR_OK 0
#define HR_ERR_INVALID_ARGUMENT (-1)
#define HR_ERR_IO (-2)
#define HR_ERR_OUT_OF_MEMORY (-3)
#define HR_ERR_GGUF_FORMAT (-4)
#define HR_ERR_UNSUPPORTED_ARCH (-5)
#define HR_ERR_BACKEND (-6)
#define HR_ERR_INTERNAL (-99)

typedef struct HrModel HrModel;

typedef struct HrOptions {
  /* 0: CPU only; 1: GPU only; anything else: GPU if one starts, else CPU. */
  int32_t backend;
  /* Above 0: CPU compute threads; otherwise the hardware concurrency (4 when unknown). */
  int32_t n_threads;
  /* Non-zero: diagnostic lines on standard error. */
  int32_t verbose;
} HrOptions;

/* Loads a "sensevoice_clap" GGUF file. NULL options: GPU with CPU fallback,
 * all hardware threads, silent. *out is NULL on failure. */
int hr_load_model(const char* gguf_path, const HrOptions* options, HrModel** out);

/* Embedding width (0 for NULL). */
int hr_proj_dim(const HrModel* model);
/* Audio frame hop in milliseconds as the file states it (0 for NULL). */
int hr_frame_hop_ms(const HrModel* model);

/* n texts into out[n * proj_dim]; mode 1 embeds queries, anything else
 * documents. */
int hr_encode_text(HrModel* model, const char* const* texts, size_t n, int mode, float* out);

/* 16 kHz mono samples into one vector per 60 ms frame, written to
 * out[max_frames * proj_dim]; the frame count is stored in *out_frames. */
int hr_encode_audio(HrModel* model, const float* pcm, size_t n_samples, float* out, size_t max_frames,
                    size_t* out_frames);

/* Scores every pool vector by its best dot product with any query and writes
 * the best min(k, n_pool) indices and scores, best first. */
int hr_top_k(const HrModel* model, const float* queries, size_t n_queries, const float* pool, size_t n_pool,
             size_t k, int32_t* out_indices, float* out_scores);

/* Static text of a status. */
const char* hr_status_string(int status);

/* Releases the model (NULL accepted); returns NULL. */
HrModel* hr_free_model(HrModel* model);

#ifdef __cplusplus
}
#endif

#endif
