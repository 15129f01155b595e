// Chunking long screen texts: hard cuts, cuts after white space, paragraph
// and line packing, character (not byte) offsets.
#include "vantro/screen/text_chunks.hpp"

#include <gtest/gtest.h>

#include "kavlo/base/utf8.hpp"

namespace vantro::screen {
namespace {

std::vector<size_t> sizes(const std::vector<ScreenTextChunk>& c) {
  std::vector<size_t> out;
  for (const auto& x : c) out.push_back(x.char_end - x.char_start);
  return out;
}

TEST(TextChunks, SplitSkipsEmptyPiecesAndKeepsOffsets) {
  const auto p = split_text_on(U"a\n\n\n\nbé\n\nc", U"\n\n");
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0], (TextPiece{U"a", 0}));
  EXPECT_EQ(p[1], (TextPiece{U"bé", 5}));
  EXPECT_EQ(p[2], (TextPiece{U"c", 9}));
  EXPECT_TRUE(split_text_on(U"\n\n\n\n", U"\n\n").empty());
}

TEST(TextChunks, CharacterCuts) {
  // Without white space: hard cuts of exactly the maximum.
  const std::u32string solid(5000, U'x');
  auto c = chunk_text_chars(solid, 10, 800);
  EXPECT_EQ(sizes(c), (std::vector<size_t>{800, 800, 800, 800, 800, 800, 200}));
  EXPECT_EQ(c[0].char_start, 10u);
  EXPECT_EQ(c.back().char_end, 5010u);
  // A space after every 50th character: each chunk but the last ends just
  // after a space and holds 601 to 800 characters.
  std::u32string spaced;
  while (spaced.size() < 5000) spaced += std::u32string(49, U'y') + U' ';
  c = chunk_text_chars(spaced, 0, 800);
  for (size_t i = 0; i + 1 < c.size(); ++i) {
    const size_t n = c[i].char_end - c[i].char_start;
    EXPECT_GE(n, 601u);
    EXPECT_LE(n, 800u);
    EXPECT_EQ(spaced[c[i].char_end - 1], U' ');
  }
  // The only space lies before the last quarter: a hard cut.
  std::u32string early(1000, U'z');
  early[500] = U' ';
  EXPECT_EQ(sizes(chunk_text_chars(early, 0, 800)), (std::vector<size_t>{800, 200}));
  // A non-ASCII white space (U+3000) counts; texts are characters, not bytes.
  std::u32string cjk(900, U'中');
  cjk[700] = 0x3000;
  c = chunk_text_chars(cjk, 0, 800);
  EXPECT_EQ(sizes(c), (std::vector<size_t>{701, 199}));
  EXPECT_EQ(kavlo::utf8_char_count(c[0].text), 701u);
}

TEST(TextChunks, ParagraphsAndLinePacking) {
  const std::u32string line300(300, U'l');
  const std::u32string big(900, U'b');
  // Paragraph 1 short; paragraph 2 of lines 300, 300, 300 (packed 300+1+300,
  // then 300); paragraph 3 a line of 900 that flushes and is cut.
  const std::u32string text = U"short\n\n" + line300 + U"\n" + line300 + U"\n" + line300 + U"\n\n" + U"tail\n" + big;
  const auto c = chunk_long_text(text, 800);
  ASSERT_EQ(c.size(), 6u);
  EXPECT_EQ(c[0].text, "short");
  EXPECT_EQ(c[0].char_start, 0u);
  EXPECT_EQ(c[1].char_start, 7u);
  EXPECT_EQ(c[1].char_end, 7u + 601);
  EXPECT_EQ(c[1].text, kavlo::utf8_from_scalars(line300 + U"\n" + line300));
  EXPECT_EQ(c[2].char_start, 7u + 602);
  EXPECT_EQ(c[2].char_end - c[2].char_start, 300u);
  EXPECT_EQ(c[3].text, "tail");  // flushed before the long line
  EXPECT_EQ(c[4].char_end - c[4].char_start, 800u);
  EXPECT_EQ(c[5].char_end, text.size());
  // A long paragraph without line breaks goes to the character cuts whole.
  EXPECT_EQ(sizes(chunk_long_text(std::u32string(1700, U'q'), 800)), (std::vector<size_t>{800, 800, 100}));
}

}  // namespace
}  // namespace vantro::screen
