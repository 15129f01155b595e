// The text tower's tokenizers: SentencePiece ids against spm_encode on a
// vocabulary trained by spm_train, and the byte-level BPE's pre-tokenizer
// and special-token rules on small hand-made vocabularies.
#include <sentencepiece_processor.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kavlo/testing/gguf_writer.hpp>

#include "hr_internal.h"
#include "test_model.h"

namespace {

using kavlo::testing::TempDir;

// Reads one id list per line. A blank line gives an empty list instead of being dropped, so entry
// i still belongs to input text i.
std::vector<std::vector<int32_t>> lines_of_ids(const std::string& path) {
  std::vector<std::vector<int32_t>> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::vector<int32_t> ids;
    int32_t v;
    while (ls >> v) ids.push_back(v);
    out.push_back(ids);
  }
  return out;
}

// A file that cannot be opened or parsed returns false with err untouched; only a failure in load
// can fill it.
bool load_spm(const std::string& gguf, hr::SpmTokenizer& tok, std::string* err) {
  vx_common::GgufImage g;
  if (!g.open_file(gguf) || !g.parse()) return false;
  return tok.load(g, err);
}

// Trains a small model, copies its pieces into a GGUF file and compares encode with the spm_encode
// output. Both spm_train and spm_encode must be on the PATH, or the test fails at the system call.
TEST(SpmTokenizer, IdsMatchSpmEncode) {
  TempDir dir;
  const std::string corpus = (dir.path() / "corpus.txt").string(), prefix = (dir.path() / "m").string();
  {
    std::ofstream c(corpus);
    for (int i = 0; i < 40; ++i)
      c << "the meeting notes of the team were written by Kavlo and checked by Vantro on day " << i << "\n"
        << "hot words help the recogniser with names like Oskar, Zürich and café latte\n"
        << "dictation should feel instant, and nothing should ever be lost\n";
  }
  // Identity normalisation, no dummy prefix and kept whitespace mean that the reference does not
  // alter the text before splitting it. Otherwise the cases with leading or double spaces would
  // have different expected ids.
  const std::string train = "spm_train --input=" + corpus + " --model_prefix=" + prefix +
                            " --vocab_size=420 --model_type=bpe --byte_fallback=true --character_coverage=1.0"
                            " --add_dummy_prefix=false --normalization_rule_name=identity"
                            " --remove_extra_whitespaces=false --user_defined_symbols=Kavlo,Vantro"
                            " --minloglevel=2 > /dev/null 2>&1";
  ASSERT_EQ(std::system(train.c_str()), 0);
  sentencepiece::SentencePieceProcessor sp;
  ASSERT_TRUE(sp.Load(prefix + ".model").ok());
  std::vector<std::string> tokens;
  std::vector<float> scores;
  std::vector<int32_t> types;
  for (int i = 0; i < sp.GetPieceSize(); ++i) {
    tokens.push_back(sp.IdToPiece(i));
    scores.push_back(sp.GetScore(i));
    // The GGUF token types: 2 unknown, 3 control, 4 user-defined, 6 byte, 5 unused, 1 normal.
    // User-defined symbols are recognised by their text, so this list has to match
    // --user_defined_symbols above.
    types.push_back(sp.IsUnknown(i) ? 2 : sp.IsControl(i) ? 3 : (tokens.back() == "Kavlo" || tokens.back() == "Vantro") ? 4 : sp.IsByte(i) ? 6 : sp.IsUnused(i) ? 5 : 1);
  }
  kavlo::testing::GgufWriter w;
  w.set_arr_str("tokenizer.ggml.tokens", tokens);
  w.set_arr_f32("tokenizer.ggml.scores", scores);
  w.set_arr_i32("tokenizer.ggml.token_type", types);
  // spm_train puts <s> at 1 and </s> at 2 by default, the reverse of the loader's defaults, so
  // both ids have to be written.
  w.set_u32("tokenizer.ggml.bos_token_id", static_cast<uint32_t>(sp.bos_id()));
  w.set_u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(sp.eos_id()));
  const std::string gguf = (dir.path() / "tok.gguf").string();
  w.write(gguf);
  hr::SpmTokenizer tok;
  std::string err;
  ASSERT_TRUE(load_spm(gguf, tok, &err)) << err;

  // Covers adjacent user-defined symbols, a leading space, and an emoji and a tab that the corpus
  // lacks and that need byte fallback. No text may contain a newline, because each one is a line
  // of the spm_encode input.
  const std::vector<std::string> texts = {"the meeting notes", " leading space", "KavloVantro met Kavlo today",
                                          "emoji \xF0\x9F\x99\x82 and Zürich", "tabs\tand  double  spaces",
                                          "title: none | text: hot words", "x"};
  const std::string in = (dir.path() / "texts.txt").string(), out = (dir.path() / "ids.txt").string();
  {
    std::ofstream f(in);
    for (const auto& t : texts) f << t << "\n";
  }
  const std::string enc = "spm_encode --model=" + prefix + ".model --output_format=id < " + in + " > " + out;
  ASSERT_EQ(std::system(enc.c_str()), 0);
  const auto want = lines_of_ids(out);
  ASSERT_EQ(want.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    // spm_encode prints ids without bos or eos when no extra options are given, so they are put
    // around the reference here.
    std::vector<int32_t> expected = {sp.bos_id()};
    expected.insert(expected.end(), want[i].begin(), want[i].end());
    expected.push_back(sp.eos_id());
    EXPECT_EQ(tok.encode(texts[i], true), expected);
    EXPECT_EQ(tok.encode(texts[i], false), want[i]);
  }
  // Empty text: bos and eos only.
  EXPECT_EQ(tok.encode("", true), (std::vector<int32_t>{sp.bos_id(), sp.eos_id()}));
}

TEST(SpmTokenizer, LoadErrors) {
  TempDir dir;
  struct Case {
    std::string name;
    bool bytes;
    // Zero means one score per token, which keeps the "no_bytes" case from failing on the array
    // length instead of the missing byte tokens. "short_scores" writes 3 scores for 261 tokens.
    size_t n_scores;
    std::string error;
  } cases[] = {{"no_bytes", false, 0, "byte token <0x00> not found"},
               {"short_scores", true, 3, "tokenizer.ggml.scores and tokenizer.ggml.token_type must have one entry per token"},
               {"ok", true, 0, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> tokens = {"<pad>", "</s>", "<s>", "<unk>"};
    std::vector<int32_t> types = {3, 3, 3, 2};
    if (c.bytes)
      for (int b = 0; b < 256; ++b) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "<0x%02X>", b);
        tokens.push_back(buf);
        types.push_back(6);
      }
    // With the byte tokens present this is id 4 + 256 = 260.
    tokens.push_back("a");
    types.push_back(1);
    std::vector<float> scores(c.n_scores ? c.n_scores : tokens.size(), 0.0f);
    kavlo::testing::GgufWriter w;
    w.set_arr_str("tokenizer.ggml.tokens", tokens);
    w.set_arr_f32("tokenizer.ggml.scores", scores);
    w.set_arr_i32("tokenizer.ggml.token_type", types);
    const std::string path = (dir.path() / (c.name + ".gguf")).string();
    w.write(path);
    hr::SpmTokenizer tok;
    std::string err;
    EXPECT_EQ(load_spm(path, tok, &err), c.error.empty());
    EXPECT_EQ(err, c.error);
    if (c.error.empty()) {
      // Defaults 2 and 1; a character outside the vocabulary becomes bytes.
      EXPECT_EQ(tok.encode("", true), (std::vector<int32_t>{2, 1}));
      // The space becomes U+2581, whose UTF-8 bytes E2 96 81 turn into ids 230, 154 and 133. "b"
      // has no piece of its own and becomes 4 + 98 = 102.
      EXPECT_EQ(tok.encode("a b", false), (std::vector<int32_t>{260, 4 + 0xE2, 4 + 0x96, 4 + 0x81, 4 + 'b'}));
    }
  }
}

// A byte-level vocabulary: the 256 byte characters (ids 0-255 in byte order,
// so an unmerged byte keeps its value as id) and one token per merge.
struct BpeVocab {
  std::vector<std::string> tokens;
  std::vector<std::string> merges;
};

// Maps plain text to byte-level characters, but only for space, newline and the printable ASCII
// bytes, which map to themselves. Other bytes, such as a tab or UTF-8 text, would come out
// unmapped, so test strings must avoid them.
std::string bl(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == ' ') out += "\xC4\xA0";        // U+0120
    else if (c == '\n') out += "\xC4\x8A";  // U+010A
    else out.push_back(static_cast<char>(c));
  }
  return out;
}

// Writes a vocabulary, loads it and encodes text. Merge i makes token 256 + i, and its place in
// the list is its rank, so earlier merges win. <|x|> comes last, at 256 plus the number of merges.
// The bool_bos flag does two things: it writes add_bos_token as a BOOL and is passed on as the
// second argument of encode.
std::vector<int32_t> bpe_encode(const std::vector<std::pair<std::string, std::string>>& merges, const std::string& text,
                                std::vector<std::string>* tokens_out = nullptr, bool bool_bos = false) {
  TempDir dir;
  std::vector<std::string> tokens = hr_test::byte_level_chars();
  std::vector<std::string> ms;
  for (const auto& [a, b] : merges) {
    ms.push_back(bl(a) + " " + bl(b));
    tokens.push_back(bl(a) + bl(b));
  }
  tokens.push_back("<|x|>");
  kavlo::testing::GgufWriter w;
  w.set_arr_str("tokenizer.ggml.tokens", tokens);
  w.set_arr_str("tokenizer.ggml.merges", ms);
  w.set_arr_str("tokenizer.ggml.added_tokens", {"<|x|>"});
  w.set_arr_i32("tokenizer.ggml.added_tokens_ids", {static_cast<int32_t>(tokens.size() - 1)});
  if (bool_bos) w.set_bool("tokenizer.ggml.add_bos_token", true);
  const std::string path = (dir.path() / "bpe.gguf").string();
  w.write(path);
  vx_common::GgufImage g;
  // EXPECT and not ASSERT, because ASSERT macros return without a value and cannot be used in a
  // function that returns one.
  EXPECT_TRUE(g.open_file(path) && g.parse());
  hr::BpeTokenizer tok;
  std::string err;
  EXPECT_TRUE(tok.load(g, &err)) << err;
  if (tokens_out) *tokens_out = tokens;
  auto ids = tok.encode(text, bool_bos);
  return ids;
}

TEST(BpeTokenizer, PreTokenizerPieces) {
  // Each case has merges that would join across a piece border if the
  // border were not there; the ids show where the borders fell.
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> merges;
    // Expected tokens in plain text, one per id. For "12345" digits are taken in groups of at most
    // three, so "123" and "45" come out although a merge of "3" and "4" exists. For "a  b" the
    // last space goes with the word, so the merge of two spaces never applies. A piece without a
    // full chain of merges shows up as several tokens, as "side" does.
    std::vector<std::string> pieces;
  } cases[] = {
      {"a  b", {{" ", " "}, {" ", "b"}}, {"a", " ", " b"}},
      {"a \n\nb", {{" ", "\n"}, {" \n", "\n"}, {"\n", "b"}}, {"a", " \n\n", "b"}},
      {"12345", {{"1", "2"}, {"12", "3"}, {"3", "4"}, {"4", "5"}}, {"123", "45"}},
      {"x1", {{"x", "1"}}, {"x", "1"}},
      {"a !?", {{" ", "!"}, {" !", "?"}, {"a", " "}}, {"a", " !?"}},
      {"Query: don't", {{"Q", "u"}, {"Qu", "e"}, {"Que", "r"}, {"Quer", "y"}, {"y", ":"}, {" ", "d"}, {" d", "o"},
                        {" do", "n"}, {"n", "'"}, {"'", "t"}}, {"Query", ":", " don", "'t"}},
      {"ab  ", {{" ", " "}, {"b", " "}}, {"a", "b", "  "}},
      {"in<|x|>side", {{"i", "n"}, {"n", "<"}}, {"in", "<|x|>", "s", "i", "d", "e"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> tokens;
    const auto ids = bpe_encode(c.merges, c.text, &tokens);
    std::vector<std::string> got;
    for (int32_t id : ids) got.push_back(tokens[static_cast<size_t>(id)]);
    std::vector<std::string> want;
    // The vocabulary stores mapped characters, so expected pieces need the same mapping; the
    // special token is stored as it is.
    for (const auto& p : c.pieces) want.push_back(p == "<|x|>" ? p : bl(p));
    // Ends with eos (the default add_eos) which is not among the pieces.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), want);
  }
}

TEST(BpeTokenizer, SpecialTokenDefaults) {
  // Defaults: no bos, eos 128001 appended; a BOOL add_bos key is not read.
  TempDir dir;
  std::vector<std::string> tokens;
  // "ab" merges into id 256. No bos or eos id is in the file, so 128001 can only come from the
  // loader's defaults. It lies far beyond the 258 tokens here and must not be used as an index
  // into them.
  auto ids = bpe_encode({{"a", "b"}}, "ab", &tokens, true);
  ASSERT_FALSE(ids.empty());
  EXPECT_NE(ids.front(), 128000);
  EXPECT_EQ(ids.back(), 128001);
}

}  // namespace
