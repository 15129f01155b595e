/* Whisper-style audio classifier: a Whisper encoder (two convolutions,
 * learned positions, pre-norm transformer layers), mean or attention pooling
 * and a small classification head, on ggml. Used for spoken-language
 * identification (one logit per language) and end-of-turn detection (one
 * logit, "complete").
 *
 * Flat C interface: an opaque context from a create function, freed with
 * whisper_classifier_context_free (NULL allowed). Failures return NULL or -1
 * and set the calling thread's last error (whisper_classifier_last_error). A
 * context is used by one thread at a time; nothing here locks.
 */
#ifndef WHISPER_CLASSIFIER_H
#define WHISPER_CLASSIFIER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct WhisperClassifierContext WhisperClassifierContext;

typedef struct WhisperClassifierParams {
  /* ggml backend: "auto" (CUDA, then Metal, then the CPU), "cpu", "metal"
   * ("mtl"), "cuda", or a ggml device name. NULL or "" keeps "auto". */
  const char* backend;
  /* Compute threads; below 1 keeps the number of hardware threads. */
  int32_t n_threads;
} WhisperClassifierParams;

/* A context from a GGUF model file (params may be NULL). */
WhisperClassifierContext* whisper_classifier_context_create(const char* model_path,
                                                            const WhisperClassifierParams* params);
/* A context from a whole GGUF image in memory; the bytes are not kept. */
WhisperClassifierContext* whisper_classifier_context_create_from_buffer(const void* data, size_t size,
                                                                        const WhisperClassifierParams* params);
void whisper_classifier_context_free(WhisperClassifierContext* ctx);

/* Name of the ggml backend the context runs on (owned by the context). */
const char* whisper_classifier_context_name(const WhisperClassifierContext* ctx);
/* Sample rate the model expects; 0 for NULL. */
int32_t whisper_classifier_sample_rate(const WhisperClassifierContext* ctx);
/* Number of labels (logits per input); 0 for NULL. */
size_t whisper_classifier_num_labels(const WhisperClassifierContext* ctx);
/* Label text of logit `index` (owned by the context). */
const char* whisper_classifier_label(const WhisperClassifierContext* ctx, size_t index);

/* Logits of one mono waveform. The input is cut or zero-extended to the
 * model's window. Returns 0, or -1 with the last error set. */
int32_t whisper_classifier_infer_logits_from_pcm_f32(WhisperClassifierContext* ctx, const float* pcm,
                                                     size_t n_samples, int32_t sample_rate, float* logits_out,
                                                     size_t logits_capacity);
/* Logits of batch_size waveforms, input after input in logits_out
 * (num_labels each). Returns 0, or -1 with the last error set. */
int32_t whisper_classifier_infer_logits_batch_from_pcm_f32(WhisperClassifierContext* ctx, const float* const* pcm,
                                                           const size_t* n_samples, int32_t batch_size,
                                                           int32_t sample_rate, float* logits_out,
                                                           size_t logits_capacity);

/* The calling thread's last error, "" when none; valid until the thread's
 * next classifier call. */
const char* whisper_classifier_last_error(void);

#ifdef __cplusplus
}
#endif

#endif
