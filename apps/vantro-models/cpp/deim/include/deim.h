// DEIM screen detector: one RGB image in, class-labelled boxes out.
//
// A ViT backbone with a spatial adapter and a hybrid encoder run as one
// cached ggml graph on the CPU; a DETR-style decoder with deformable
// sampling and iterative box refinement runs on the host over the weights
// in place. The handle and every result are made by the library and freed by
// its own function. Failures return NULL or an empty result after one error
// line on the "deim" logger; nothing throws across this interface. Calls on
// one handle must not overlap (the caller serialises them).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DeimModel DeimModel;

typedef struct DeimDetection {
  int32_t class_id;
  float score;  // in 0..1, above the call's threshold
  float x1;     // corners in pixels of the caller's image, not clamped
  float y1;
  float x2;
  float y2;
} DeimDetection;

typedef struct DeimResult {
  DeimDetection* items;  // NULL when count is 0
  int32_t count;
} DeimResult;

// Loads a GGUF file; n_threads below 1 picks the hardware concurrency at each
// detection (at most 16). NULL on any failure.
DeimModel* deim_init(const char* gguf_path, int32_t n_threads);
// NULL is accepted.
void deim_free(DeimModel* model);

// rgb: width * height pixels of three bytes, rows top to bottom without
// padding. NULL for a NULL model or pixel pointer, a size below 1, or when
// the result cannot be allocated; otherwise a result (count 0 when nothing
// scores above the threshold or the detection failed).
DeimResult* deim_detect_rgb(DeimModel* model, const uint8_t* rgb, int32_t width, int32_t height, float threshold);
// NULL is accepted.
void deim_result_free(DeimResult* result);

#ifdef __cplusplus
}
#endif
