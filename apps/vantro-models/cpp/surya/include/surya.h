// Surya OCR: reads the text of one 8-bit RGB image (a name label, a line of
// text) with a vision encoder and a greedy text decoder.
//
//   SuryaModel* m = surya_init("surya.gguf", 0, 0);  // default threads, CPU
//   SuryaResult* r = surya_ocr_rgb(m, rgb, width, height, 30);
//   ... r->text (UTF-8, NUL-terminated), r->len ...
//   surya_result_free(r);
//   surya_free(m);
//
// Failures return NULL and are logged on the "surya" logger; no exception
// crosses this interface. One call at a time per handle: the caller keeps a
// handle behind its own lock.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SuryaModel SuryaModel;

typedef struct SuryaResult {
  char* text;   // UTF-8, NUL-terminated
  int32_t len;  // bytes of text before the NUL
} SuryaResult;

// Loads the GGUF file. n_threads below 1 asks for the default (the smaller
// of the hardware thread count and 8); a larger count is capped at the
// hardware thread count. use_gpu non-zero allows a GPU back end where the
// platform has one (the CPU otherwise). NULL on a NULL path, on exhaustion
// and on a failed load.
SuryaModel* surya_init(const char* gguf_path, int n_threads, int use_gpu);
// NULL is ignored.
void surya_free(SuryaModel* model);

// rgb: packed 8-bit RGB, rows of width * 3 bytes without gaps. max_tokens
// below 1 means 256. NULL for a NULL model or pixels, a side below 1, or
// exhaustion; a decoder that produces nothing gives an empty text.
SuryaResult* surya_ocr_rgb(SuryaModel* model, const uint8_t* rgb, int width, int height, int max_tokens);
// NULL is ignored.
void surya_result_free(SuryaResult* result);

#ifdef __cplusplus
}
#endif
