/* Qwen3-ASR speech recogniser: an audio encoder (convolutions and a
 * transformer over log-mel frames) whose embeddings are spliced into the
 * chat prompt of a Qwen3-style text decoder, decoded greedily. On ggml.
 *
 * Flat C interface with an opaque handle. Failures are reported by the
 * return value; the reason is the handle's last error (qwen3_asr_last_error),
 * valid until the next call on the same handle. A handle is used by one
 * thread at a time.
 *
 *   qwen3_asr_handle* h = qwen3_asr_create();
 *   if (!qwen3_asr_load_model(h, "/models/qwen3-asr.gguf")) puts(qwen3_asr_last_error(h));
 *   char* text = NULL;
 *   if (qwen3_asr_transcribe_pcmf32(h, pcm, n, NULL, &text, NULL)) { ... qwen3_asr_free_text(text); }
 *   qwen3_asr_free(h);
 */
#ifndef QWEN3_ASR_H
#define QWEN3_ASR_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qwen3_asr_handle qwen3_asr_handle;

/* Transcription settings; a NULL pointer means every default. */
typedef struct Qwen3AsrParams {
  int32_t max_tokens;           /* most tokens per utterance (default 1024; at least one is generated) */
  int32_t reserved;             /* copied, not used (default 4) */
  bool verbose;                 /* progress logs (default false) */
  bool print_timing;            /* timing log line at the end of a call (default true) */
  const char* language;         /* copied when set, not used by decoding */
  const int32_t* prompt_tokens; /* token ids of a prompt prefix, placed in the system turn */
  int32_t n_prompt_tokens;      /* used only with prompt_tokens != NULL and a count above 0 */
} Qwen3AsrParams;

/* Per utterance, in milliseconds; n_tokens excludes the stop token. */
typedef struct Qwen3AsrStats {
  int64_t reserved_ms;
  int64_t mel_ms;
  int64_t encode_ms;
  int64_t decode_ms;
  int64_t total_ms;
  int64_t n_tokens;
} Qwen3AsrStats;

/* New unloaded handle, or NULL when memory is short. */
qwen3_asr_handle* qwen3_asr_create(void);
/* Releases the handle and all it owns; NULL is allowed. */
void qwen3_asr_free(qwen3_asr_handle* handle);

/* Loads the GGUF model file; false with the last error set. */
bool qwen3_asr_load_model(qwen3_asr_handle* handle, const char* path);

/* Text of 16 kHz mono samples into *out_text (release with
 * qwen3_asr_free_text). stats may be NULL. */
bool qwen3_asr_transcribe_pcmf32(qwen3_asr_handle* handle, const float* samples, int32_t n_samples,
                                 const Qwen3AsrParams* params, char** out_text, Qwen3AsrStats* stats);

/* `count` utterances decoded together; out_texts has count slots, stats (may
 * be NULL) count records. On failure every slot is NULL. */
bool qwen3_asr_transcribe_batch_pcmf32(qwen3_asr_handle* handle, const float* const* samples_list,
                                       const int32_t* n_samples_list, int32_t count, const Qwen3AsrParams* params,
                                       char** out_texts, Qwen3AsrStats* stats);

/* A question asked between the stages of each single-utterance
 * transcription on this handle (mel, encoder, prompt pass), before every
 * further decoding step and between the operations of the CPU compute graphs
 * (there possibly on a compute thread): when it answers true the
 * transcription stops and fails with the last error "transcription aborted".
 * NULL removes it. The caller must not set it while a call on the handle
 * runs; batch and warm-up calls made while it is set may fail the same way. */
typedef bool (*qwen3_asr_abort_callback)(void* user_data);
void qwen3_asr_set_abort_callback(qwen3_asr_handle* handle, qwen3_asr_abort_callback callback, void* user_data);

/* Runs max_buckets silent transcriptions of 8192, 16384, ... samples. */
bool qwen3_asr_warmup(qwen3_asr_handle* handle, int32_t max_buckets);

/* The handle's last error ("" when none); "handle is null" for NULL. */
const char* qwen3_asr_last_error(const qwen3_asr_handle* handle);

/* Releases a text returned by the transcription calls; NULL is allowed. */
void qwen3_asr_free_text(char* text);

#ifdef __cplusplus
}
#endif

#endif /* QWEN3_ASR_H */
