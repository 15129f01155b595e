/*
 * Loads tokenizers from the metadata of GGUF files. Each reader looks up one key with
 * find_gguf_key and goes on with the reader it returns, which stands at the start of the value, so
 * fields must be read in file order. The SentencePiece and token list paths hand errors to the
 * caller, while the BPE path logs them and returns nothing. SentencePieceTokenizer wraps the
 * library processor and adds a prefix to its load, encode and decode errors.
 */
#include "vantro/models/utils/tokenizers.hpp"

#include "kavlo/base/log.hpp"
#include "vantro/models/utils/gguf_meta.hpp"

namespace vantro::models {
namespace {
// The tests select log events by this exact target, so it has to change together with them.
constexpr const char* kQwenTarget = "vantro_models::asr::qwen3_asr";
}

SentencePieceTokenizer::SentencePieceTokenizer(kavlo::spm::Processor sp) : sp_(std::move(sp)) {}
SentencePieceTokenizer::SentencePieceTokenizer(SentencePieceTokenizer&&) noexcept = default;
SentencePieceTokenizer& SentencePieceTokenizer::operator=(SentencePieceTokenizer&&) noexcept = default;
SentencePieceTokenizer::~SentencePieceTokenizer() = default;

// The only step here that can fail is parsing the bytes; after that the processor is moved into
// the tokenizer, not copied.
kavlo::Result<SentencePieceTokenizer> SentencePieceTokenizer::from_serialized(std::string_view model_bytes) {
  auto sp = kavlo::spm::Processor::load(model_bytes);
  if (!sp) return kavlo::failf("sentencepiece load failed: {}", sp.error().display());
  return SentencePieceTokenizer(std::move(*sp));
}

kavlo::Result<std::vector<std::string>> SentencePieceTokenizer::encode_pieces(std::string_view text) const {
  auto pieces = sp_.encode_pieces(text);
  if (!pieces) return kavlo::failf("sentencepiece encode failed: {}", pieces.error().display());
  return pieces;
}

kavlo::Result<std::vector<int>> SentencePieceTokenizer::encode_ids(std::string_view text) const {
  auto ids = sp_.encode_ids(text);
  if (!ids) return kavlo::failf("sentencepiece encode failed: {}", ids.error().display());
  return ids;
}

kavlo::Result<std::string> SentencePieceTokenizer::decode_ids(const std::vector<int>& ids) const {
  auto text = sp_.decode_ids(ids);
  if (!text) return kavlo::failf("sentencepiece decode failed: {}", text.error().display());
  return text;
}

int SentencePieceTokenizer::piece_size() const { return sp_.piece_size(); }

// Unlike the encode and decode calls, an error is passed on here without a prefix.
kavlo::Result<std::string> SentencePieceTokenizer::id_to_piece(int id) const { return sp_.id_to_piece(id); }

// Returns the serialized model as raw bytes in a string, whichever of the accepted element types
// the file uses.
kavlo::Result<std::string> read_gguf_spm_model_bytes(const std::filesystem::path& path) {
  constexpr const char* kMissing = "GGUF missing tokenizer.spm.model_bytes";
  auto hit = find_gguf_key(path, "tokenizer.spm.model_bytes");
  // The lookup has two layers: an outer error means the file could not be read, an empty inner
  // value means that the key is absent.
  if (!hit) return kavlo::fail(hit.error());
  if (!*hit || (*hit)->value_type != kGgufArray) return kavlo::fail(kMissing);
  GgufMetaReader& r = *(*hit)->reader;
  // An array starts with its 32-bit element type and a 64-bit count, followed by the data.
  // Swapping these reads would misread everything after them.
  auto elem = r.read_u32();
  if (!elem) return kavlo::fail(elem.error());
  auto count = r.read_u64();
  if (!count) return kavlo::fail(count.error());
  if (*elem == kGgufUint8) {
    auto bytes = r.read_bytes(*count);
    if (!bytes) return kavlo::fail(bytes.error());
    return std::string(bytes->begin(), bytes->end());
  }
  if (*elem == kGgufUint32 || *elem == kGgufInt32) {
    // Dividing the remaining size avoids overflow in the multiplication below: a count of 2^62
    // times 4 would wrap to 0 and pass as a tiny read. It also bounds the string allocated from
    // the count.
    if (*count > r.remaining() / 4) return kavlo::fail("failed to fill whole buffer: unexpected end of file");
    auto raw = r.read_bytes(*count * 4);
    if (!raw) return kavlo::fail(raw.error());
    std::string out(static_cast<size_t>(*count), '\0');
    // Little-endian: the lowest byte of each element comes first.
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((*raw)[i * 4]);
    return out;
  }
  // Any other element type, INT8 included, is reported like a missing key.
  return kavlo::fail(kMissing);
}

kavlo::Result<SentencePieceTokenizer> load_gguf_sentencepiece(const std::filesystem::path& path) {
  auto bytes = read_gguf_spm_model_bytes(path);
  if (!bytes) return kavlo::fail(bytes.error());
  return SentencePieceTokenizer::from_serialized(*bytes);
}

kavlo::Result<std::vector<std::string>> read_gguf_token_list(const std::filesystem::path& path) {
  constexpr const char* kMissing = "GGUF missing tokenizer.ggml.tokens";
  auto hit = find_gguf_key(path, "tokenizer.ggml.tokens");
  if (!hit) return kavlo::fail(hit.error());
  if (!*hit || (*hit)->value_type != kGgufArray) return kavlo::fail(kMissing);
  GgufMetaReader& r = *(*hit)->reader;
  auto elem = r.read_u32();
  if (!elem) return kavlo::fail(elem.error());
  // Checked before the elements are read, since numbers have no length prefix and cannot be parsed
  // as strings.
  if (*elem != kGgufString) return kavlo::fail(kMissing);
  auto count = r.read_u64();
  if (!count) return kavlo::fail(count.error());
  // Each string takes at least its 8-byte length.
  if (*count > r.remaining() / 8) return kavlo::fail("failed to fill whole buffer: unexpected end of file");
  std::vector<std::string> tokens;
  // The bound above keeps this allocation in proportion to the file: with 4096 bytes left, count
  // is at most 512.
  tokens.reserve(static_cast<size_t>(*count));
  for (uint64_t i = 0; i < *count; ++i) {
    auto s = read_gguf_string(r);
    // A string that cannot be read discards the tokens collected so far; a partial list would look
    // complete to the caller.
    if (!s) return kavlo::fail(s.error());
    tokens.push_back(std::move(*s));
  }
  return tokens;
}

// Never passes an error on: each path logs exactly one event and a failure returns nullopt, so the
// caller can go on without a tokenizer.
std::optional<BpeTokenizer> load_gguf_bpe_tokenizer(const std::filesystem::path& path) {
  auto hit = find_gguf_key(path, "tokenizer.huggingface.json");
  if (!hit) {
    KLOG_WARN(kQwenTarget, fmt::format("Failed to read tokenizer from GGUF: {}", hit.error().display()));
    return std::nullopt;
  }
  // A value of another type is treated as absent, because reading it as a string would take
  // unrelated bytes for a length.
  if (!*hit || (*hit)->value_type != kGgufString) {
    KLOG_WARN(kQwenTarget, "No tokenizer.huggingface.json in GGUF; prompt prefix disabled");
    return std::nullopt;
  }
  auto text = read_gguf_string(*(*hit)->reader);
  if (!text) {
    KLOG_WARN(kQwenTarget, fmt::format("Failed to read tokenizer from GGUF: {}", text.error().display()));
    return std::nullopt;
  }
  auto tok = BpeTokenizer::from_json(*text);
  if (!tok) {
    KLOG_WARN(kQwenTarget, fmt::format("Failed to parse tokenizer.json from GGUF: {}", tok.error().display()));
    return std::nullopt;
  }
  KLOG_INFO(kQwenTarget, fmt::format("Loaded BPE tokenizer from GGUF ({} bytes)", text->size()));
  // tok is a Result and not the returned type, so the tokenizer inside has to be moved out
  // explicitly.
  return std::move(*tok);
}

}  // namespace vantro::models
