/* Parakeet-TDT speech recogniser: a FastConformer encoder followed by a
 * token-and-duration transducer decoder, on ggml.
 *
 * Flat C interface with an opaque context. Transcription returns token ids of
 * the model's SentencePiece vocabulary (the tokenizer is stored in the same
 * GGUF file and read by the caller). Failures are reported by the return
 * value; the reason, when there is one, is the calling thread's last error
 * (pkt_last_error). A context is used by one thread at a time.
 *
 *   pkt_config cfg = {"/models/parakeet.gguf", 0, 0, 0, 0};
 *   pkt_context* ctx = pkt_init(&cfg);
 *   pkt_result r = {NULL, 0};
 *   if (pkt_transcribe_pcm_f32_with_hotwords(ctx, pcm, n, 16000, NULL, &r) == 0) { ... }
 *   pkt_free_result(&r);
 *   pkt_free(ctx);
 */
#ifndef PARAKEET_H
#define PARAKEET_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pkt_config {
  const char* model_path;     /* GGUF file; required, non-empty */
  int32_t encoder_gpu;        /* carried, not used: the encoder takes the first GPU, else the CPU */
  int32_t encoder_gpu_device; /* carried, not used */
  int32_t decoder_gpu;        /* non-zero: run the decoder on a GPU device */
  int32_t decoder_gpu_device; /* 0-based index among GPU-type devices */
} pkt_config;

typedef struct pkt_result {
  int32_t* tokens; /* malloc'd token ids in emission order; NULL when there are none */
  int32_t n_tokens;
} pkt_result;

typedef struct pkt_hotword_boost_params {
  float boosting_alpha;  /* multiplier of the bias at decoding time; 0 disables the boost */
  float context_score;   /* score of a trie edge */
  float depth_scaling;   /* factor for new edges at depth 2 and deeper */
  float unmatched_score; /* bias part of a token that continues no hot word */
  uint8_t flat_scoring;  /* non-zero: no depth scaling, completed words give their score back */
} pkt_hotword_boost_params;

typedef struct pkt_context pkt_context;
typedef struct pkt_hotword_boost pkt_hotword_boost;

/* New context, or NULL with the last error set. */
pkt_context* pkt_init(const pkt_config* config);

/* 0 on success; -1 bad argument or failure; -2 the result array could not be
 * allocated. `boost` may be NULL. */
int32_t pkt_transcribe_pcm_f32_with_hotwords(pkt_context* ctx, const float* pcm, int32_t n_samples,
                                             int32_t sample_rate, const pkt_hotword_boost* boost,
                                             pkt_result* out);

/* One encoder run for all `count` waveforms (zero-padded to a common length),
 * then one decoding per item. `boosts` may be NULL (no boost for any item)
 * and any entry may be NULL. Status codes as above. */
int32_t pkt_transcribe_pcm_f32_batch_with_hotwords(pkt_context* ctx, const float* const* pcm_list,
                                                   const int32_t* lengths, int32_t count,
                                                   int32_t sample_rate,
                                                   const pkt_hotword_boost* const* boosts,
                                                   pkt_result* results);

/* Runs the encoder on n * 8192, ..., 16384, 8192 zero samples, so that calls
   of those lengths find their graphs built. 0 or -1. */
int32_t pkt_warmup(pkt_context* ctx, int32_t n);

/* A hot-word boost from token-id lists (NULL entries and empty lists are
 * skipped), or NULL. The boost outlives the context but only makes sense with
 * the model it was built for. */
pkt_hotword_boost* pkt_build_hotword_boost(pkt_context* ctx, const int32_t* const* token_lists,
                                           const int32_t* lengths, int32_t count,
                                           const pkt_hotword_boost_params* params);
void pkt_free_hotword_boost(pkt_hotword_boost* boost);

/* Frees the token array and resets the record to {NULL, 0}. NULL allowed. */
void pkt_free_result(pkt_result* result);
/* NULL allowed. */
void pkt_free(pkt_context* ctx);

/* The calling thread's last error, or NULL when it is empty. Owned by the
 * library; valid until this thread's next call that sets or clears it. */
const char* pkt_last_error(void);

#ifdef __cplusplus
}
#endif

#endif /* PARAKEET_H */
