// libkavlo_spm: the C interface of bridge.h over libsentencepiece.
#include "kavlo/spm/bridge.h"

#include <sentencepiece_processor.h>

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#define KAVLO_SPM_EXPORT extern "C" __attribute__((visibility("default")))

struct kavlo_spm_model {
  sentencepiece::SentencePieceProcessor sp;
};

namespace {

void report(kavlo_spm_text_fn error, void* ctx, std::string_view message) {
  if (error) error(ctx, message.data(), message.size());
}

// Runs `body`, turning a failed status or any exception into a report and -1.
template <class Body>
int guarded(kavlo_spm_text_fn error, void* ctx, Body&& body) {
  try {
    const sentencepiece::util::Status status = body();
    if (status.ok()) return 0;
    report(error, ctx, status.ToString());
  } catch (const std::exception& e) {
    report(error, ctx, std::string("sentencepiece failed: ") + e.what());
  } catch (...) {
    report(error, ctx, "sentencepiece failed: unknown error");
  }
  return -1;
}

sentencepiece::util::Status invalid(const char* what) {
  return sentencepiece::util::Status(sentencepiece::util::StatusCode::kInvalidArgument, what);
}

}  // namespace

KAVLO_SPM_EXPORT int kavlo_spm_abi(void) { return KAVLO_SPM_ABI; }

KAVLO_SPM_EXPORT kavlo_spm_model* kavlo_spm_load(const char* data, size_t size, kavlo_spm_text_fn error, void* ctx) {
  kavlo_spm_model* model = nullptr;
  const int rc = guarded(error, ctx, [&] {
    if (!data && size) return invalid("no model bytes");
    auto m = std::make_unique<kavlo_spm_model>();
    auto status = m->sp.LoadFromSerializedProto(std::string_view(data ? data : "", size));
    if (status.ok()) model = m.release();
    return status;
  });
  return rc == 0 ? model : nullptr;
}

KAVLO_SPM_EXPORT void kavlo_spm_free(kavlo_spm_model* model) { delete model; }

KAVLO_SPM_EXPORT int kavlo_spm_piece_size(const kavlo_spm_model* model) {
  return model ? model->sp.GetPieceSize() : 0;
}

KAVLO_SPM_EXPORT int kavlo_spm_encode_ids(const kavlo_spm_model* model, const char* text, size_t size,
                                          kavlo_spm_ids_fn out, kavlo_spm_text_fn error, void* ctx) {
  return guarded(error, ctx, [&] {
    if (!model || (!text && size)) return invalid("no model or text");
    std::vector<int> ids;
    auto status = model->sp.Encode(std::string_view(text ? text : "", size), &ids);
    if (status.ok() && out) out(ctx, ids.data(), ids.size());
    return status;
  });
}

KAVLO_SPM_EXPORT int kavlo_spm_encode_pieces(const kavlo_spm_model* model, const char* text, size_t size,
                                             kavlo_spm_text_fn piece, kavlo_spm_text_fn error, void* ctx) {
  return guarded(error, ctx, [&] {
    if (!model || (!text && size)) return invalid("no model or text");
    std::vector<std::string> pieces;
    auto status = model->sp.Encode(std::string_view(text ? text : "", size), &pieces);
    if (status.ok() && piece)
      for (const std::string& p : pieces) piece(ctx, p.data(), p.size());
    return status;
  });
}

KAVLO_SPM_EXPORT int kavlo_spm_decode_ids(const kavlo_spm_model* model, const int* ids, size_t count,
                                          kavlo_spm_text_fn out, kavlo_spm_text_fn error, void* ctx) {
  return guarded(error, ctx, [&] {
    if (!model || (!ids && count)) return invalid("no model or ids");
    std::string text;
    auto status = model->sp.Decode(std::vector<int>(ids, ids + count), &text);
    if (status.ok() && out) out(ctx, text.data(), text.size());
    return status;
  });
}

KAVLO_SPM_EXPORT int kavlo_spm_id_to_piece(const kavlo_spm_model* model, int id, kavlo_spm_text_fn out,
                                           kavlo_spm_text_fn error, void* ctx) {
  return guarded(error, ctx, [&] {
    if (!model) return invalid("no model");
    // The library does not check the id here.
    if (id < 0 || id >= model->sp.GetPieceSize())
      return sentencepiece::util::Status(sentencepiece::util::StatusCode::kOutOfRange,
                                         "Invalid id: " + std::to_string(id));
    const std::string& piece = model->sp.IdToPiece(id);
    if (out) out(ctx, piece.data(), piece.size());
    return sentencepiece::util::Status();
  });
}
