/* GLiNER entity recogniser: finds the spans of a text that name an entity of
 * one of the labels the caller gives ("person", "organization", ...).
 *
 * Flat C interface over an opaque handle: create, load one GGUF model file,
 * run any number of batch predictions, free. Every failure returns 0 (or
 * NULL) and leaves a text for gliner_last_error; no call throws. A handle
 * keeps per-call state, so calls on one handle must not overlap; separate
 * handles share nothing. Every array and string of a GlinerBatchResult is
 * allocated with malloc/calloc and released only by gliner_free_batch_result. */
#ifndef GLINER_H
#define GLINER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Gliner Gliner;

/* Prediction options; a NULL record means threshold 0.5, flat_spans 1,
 * multi_label 0. Only bit 0 of each flag byte is read. */
typedef struct GlinerOptions {
  float threshold;     /* a span is kept only when its score is strictly greater */
  uint8_t flat_spans;  /* 1: the entities of a text never overlap; 0: nesting allowed */
  uint8_t multi_label; /* 1: one span may carry several labels; 0: one label per span */
} GlinerOptions;

/* One entity found in a text. */
typedef struct GlinerEntity {
  int32_t start;      /* byte offset of the first byte in the input text */
  int32_t end;        /* byte offset one past the last byte */
  int32_t start_word; /* index of the first word, counted over the whole text */
  int32_t end_word;   /* index of the last word (inclusive) */
  char* text;         /* copy of the input bytes [start, end) */
  char* label;        /* copy of the label that was passed in */
  float score;        /* probability for that label, in (threshold, 1] */
} GlinerEntity;

typedef struct GlinerTextResult {
  GlinerEntity* entities; /* NULL when there are none */
  int32_t count;
} GlinerTextResult;

typedef struct GlinerBatchResult {
  GlinerTextResult* results; /* one per input text, in input order; NULL without texts */
  int32_t count;             /* number of input texts */
} GlinerBatchResult;

/* Stage times of one batch, in microseconds. */
typedef struct GlinerBatchStats {
  int64_t prep_us;    /* word splitting, tokenisation and chunking */
  int64_t encoder_us; /* all encoder passes */
  int64_t span_us;    /* all span-head passes */
  int64_t decode_us;  /* span decoding and entity assembly */
  int64_t total_us;   /* the whole batch */
} GlinerBatchStats;

/* A new empty handle, or NULL when memory is exhausted. */
Gliner* gliner_create(void);
/* Releases everything the handle owns (NULL accepted). */
void gliner_free(Gliner* g);
/* Loads the GGUF model file: 1 loaded, 0 failed. */
int32_t gliner_load_model(Gliner* g, const char* gguf_path);
/* Error text of the latest load or prediction; "" when none or for NULL. The
 * text belongs to the handle and lives until its next call. */
const char* gliner_last_error(const Gliner* g);
/* Name of the primary ggml backend; "" for NULL or before a load. */
const char* gliner_backend_name(const Gliner* g);
/* Finds the entities of n_texts NUL-terminated UTF-8 texts for n_labels
 * labels. options and stats may be NULL. 1 on success; on failure 0 with
 * out_batch empty and stats untouched. */
int32_t gliner_predict_entities_batch(Gliner* g, const char* const* texts, int32_t n_texts,
                                      const char* const* labels, int32_t n_labels, const GlinerOptions* options,
                                      GlinerBatchResult* out_batch, GlinerBatchStats* stats);
/* Frees every string and array of the record, then sets results to NULL and
 * count to 0 (NULL and empty records accepted). */
void gliner_free_batch_result(GlinerBatchResult* batch);

#ifdef __cplusplus
}
#endif

#endif
