/* GTCRN noise suppressor on ggml: one STFT frame in (F complex bins, 257 for
 * the shipped model), the enhanced frame out. Everything the network carries
 * across time (causal convolution caches, attention and across-frame GRU
 * states) lives in the handle, so consecutive calls form one stream.
 *
 * The model is a GGUF image in memory (architecture "gtcrn", keys
 * "gtcrn.*").
 *
 * Failures return NULL or -1 and set a per-thread error text read with
 * gtcrn_net_last_error(); no exception crosses this interface. A handle is
 * used by one thread at a time.
 */
#ifndef GTCRN_NET_H
#define GTCRN_NET_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct GtcrnNet GtcrnNet;

/* Loads the network from a whole GGUF image (not kept). NULL on failure. */
GtcrnNet* gtcrn_net_init_from_buffer(const void* data, size_t size);

/* One frame: spec_re/spec_im hold F values each, out_re/out_im receive F
 * values each. Advances the streaming state. Returns 0, or -1 on a NULL
 * argument (nothing happens) or a failed computation (outputs and state left
 * as they were). */
int gtcrn_net_forward(GtcrnNet* net, const float* spec_re, const float* spec_im, float* out_re, float* out_im);

/* Returns the streaming state to that of a fresh load. NULL is allowed. */
void gtcrn_net_reset(GtcrnNet* net);

/* Releases the handle. NULL is allowed. */
void gtcrn_net_free(GtcrnNet* net);

/* F, the frequency bins per frame; 0 for NULL. */
int gtcrn_net_num_bins(const GtcrnNet* net);

/* Last error of the calling thread ("" if none). */
const char* gtcrn_net_last_error(void);

#ifdef __cplusplus
}
#endif

#endif
