/*
 * Checks the BPE tokenizer against llama.cpp's expected ids, a small hand-built vocabulary, and
 * descriptions it must refuse. For the first check, helpers turn a GGUF vocabulary into the JSON
 * description that from_json takes, then pair each sample text with its line of ids. That test is
 * skipped when no case ran, so a build without those files does not fail; the other two need no
 * files.
 */
#include "vantro/models/utils/bpe_tokenizer.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gguf.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace vantro::models;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Without the variable, the path is relative to the working directory the test is started from.
fs::path vocab_dir() {
  const char* b = std::getenv("KAVLO_BUILD_DIR");
  return fs::path(b ? b : "build") / "_deps" / "llama.cpp" / "models";
}

// A tokenizer description built from the vocabulary, merges and token types
// of one of llama.cpp's vocabulary-only files.
std::optional<std::string> description_from_vocab(const fs::path& file, const json& normalizer,
                                                  const json& pre_tokenizer, bool ignore_merges) {
  // The first field asks for no tensor data to be allocated and the second for no ggml context, as
  // only the metadata is read.
  gguf_init_params params{true, nullptr};
  gguf_context* g = gguf_init_from_file(file.c_str(), params);
  if (!g) return std::nullopt;
  const int64_t tk = gguf_find_key(g, "tokenizer.ggml.tokens");
  const int64_t mk = gguf_find_key(g, "tokenizer.ggml.merges");
  const int64_t tt = gguf_find_key(g, "tokenizer.ggml.token_type");
  // Token types may be absent, but without tokens or merges no description can be built. The
  // context has to be freed on this path too.
  if (tk < 0 || mk < 0) {
    gguf_free(g);
    return std::nullopt;
  }
  json vocab = json::object(), merges = json::array(), added = json::array();
  const size_t n = gguf_get_arr_n(g, tk);
  // This points into memory owned by g, so it must not be used after gguf_free.
  const int32_t* types = tt >= 0 ? static_cast<const int32_t*>(gguf_get_arr_data(g, tt)) : nullptr;
  for (size_t i = 0; i < n; ++i) {
    const std::string t = gguf_get_arr_str(g, tk, i);
    // Without types, each token counts as 1 and lands in the vocabulary. Types 3 and 4 become
    // added tokens instead, and only 3 is marked special.
    const int32_t type = types ? types[i] : 1;
    if (type == 3 || type == 4)
      added.push_back({{"id", i}, {"content", t}, {"special", type == 3}, {"lstrip", false}, {"rstrip", false}});
    else
      vocab[t] = i;
  }
  for (size_t i = 0; i < gguf_get_arr_n(g, mk); ++i) merges.push_back(gguf_get_arr_str(g, mk, i));
  gguf_free(g);
  json d = {{"added_tokens", added},
            {"normalizer", normalizer},
            {"pre_tokenizer", pre_tokenizer},
            {"decoder", {{"type", "ByteLevel"}}},
            {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}, {"ignore_merges", ignore_merges}}}};
  return d.dump();
}

// The inputs and expected ids that llama.cpp keeps beside each vocabulary.
std::vector<std::pair<std::string, std::vector<int32_t>>> read_cases(const fs::path& file) {
  std::ifstream inp(file.string() + ".inp", std::ios::binary), out(file.string() + ".out");
  std::stringstream ss;
  ss << inp.rdbuf();
  const std::string raw = ss.str(), sep = "\n__ggml_vocab_test__\n";
  std::vector<std::string> texts;
  // "a", separator, "b" gives the texts "a" and "b". Two separators in a row give an empty text,
  // while one at the very end adds nothing because the loop stops at the end of the input.
  for (size_t pos = 0; pos < raw.size();) {
    const size_t next = raw.find(sep, pos);
    if (next == std::string::npos) {
      texts.push_back(raw.substr(pos));
      break;
    }
    texts.push_back(raw.substr(pos, next - pos));
    pos = next + sep.size();
  }
  std::vector<std::pair<std::string, std::vector<int32_t>>> cases;
  std::string line;
  for (const std::string& t : texts) {
    // Line n of the ids belongs to text n, and texts beyond the last line are dropped. A blank
    // line is kept as an empty list of ids.
    if (!std::getline(out, line)) break;
    std::vector<int32_t> ids;
    std::istringstream is(line);
    for (int32_t id; is >> id;) ids.push_back(id);
    cases.emplace_back(t, ids);
  }
  return cases;
}

// The regular expression does all the splitting. ByteLevel has use_regex off so that it only maps
// bytes and does not split the pieces again.
json split_then_byte_level(const std::string& regex) {
  return {{"type", "Sequence"},
          {"pretokenizers",
           {{{"type", "Split"}, {"pattern", {{"Regex", regex}}}, {"behavior", "Isolated"}, {"invert", false}},
            {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}, {"use_regex", false}}}}};
}

}  // namespace

TEST(BpeTokenizer, MatchesReferenceTokenizationsOfRealVocabularies) {
  const std::string qwen2 =
      R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
  // Differs from the qwen2 pattern only in the digits: this one takes up to three at a time, so
  // "12345" splits into "123" and "45", where qwen2 gives five pieces.
  const std::string llama3 =
      R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
  struct Vocab {
    const char* file;
    json normalizer;
    json pre_tokenizer;
    bool ignore_merges;
  };
  // A nullptr normalizer becomes JSON null, which the round-trip check below tests for.
  const std::vector<Vocab> vocabs = {
      {"ggml-vocab-qwen2.gguf", {{"type", "NFC"}}, split_then_byte_level(qwen2), false},
      {"ggml-vocab-llama-bpe.gguf", nullptr, split_then_byte_level(llama3), true},
      {"ggml-vocab-gpt-2.gguf",
       nullptr,
       {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", true}},
       false},
  };
  int checked = 0;
  for (const Vocab& v : vocabs) {
    const fs::path file = vocab_dir() / v.file;
    if (!fs::exists(file)) continue;
    auto desc = description_from_vocab(file, v.normalizer, v.pre_tokenizer, v.ignore_merges);
    ASSERT_TRUE(desc) << v.file;
    auto tok = BpeTokenizer::from_json(*desc);
    ASSERT_TRUE(tok) << v.file << ": " << tok.error().display();
    for (const auto& [text, want] : read_cases(file)) {
      auto ids = tok->encode(text);
      ASSERT_TRUE(ids);
      EXPECT_EQ(*ids, want) << v.file << " text: '" << text << "'";
      // Decodes the expected ids, not the ones just produced, so a fault in encode does not also
      // show up as one in decode.
      auto back = tok->decode(want);
      ASSERT_TRUE(back);
      // NFC may rewrite the text before encoding, so the exact input can only be expected back
      // when there is no normalizer.
      if (v.normalizer.is_null()) EXPECT_EQ(*back, text) << v.file;
      ++checked;
    }
  }
  if (checked == 0) GTEST_SKIP() << "no vocabulary files under " << vocab_dir();
}

// Ids can be traced by hand: "h" and "i" merge into 2, and the space byte with "hi" into 4, so "hi
// hi!" splits into "hi", " hi" and "!" and gives 2, 4, 5.
TEST(BpeTokenizer, AddedTokensMergesAndDecoding) {
  // Byte-level vocabulary of a handful of tokens; "Ġ" is the space byte.
  const json d = {
      {"added_tokens",
       {{{"id", 10}, {"content", "<|im_start|>"}, {"special", true}},
        {{"id", 11}, {"content", "<tag>"}, {"special", false}, {"lstrip", true}, {"rstrip", true}}}},
      {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", true}}},
      {"decoder", {{"type", "ByteLevel"}}},
      {"model",
       {{"vocab", {{"h", 0}, {"i", 1}, {"hi", 2}, {"\xC4\xA0", 3}, {"\xC4\xA0hi", 4}, {"!", 5}, {"<unk>", 6}}},
        {"merges", json::array({json::array({"h", "i"}), json::array({"\xC4\xA0", "hi"})})},
        {"unk_token", "<unk>"}}}};
  auto tok = BpeTokenizer::from_json(d.dump());
  ASSERT_TRUE(tok) << tok.error().display();
  EXPECT_EQ(*tok->encode("hi hi!"), (std::vector<int32_t>{2, 4, 5}));
  EXPECT_EQ(*tok->encode("<|im_start|>hi"), (std::vector<int32_t>{10, 2}));
  // lstrip/rstrip take the blanks around the token with them.
  EXPECT_EQ(*tok->encode("hi  <tag>  hi"), (std::vector<int32_t>{2, 11, 2}));
  // A byte outside the vocabulary becomes the unknown token.
  EXPECT_EQ(*tok->encode("hi?"), (std::vector<int32_t>{2, 6}));
  EXPECT_EQ(*tok->decode({10, 4, 5}), "<|im_start|> hi!");
  // Only id 10 is marked special, so its text is left out while the ordinary tokens stay.
  EXPECT_EQ(*tok->decode({10, 4, 5}, /*skip_special=*/true), " hi!");
  // No token has id 99, and decoding must fail instead of leaving it out.
  EXPECT_FALSE(tok->decode({99}));
  EXPECT_EQ(tok->token_to_id("<tag>"), 11);
  EXPECT_EQ(tok->id_to_token(4), "\xC4\xA0hi");
  // The size is the highest id plus one, 11 + 1, not the nine tokens defined; ids 7 to 9 are gaps.
  EXPECT_EQ(tok->vocab_size(), 12u);
}

TEST(BpeTokenizer, RefusesWhatItCannotTokenizeFaithfully) {
  // A model that is valid by itself, so in the cases built on it the added member is the only
  // reason to refuse.
  const std::string vocab = R"("model":{"type":"BPE","vocab":{"a":0},"merges":[]})";
  struct Case {
    std::string json;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"{\"model\":", "parse error"},
      {"{" + vocab + R"(,"pre_tokenizer":{"type":"Metaspace"}})", "unsupported pre_tokenizer type Metaspace"},
      {"{" + vocab + R"(,"normalizer":{"type":"Replace"}})", "unsupported normalizer type Replace"},
      {"{" + vocab + R"(,"decoder":{"type":"WordPiece"}})", "unsupported decoder type WordPiece"},
      {R"({"model":{"type":"WordPiece","vocab":{}}})", "unsupported model type WordPiece"},
      {R"({"model":{"type":"BPE","vocab":{"a":0},"merges":["a b c"]}})", "invalid merge"},
      {R"({"model":{"type":"BPE","vocab":{},"merges":[],"continuing_subword_prefix":"##"}})",
       "unsupported BPE option continuing_subword_prefix"},
      {"{" + vocab + R"(,"pre_tokenizer":{"type":"Split","pattern":{"Regex":"(["},"behavior":"Isolated"}})",
       "invalid pre-tokenizer pattern"},
      {R"({"nomodel":1})", "model"},
  };
  for (const Case& c : cases) {
    auto t = BpeTokenizer::from_json(c.json);
    ASSERT_FALSE(t) << c.json;
    // Looks for a part of the message, so the wording around it may change freely.
    EXPECT_NE(t.error().display().find(c.error_part), std::string::npos) << t.error().display();
  }
}
