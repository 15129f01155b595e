// The two tokenizers of the text tower, built from the model file's
// tokenizer.ggml.* keys: SentencePiece (run by the sentencepiece library)
// and byte-level BPE in the Llama-3 manner (run by the runtime's BPE
// tokenizer).
#include <cmath>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "hr_internal.h"
#include "kavlo/spm/processor.hpp"
#include "kavlo/spm/proto_writer.hpp"

namespace hr {

namespace {

// The GGUF token types use the SentencePiece piece type numbers.
using kavlo::spm::kByte;
using kavlo::spm::kControl;
using kavlo::spm::kNormal;
using kavlo::spm::kUnknown;

// Gives def for any status other than Ok and also for a value above INT32_MAX, which would turn
// negative in the int32_t ids that callers keep.
int32_t read_u32_or(const vx_common::GgufImage& g, const char* key, int32_t def) {
  uint32_t v = 0;
  return g.get_u32(key, &v) == vx_common::KeyStatus::Ok && v <= INT32_MAX ? static_cast<int32_t>(v) : def;
}

// Two uppercase hex digits, so 10 gives "<0x0A>". For b in 0..255 the text has 6 characters and
// fits buf with its terminator.
std::string byte_piece(int b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "<0x%02X>", b);
  return buf;
}

constexpr size_t kMaxTokens = 1u << 22;

}  // namespace

// Constructor and destructor are defined here because sp_ owns a kavlo::spm::Processor, and
// destroying it needs the complete type that processor.hpp brings in.
SpmTokenizer::SpmTokenizer() = default;
SpmTokenizer::~SpmTokenizer() = default;

// Checks the arrays, rebuilds a SentencePiece model from them in memory and lets the library parse
// it. The members are assigned only after the last check, so a failed load leaves them as they
// were and reports through *error, which must not be null.
bool SpmTokenizer::load(const vx_common::GgufImage& g, std::string* error) {
  std::vector<std::string> tokens;
  if (g.get_str_array("tokenizer.ggml.tokens", kMaxTokens, &tokens) != vx_common::KeyStatus::Ok || tokens.empty()) {
    *error = "missing tokenizer.ggml.tokens";
    return false;
  }
  gguf_context* ctx = g.gguf();
  const int64_t sid = gguf_find_key(ctx, "tokenizer.ggml.scores");
  // The order of these tests matters: the key must exist before its type is asked for, and it must
  // be an array before its element type is. The element type must be settled here because
  // gguf_get_arr_data below returns an untyped pointer.
  if (sid < 0 || gguf_get_kv_type(ctx, sid) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, sid) != GGUF_TYPE_FLOAT32) {
    *error = "tokenizer.ggml.scores must be a float32 array";
    return false;
  }
  if (gguf_get_arr_n(ctx, sid) == 0) {
    *error = "missing tokenizer.ggml.scores";
    return false;
  }
  const int64_t tid = gguf_find_key(ctx, "tokenizer.ggml.token_type");
  if (tid < 0 || gguf_get_kv_type(ctx, tid) != GGUF_TYPE_ARRAY ||
      (gguf_get_arr_type(ctx, tid) != GGUF_TYPE_INT32 && gguf_get_arr_type(ctx, tid) != GGUF_TYPE_UINT32)) {
    *error = "tokenizer.ggml.token_type must be an int32/uint32 array";
    return false;
  }
  if (gguf_get_arr_n(ctx, tid) == 0) {
    *error = "missing tokenizer.ggml.token_type";
    return false;
  }
  const size_t n = tokens.size();
  // Longer arrays are accepted and their surplus is ignored. Shorter ones must stop here, since
  // the loop over the tokens reads scores[i] and types[i] for each i below n.
  if (gguf_get_arr_n(ctx, sid) < n || gguf_get_arr_n(ctx, tid) < n) {
    *error = "tokenizer.ggml.scores and tokenizer.ggml.token_type must have one entry per token";
    return false;
  }
  const float* scores = static_cast<const float*>(gguf_get_arr_data(ctx, sid));
  const int32_t* types = static_cast<const int32_t*>(gguf_get_arr_data(ctx, tid));
  // n stands for "not found": n + 256 > n then fails the check below. The same check keeps
  // tokens[byte_base + b] in range; with n = 300, a byte_base of 44 passes and 45 does not.
  size_t byte_base = n;
  for (size_t i = 0; i < n; ++i)
    if (tokens[i] == "<0x00>") {
      byte_base = i;
      break;
    }
  if (byte_base + 256 > n) {
    *error = "byte token <0x00> not found";
    return false;
  }
  for (int b = 0; b < 256; ++b)
    if (tokens[byte_base + b] != byte_piece(b)) {
      *error = "byte tokens must follow <0x00> in byte order";
      return false;
    }

  // The library refuses empty or repeated pieces; such entries are kept as
  // control pieces under a text no input can produce, so ids stay as they
  // are and the first (lowest) id of a repeated text is the one used.
  kavlo::spm::ModelProtoBuilder model;
  std::unordered_set<std::string> seen;
  bool has_unknown = false;
  for (size_t i = 0; i < n; ++i) {
    int type = types[i];
    // Inside the checked run the position decides the type, whatever the file says. A byte type
    // elsewhere, or a number outside kNormal..kByte, becomes a control piece.
    if (i >= byte_base && i < byte_base + 256) type = kByte;
    else if (type == kByte || type < kNormal || type > kByte) type = kControl;
    std::string piece = tokens[i];
    // Only the first unknown piece keeps its type, because the library takes exactly one.
    if (type == kUnknown && has_unknown) type = kControl;
    // insert both tests for a repeat and records the text. The replacement text carries the index,
    // so two replaced entries cannot collide with each other. An unknown piece keeps its type even
    // when renamed, since the model cannot load without one.
    if (piece.empty() || !seen.insert(piece).second) {
      piece = "\x01hr-placeholder-" + std::to_string(i);
      if (type != kUnknown) type = kControl;
    }
    if (type == kUnknown) has_unknown = true;
    // BPE picks merges by comparing scores, and NaN has no order, so it is stored as 0.
    model.add_piece(piece, std::isnan(scores[i]) ? 0.0f : scores[i], static_cast<kavlo::spm::PieceType>(type));
  }
  if (!has_unknown) {
    *error = "tokenizer has no unknown token";
    return false;
  }
  // Byte fallback makes a character without a piece come out as the tokens of its UTF-8 bytes,
  // which is why the whole run of 256 was required above.
  model.set_trainer(kavlo::spm::kBpe, n, /*byte_fallback=*/true);
  // Spaces are escaped to the SentencePiece space mark, but nothing is added in front or
  // collapsed: two spaces stay two, and a first word gets no mark.
  model.set_normalizer("identity", /*add_dummy_prefix=*/false, /*remove_extra_whitespaces=*/false,
                       /*escape_whitespaces=*/true);

  auto sp = kavlo::spm::Processor::load(model.str());
  if (!sp) {
    *error = std::string("sentencepiece load failed: ") + sp.error().display();
    return false;
  }
  sp_ = std::make_unique<kavlo::spm::Processor>(std::move(*sp));
  bos_ = read_u32_or(g, "tokenizer.ggml.bos_token_id", 2);
  eos_ = read_u32_or(g, "tokenizer.ggml.eos_token_id", 1);
  n_tokens_ = n;
  return true;
}

// One flag adds both BOS and EOS. With no model loaded, or when the library reports an error, the
// text adds no ids, so the result is just {bos_, eos_} or empty. No length limit is applied here.
std::vector<int32_t> SpmTokenizer::encode(const std::string& text, bool add_special) const {
  std::vector<int32_t> out;
  if (add_special) out.push_back(bos_);
  if (sp_)
    if (auto ids = sp_->encode_ids(text)) out.insert(out.end(), ids->begin(), ids->end());
  if (add_special) out.push_back(eos_);
  return out;
}

// Builds a tokenizer.json description in memory and has the runtime parse it. As in
// SpmTokenizer::load, the members change only once parsing has succeeded.
bool BpeTokenizer::load(const vx_common::GgufImage& g, std::string* error) {
  std::vector<std::string> tokens, merges, added;
  if (g.get_str_array("tokenizer.ggml.tokens", kMaxTokens, &tokens) != vx_common::KeyStatus::Ok || tokens.empty()) {
    *error = "missing tokenizer.ggml.tokens";
    return false;
  }
  if (g.get_str_array("tokenizer.ggml.merges", kMaxTokens, &merges) != vx_common::KeyStatus::Ok || merges.empty()) {
    *error = "missing tokenizer.ggml.merges";
    return false;
  }
  using nlohmann::json;
  json vocab = json::object();
  // In id order, so the higher id of a repeated text wins.
  for (size_t i = 0; i < tokens.size(); ++i) vocab[tokens[i]] = static_cast<int32_t>(i);
  // A pair listed twice keeps its later rank: only its last entry is kept,
  // which leaves the relative order of all other pairs unchanged.
  std::vector<std::pair<std::string, std::string>> pairs;
  std::unordered_set<std::string> later;
  // Walks backwards so that the last copy of a pair is met first. For "a b", "c d", "a b" it
  // collects "a b", "c d" and skips the first entry. Lines without a space cannot be split and are
  // dropped.
  for (size_t i = merges.size(); i-- > 0;) {
    const size_t sp = merges[i].find(' ');
    if (sp == std::string::npos) continue;
    if (!later.insert(merges[i]).second) continue;
    pairs.emplace_back(merges[i].substr(0, sp), merges[i].substr(sp + 1));
  }
  json jm = json::array();
  // Turns the collected pairs back into file order, because the position in this array is the
  // merge rank: the example above gives "c d" rank 0 and "a b" rank 1.
  for (size_t i = pairs.size(); i-- > 0;) jm.push_back(json::array({pairs[i].first, pairs[i].second}));
  json jadded = json::array();
  gguf_context* ctx = g.gguf();
  const int64_t aid = gguf_find_key(ctx, "tokenizer.ggml.added_tokens_ids");
  // Added tokens are optional: if the texts or ids are absent, of another type or of unequal
  // length, jadded stays empty and the load goes on.
  if (g.get_str_array("tokenizer.ggml.added_tokens", kMaxTokens, &added) == vx_common::KeyStatus::Ok && aid >= 0 &&
      gguf_get_kv_type(ctx, aid) == GGUF_TYPE_ARRAY && gguf_get_arr_type(ctx, aid) == GGUF_TYPE_INT32 &&
      gguf_get_arr_n(ctx, aid) == added.size() && !added.empty()) {
    const int32_t* ids = static_cast<const int32_t*>(gguf_get_arr_data(ctx, aid));
    for (size_t i = 0; i < added.size(); ++i)
      if (!added[i].empty()) jadded.push_back({{"id", ids[i]}, {"content", added[i]}, {"special", true}});
  }
  // The Llama-3 pre-tokenization pattern, then byte-level characters.
  const char* pattern =
      R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
  // Split cuts the text by the pattern, with each match a piece of its own, so "12345" becomes
  // "123" and "45". ByteLevel then only maps bytes to characters; its own regex is off so that it
  // does not cut a second time.
  json desc = {
      {"model", {{"type", "BPE"}, {"vocab", std::move(vocab)}, {"merges", std::move(jm)}}},
      {"added_tokens", std::move(jadded)},
      {"normalizer", nullptr},
      {"pre_tokenizer",
       {{"type", "Sequence"},
        {"pretokenizers", json::array({{{"type", "Split"}, {"pattern", {{"Regex", pattern}}}, {"behavior", "Isolated"}},
                                       {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", false}}})}}},
      {"decoder", {{"type", "ByteLevel"}}},
  };
  // With the replace handler, invalid UTF-8 in a token text becomes U+FFFD; the default handler
  // would throw.
  auto tok = vantro::models::BpeTokenizer::from_json(desc.dump(-1, ' ', false, json::error_handler_t::replace));
  if (!tok) {
    *error = tok.error().display();
    return false;
  }
  bpe_.emplace(std::move(*tok));
  bos_ = read_u32_or(g, "tokenizer.ggml.bos_token_id", 128000);
  eos_ = read_u32_or(g, "tokenizer.ggml.eos_token_id", 128001);
  uint32_t v = 0;
  // Without these keys BOS is left out and EOS is added.
  add_bos_ = g.get_u32("tokenizer.ggml.add_bos_token", &v) == vx_common::KeyStatus::Ok ? v != 0 : false;
  add_eos_ = g.get_u32("tokenizer.ggml.add_eos_token", &v) == vx_common::KeyStatus::Ok ? v != 0 : true;
  n_tokens_ = tokens.size();
  return true;
}

// add_special false suppresses both markers whatever the flags say; true leaves the choice to
// add_bos_ and add_eos_.
std::vector<int32_t> BpeTokenizer::encode(const std::string& text, bool add_special) const {
  std::vector<int32_t> out;
  if (add_special && add_bos_) out.push_back(bos_);
  if (bpe_) {
    auto ids = bpe_->encode(text);
    if (ids) out.insert(out.end(), ids->begin(), ids->end());
  }
  if (add_special && add_eos_) out.push_back(eos_);
  return out;
}

// Mode 1 means a query and any other value a document: (true, "a", 7) gives "Document: a".
std::string format_retrieval_prompt(bool bpe, const std::string& text, int mode) {
  if (bpe) return (mode == 1 ? "Query: " : "Document: ") + text;
  return (mode == 1 ? "task: search result | query: " : "title: none | text: ") + text;
}

}  // namespace hr
