/* The C interface of libkavlo_spm, the shared library that runs SentencePiece.
 *
 * Debian's libsentencepiece carries a protobuf-lite build of its own and
 * exports its symbols, which clash with the libprotobuf that gRPC needs in
 * the same process. So libsentencepiece is never linked into our programs:
 * libkavlo_spm links it, and kavlo::spm::Processor loads libkavlo_spm into a
 * symbol scope of its own (see processor.cpp). Nothing but plain C data
 * crosses this interface: results are handed to the caller's callbacks,
 * which copy them, so no memory changes hands between allocators. No C++
 * exception leaves a call.
 */
#ifndef KAVLO_SPM_BRIDGE_H
#define KAVLO_SPM_BRIDGE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Raised whenever a function below changes. */
#define KAVLO_SPM_ABI 1

typedef struct kavlo_spm_model kavlo_spm_model;

/* Receive text (a piece, decoded text or an error) and ids. */
typedef void (*kavlo_spm_text_fn)(void* ctx, const char* data, size_t size);
typedef void (*kavlo_spm_ids_fn)(void* ctx, const int* ids, size_t count);

int kavlo_spm_abi(void);

/* A model from a serialised ModelProto; NULL (and `error` called) on failure. */
kavlo_spm_model* kavlo_spm_load(const char* data, size_t size, kavlo_spm_text_fn error, void* ctx);
void kavlo_spm_free(kavlo_spm_model* model);

int kavlo_spm_piece_size(const kavlo_spm_model* model);

/* Each returns 0 on success; otherwise -1 after calling `error`. */
int kavlo_spm_encode_ids(const kavlo_spm_model* model, const char* text, size_t size, kavlo_spm_ids_fn out,
                         kavlo_spm_text_fn error, void* ctx);
/* `piece` is called once per piece, in order. */
int kavlo_spm_encode_pieces(const kavlo_spm_model* model, const char* text, size_t size, kavlo_spm_text_fn piece,
                            kavlo_spm_text_fn error, void* ctx);
int kavlo_spm_decode_ids(const kavlo_spm_model* model, const int* ids, size_t count, kavlo_spm_text_fn out,
                         kavlo_spm_text_fn error, void* ctx);
int kavlo_spm_id_to_piece(const kavlo_spm_model* model, int id, kavlo_spm_text_fn out, kavlo_spm_text_fn error,
                          void* ctx);

#ifdef __cplusplus
}
#endif

#endif
