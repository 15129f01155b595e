/* Silero VAD on ggml: the speech probability of each chunk of 16 kHz mono
 * audio.
 *
 * A handle serves one stream or a fixed batch of streams chosen at creation;
 * every stream keeps its LSTM state and the last samples of its previous
 * chunk, so consecutive calls form one continuous signal. The model is a GGUF
 * image in memory (keys "silero_vad.*", fifteen F32 tensors).
 *
 * Failures return NULL or -1 and set a per-thread error text read with
 * silero_vad_last_error(); no exception crosses this interface. A handle is
 * used by one thread at a time.
 */
#ifndef SILERO_VAD_H
#define SILERO_VAD_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SileroVadModel SileroVadModel;

/* Loads the model for `batch` streams (1 or more) from a whole GGUF image
 * (not kept after the call). NULL on failure. */
SileroVadModel* silero_vad_init_from_buffer_batch(const void* data, size_t size, int batch);

/* Speech probability in (0, 1) of the next chunk (chunk_size samples, 512 for
 * the shipped model) of a batch-1 handle; -1 on a NULL argument, on a handle
 * made for more than one stream, or when the computation fails (the stream
 * state is then left unchanged). */
float silero_vad_detect(SileroVadModel* model, const float* chunk);

/* One chunk of every stream (batch * chunk_size samples, stream after
 * stream); probs_out[s] receives stream s's probability. Returns 0, or -1 on
 * a NULL argument (nothing changes) or a failed computation (probs_out is
 * filled with -1 and the stream states are left unchanged). */
int silero_vad_detect_batch(SileroVadModel* model, const float* chunks, float* probs_out);

/* n_chunks consecutive chunks of every stream, with the probabilities n_chunks
 * calls of silero_vad_detect_batch would give, to the bit, in less time: pcm
 * holds the streams one after the other, n_chunks * chunk_size samples each,
 * and probs_out[s * n_chunks + k] receives chunk k of stream s. Returns 0 (at
 * once for no chunks), or -1 on a NULL argument (nothing changes) or a failed
 * computation (probs_out is filled with -1 and the stream states are as
 * before the call). */
int silero_vad_detect_chunks(SileroVadModel* model, const float* pcm, size_t n_chunks, float* probs_out);

/* Returns every stream to the state right after loading. NULL is allowed. */
void silero_vad_reset(SileroVadModel* model);

/* Releases the handle. NULL is allowed. */
void silero_vad_free(SileroVadModel* model);

/* Last error of the calling thread ("" if none); valid until the next failure
 * on this thread. */
const char* silero_vad_last_error(void);

#ifdef __cplusplus
}
#endif

#endif
