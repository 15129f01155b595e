/* NKF Kalman-gain network (KGNet) on ggml: for each frame, the complex gains
 * of every frequency bin's adaptive filter, from every bin's complex input
 * vector, carrying a complex-GRU state from frame to frame.
 *
 * The model is a GGUF image in memory (architecture "kgnet", keys "kgnet.*").
 * Per-bin arrays are bin-major: bin f's values start at f times the per-bin
 * length.
 *
 * Failures return NULL or -1 and set a per-thread error text read with
 * nkf_net_last_error(); no exception crosses this interface. A handle is used
 * by one thread at a time.
 */
#ifndef NKF_NET_H
#define NKF_NET_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NkfNet NkfNet;

/* Loads the network from a whole GGUF image (not kept). NULL on failure. */
NkfNet* nkf_net_init_from_buffer(const void* data, size_t size);

/* One frame: x_re and x_im hold F * (2L + 1) floats (every bin's input
 * vector); kg_re and kg_im receive F * L floats (every bin's gains). Advances
 * the recurrent state. Returns 0, or -1 on a NULL argument (nothing happens)
 * or a failed computation (outputs and state left as they were). */
int nkf_net_forward(NkfNet* net, const float* x_re, const float* x_im, float* kg_re, float* kg_im);

/* The same with the inputs plane by plane: x_re and x_im hold 2L + 1 rows
 * of F floats, row j holding value j of every bin. */
int nkf_net_forward_planes(NkfNet* net, const float* x_re, const float* x_im, float* kg_re, float* kg_im);

/* Zeroes the recurrent state. NULL is allowed. */
void nkf_net_reset(NkfNet* net);

/* Releases the handle. NULL is allowed. */
void nkf_net_free(NkfNet* net);

/* F (bins), L (taps per bin) and the input width 2L + 1; 0 for NULL. */
int nkf_net_num_bins(const NkfNet* net);
int nkf_net_num_taps(const NkfNet* net);
int nkf_net_hparam3(const NkfNet* net);

/* Last error of the calling thread ("" if none). */
const char* nkf_net_last_error(void);

#ifdef __cplusplus
}
#endif

#endif
