// libkavlo_spm: the C interface of bridge.h over libsentencepiece.
#include "kavlo/spm/bridge.h"

#include <sentencepiece_processor.h>

#include <cstdint>
#include <cstring>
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

// The library takes a normaliser's precompiled character map as it stands:
// a damaged one sends its trie walk, and the replacement text it points at,
// outside the blob while text is normalised. So each map in a model (the
// normaliser's and the denormaliser's) is checked before loading.

// Protobuf wire format, as far as finding the maps needs.
struct WireReader {
  std::string_view in;
  bool varint(uint64_t* v) {
    *v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (in.empty()) return false;
      const auto b = static_cast<uint8_t>(in.front());
      in.remove_prefix(1);
      *v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (b < 0x80) return true;
    }
    return false;
  }
  // The next field: its number, and for length-delimited ones the bytes.
  bool next(uint32_t* field, std::string_view* bytes) {
    uint64_t tag = 0, n = 0;
    if (!varint(&tag)) return false;
    *field = static_cast<uint32_t>(tag >> 3);
    *bytes = {};
    switch (tag & 7) {
      case 0: return varint(&n);
      case 1: n = 8; break;
      case 5: n = 4; break;
      case 2:
        if (!varint(&n)) return false;
        break;
      default: return false;  // groups: not in a SentencePiece model
    }
    if (n > in.size()) return false;
    *bytes = in.substr(0, n);
    in.remove_prefix(n);
    return true;
  }
};

uint32_t load_u32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// A precompiled map: a uint32 trie size, the trie (double-array units), then
// NUL-terminated replacement texts the trie's values point into. Every unit
// is checked, reached or not, so that any walk stays inside the trie.
bool charsmap_ok(std::string_view blob) {
  if (blob.size() <= 4) return false;
  const uint32_t trie_bytes = load_u32(blob.data());
  if (trie_bytes < 4 || trie_bytes > blob.size() - 5) return false;  // room for at least one text byte
  const size_t units = trie_bytes / 4;
  const char* trie = blob.data() + 4;
  const std::string_view texts = blob.substr(4 + trie_bytes);
  if (texts.empty() || texts.back() != '\0') return false;
  const auto offset = [](uint32_t u) -> size_t { return (u >> 10) << ((u & (1u << 9)) >> 6); };
  for (size_t i = 0; i < units; ++i) {
    const uint32_t unit = load_u32(trie + 4 * i);
    // A unit with the top bit set holds a leaf's value: its label matches no
    // byte, so a walk never steps on from it (the root is always stepped from).
    if (i != 0 && (unit >> 31)) continue;
    const size_t base = i ^ offset(unit);
    // A step from here reads base ^ c for every byte c, and a leaf reads base.
    if ((base | 0xFF) >= units) return false;
    if ((unit >> 8) & 1) {
      const uint32_t value = load_u32(trie + 4 * base) & 0x7FFFFFFFu;
      if (value >= texts.size()) return false;
    }
  }
  return true;
}

// "" when every map in the model is sound (or the model has none).
std::string damaged_charsmap(std::string_view model) {
  WireReader top{model};
  uint32_t field = 0;
  std::string_view spec;
  while (!top.in.empty()) {
    if (!top.next(&field, &spec)) return "the model is not a readable ModelProto";
    if (field != 3 && field != 5) continue;  // normalizer_spec, denormalizer_spec
    WireReader inner{spec};
    std::string_view value;
    while (!inner.in.empty()) {
      if (!inner.next(&field, &value)) return "a normalizer spec of the model is not readable";
      if (field == 2 && !value.empty() && !charsmap_ok(value)) return "the model's precompiled character map is damaged";
    }
  }
  return {};
}

}  // namespace

KAVLO_SPM_EXPORT int kavlo_spm_abi(void) { return KAVLO_SPM_ABI; }

KAVLO_SPM_EXPORT kavlo_spm_model* kavlo_spm_load(const char* data, size_t size, kavlo_spm_text_fn error, void* ctx) {
  kavlo_spm_model* model = nullptr;
  const int rc = guarded(error, ctx, [&] {
    if (!data && size) return invalid("no model bytes");
    const std::string damage = damaged_charsmap(std::string_view(data ? data : "", size));
    if (!damage.empty())
      return sentencepiece::util::Status(sentencepiece::util::StatusCode::kInternal, damage);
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
