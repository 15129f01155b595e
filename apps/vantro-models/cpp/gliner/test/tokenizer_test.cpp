// Word splitting by the model's bitmaps, and the prompt ids against
// spm_encode on a SentencePiece model trained by spm_train.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kavlo/testing/gguf_writer.hpp>

#include "gliner_internal.h"
#include "test_model.h"

namespace {

using kavlo::testing::TempDir;

// Each case pairs a text with the exact words expected. A hyphen joins only when it stands singly
// between word characters: "e-mail" stays whole, while "end-" and "e--mail" come apart. Characters
// in neither bitmap become words of their own, and whitespace only separates.
TEST(SplitWords, Table) {
  const auto word = gliner_test::word_bitmap(), ws = gliner_test::ws_bitmap();
  struct Case {
    std::string text;
    std::vector<std::string> words;
  } cases[] = {
      {" \t\n\r  ", {}},
      {"state-of-the-art", {"state-of-the-art"}},
      {"end-", {"end", "-"}},
      {"(x)", {"(", "x", ")"}},
      {"e-mail", {"e-mail"}},
      {"e--mail", {"e", "-", "-", "mail"}},
      {"a -b", {"a", "-", "b"}},
      {"hi\xF0\x9F\x99\x82there", {"hi", "\xF0\x9F\x99\x82", "there"}},         // outside the BMP: a word alone
      {"Z\xC3\xBCrich caf\xC3\xA9", {"Z\xC3\xBCrich", "caf\xC3\xA9"}},          // two-byte word characters
      {"\xE5\x8C\x97\xE4\xBA\xAC\xE5\xA4\xA7\xE5\xAD\xA6", {"\xE5\x8C\x97\xE4\xBA\xAC\xE5\xA4\xA7\xE5\xAD\xA6"}},
      {"x\xE3\x80\x80y", {"x", "y"}},                                           // U+3000 is whitespace
      {"x \xF0\x9F\x99", {"x", "\xF0", "\x9F", "\x99"}},                        // cut short: single bytes (U+00F0 is a letter)
      {"a\x80" "b", {"a", "\x80", "b"}},                                        // lone continuation byte: U+0080, one byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const gliner::WordList wl = gliner::split_words(c.text, word, ws);
    EXPECT_EQ(wl.words, c.words);
    // Stops the test here on a mismatch, since the loop below indexes offsets by the position in
    // words.
    ASSERT_EQ(wl.offsets.size(), wl.words.size());
    // Offsets are half-open byte ranges into the original text, so cutting the text by them must
    // give back each word, including multi-byte ones.
    for (size_t i = 0; i < wl.words.size(); ++i)
      EXPECT_EQ(c.text.substr(wl.offsets[i].first, wl.offsets[i].second - wl.offsets[i].first), wl.words[i]);
  }
  // The bitmaps decide: with U+0080 marked as whitespace the stray byte is skipped.
  auto ws80 = ws;
  // Code point 0x80 lands in byte 16, bit 0, the same layout word_bitmap and ws_bitmap use.
  ws80[0x80 / 8] |= 1u << (0x80 % 8);
  // The literal is split in two because a hex escape takes in every hex digit that follows, and b
  // is one.
  EXPECT_EQ(gliner::split_words("a\x80" "b", word, ws80).words, (std::vector<std::string>{"a", "b"}));
  const gliner::WordList wl = gliner::split_words("  Ab, c", word, ws);
  // Leading blanks count: "Ab" starts at byte 2, the comma touches it at 4, and the blank at 5
  // belongs to no word.
  EXPECT_EQ(wl.offsets, (std::vector<std::pair<uint32_t, uint32_t>>{{2, 4}, {4, 5}, {6, 7}}));
}

// Reference encoding through the command line tool. Text must be a single line, because the ids of
// all output lines are read into one list. Each call overwrites in.txt and out.txt in dir, so
// calls sharing a dir must not overlap.
std::vector<int32_t> spm_encode(const std::string& model, const std::string& text, const TempDir& dir) {
  const std::string in = (dir.path() / "in.txt").string(), out = (dir.path() / "out.txt").string();
  {
    std::ofstream f(in);
    f << text << "\n";
  }
  const std::string cmd = "spm_encode --model=" + model + " --output_format=id < " + in + " > " + out;
  // EXPECT rather than ASSERT, as the fatal form returns without a value and does not compile in a
  // function that returns one. After a failure the ids read so far are still returned.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream f(out);
  std::vector<int32_t> ids;
  int32_t v;
  while (f >> v) ids.push_back(v);
  return ids;
}

// Rebuilds the whole prompt by hand and compares it with the tokenizer's: cls, then ent and the
// pieces of each label, sep, the pieces of each word, and text_sep at the end. Labels and words
// are encoded one at a time, so pieces never span a word boundary.
TEST(PromptTokens, IdsMatchSpmEncode) {
  TempDir dir;
  const std::vector<uint8_t> spm = gliner_test::train_spm(dir.path());
  ASSERT_FALSE(spm.empty());
  // The file train_spm left in dir holds the same model as the bytes in spm, which is what makes
  // the two sets of ids comparable.
  const std::string model = (dir.path() / "m.model").string();
  gliner::Hparams hp;
  hp.cls_token = 1;
  hp.ent_token = 500;
  hp.sep_token = 501;
  hp.text_sep_token = 2;
  const auto word = gliner_test::word_bitmap(), ws = gliner_test::ws_bitmap();
  auto tok = gliner::gliner_tokenizer_load(hp, spm, word, ws);
  ASSERT_TRUE(tok->ok()) << tok->error();

  const std::vector<std::string> labels = {"person", "organization", "song title"};
  const std::string text = "Maria Schmidt met Vantro GmbH in Z\xC3\xBCrich, state-of-the-art!";
  const gliner::EncoderInput in = tok->tokenize_text(text, labels);
  EXPECT_EQ(in.words, (std::vector<std::string>{"Maria", "Schmidt", "met", "Vantro", "GmbH", "in",
                                                "Z\xC3\xBCrich", ",", "state-of-the-art", "!"}));
  EXPECT_EQ(in.word_offsets.size(), in.words.size());
  std::vector<int32_t> want = {1};
  std::vector<int32_t> ent, starts;
  for (const auto& l : labels) {
    // Recorded before the push, so it is the index of the marker itself; the first is 1, right
    // after cls.
    ent.push_back(static_cast<int32_t>(want.size()));
    want.push_back(500);
    const auto ids = spm_encode(model, l, dir);
    ASSERT_FALSE(ids.empty());
    want.insert(want.end(), ids.begin(), ids.end());
  }
  want.push_back(501);
  for (const auto& w : in.words) {
    // The index of the word's first piece, again taken before anything is appended.
    starts.push_back(static_cast<int32_t>(want.size()));
    const auto ids = spm_encode(model, w, dir);
    want.insert(want.end(), ids.begin(), ids.end());
  }
  want.push_back(2);
  EXPECT_EQ(in.input_ids, want);
  EXPECT_EQ(in.ent_positions, ent);
  EXPECT_EQ(in.word_starts, starts);
  // Two labels: the second marker follows the first label's pieces.
  const auto two = tok->build_encoder_input({"x"}, {"person", "place"});
  // Index 0 is cls and 1 the first marker, so the label's pieces begin at 2. If "person" took 3
  // pieces, the second marker would sit at 5.
  EXPECT_EQ(two.ent_positions, (std::vector<int32_t>{1, 2 + static_cast<int32_t>(spm_encode(model, "person", dir).size())}));
  // No words: the prompt alone.
  const auto none = tok->tokenize_text("   ", labels);
  EXPECT_TRUE(none.words.empty());
  // starts[0] is where the first word began, so this slice of want runs from cls up to and
  // including sep. The last id is left out here and checked on its own below.
  EXPECT_EQ(std::vector<int32_t>(none.input_ids.begin(), none.input_ids.end() - 1),
            std::vector<int32_t>(want.begin(), want.begin() + starts[0]));
  EXPECT_EQ(none.input_ids.back(), 2);
}

// A failed load still returns an object, with ok() false and the reason in error().
TEST(PromptTokens, LoadErrors) {
  TempDir dir;
  const std::vector<uint8_t> spm = gliner_test::train_spm(dir.path(), 400);
  ASSERT_FALSE(spm.empty());
  gliner::Hparams hp;
  const auto word = gliner_test::word_bitmap(), ws = gliner_test::ws_bitmap();
  const std::vector<uint8_t> junk = {1, 2, 3, 4, 5};
  auto bad = gliner::gliner_tokenizer_load(hp, junk, word, ws);
  EXPECT_FALSE(bad->ok());
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test; the library's own detail after the colon is left open.
  EXPECT_EQ(bad->error().rfind("SentencePiece LoadFromSerializedProto failed: ", 0), 0u) << bad->error();
  // The model bytes are valid this time and only the word bitmap is short, so the size check is
  // what must report the error.
  auto short_bmp = gliner::gliner_tokenizer_load(hp, spm, std::vector<uint8_t>(100), ws);
  EXPECT_FALSE(short_bmp->ok());
  EXPECT_EQ(short_bmp->error(), "BMP bitmaps wrong size (expected 8192 bytes each)");
}

}  // namespace
