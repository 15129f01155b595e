/*
 * Checks the UTF-8 helpers: validation, repair, trimming, lower-casing, counting, conversion to
 * and from code points, and shortening long text for display. Many inputs are written as escaped
 * bytes so that ill-formed sequences can be included; ef bf bd is U+FFFD, the replacement
 * character.
 */
#include "kavlo/base/utf8.hpp"

#include <gtest/gtest.h>

TEST(Utf8, ValidityAndLossyReplacement) {
  // The number of replacements depends on where decoding fails. The pairs c0 af, ed a0 and f4 90
  // cannot begin any character, so each byte gets its own mark, while e2 82 is a proper start cut
  // short and gets one mark for both bytes.
  const struct {
    std::string in;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true, "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"ab\xff", false, "ab\xef\xbf\xbd"},
      {"\xc0\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd"},          // overlong
      {"\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xf4\x90\x80\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
      {"x\xe2\x82", false, "x\xef\xbf\xbd"},                   // truncated: one replacement
      {"\xe2\x82x", false, "\xef\xbf\xbdx"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kavlo::is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(kavlo::lossy_utf8(c.in), c.lossy) << c.in;
  }
}

TEST(Utf8, TrimUnicodeSpace) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\n/a b/\r\n", "/a b/"},
      {"\xe3\x80\x80x\xc2\xa0", "x"},                        // U+3000, U+00A0
      {"\xc2\x85\xe1\x9a\x80x\xe2\x80\xa8\xe2\x80\xaf", "x"},  // U+0085, U+1680, U+2028, U+202F
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},                     // zero-width space is not white space
      {" \xff x \xc2", "\xff x \xc2"},                        // ill-formed bytes stop the trim
      {" a\xc2\xa0\xc2", "a\xc2\xa0\xc2"},
  };
  // In the last case the lone c2 at the end stops the backward trim, so the no-break space before
  // it stays.
  for (const auto& c : cases) EXPECT_EQ(kavlo::trim_unicode_space(c.in), c.out) << c.in;
}

TEST(Utf8, LowerCountAndEncode) {
  // Only the sigma that ends the word becomes ς; the other one becomes σ, so a letter-by-letter
  // mapping would fail here.
  EXPECT_EQ(kavlo::unicode_lower("ÄPFEL Zürich ΣΟΦΟΣ"), "äpfel zürich σοφος");  // final sigma
  EXPECT_EQ(kavlo::utf8_char_count("a\xc3\xa9\xf0\x9f\x98\x80"), 3u);
  EXPECT_EQ(kavlo::utf8_char_count(""), 0u);
  const std::string mixed = "x\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80";
  EXPECT_EQ(kavlo::utf8_from_scalars(kavlo::utf8_scalars(mixed)), mixed);
  // A surrogate and a value above U+10FFFF cannot be encoded, so each becomes one U+FFFD.
  EXPECT_EQ(kavlo::utf8_from_scalars(std::u32string{0xD800, 0x110000}), "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Utf8, EchoKeepsShortValuesAndCutsLongOnesAtACharacter) {
  EXPECT_EQ(kavlo::echo_text("short"), "short");
  // Exactly 200 characters is the longest text left whole; one more brings the cut and the note
  // with the full count.
  EXPECT_EQ(kavlo::echo_text(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(kavlo::echo_text(std::string(201, 'a')), std::string(200, 'a') + "\xe2\x80\xa6 (201 characters)");
  // Characters, not bytes: a two-byte letter is never split.
  std::string e_acute;
  for (int i = 0; i < 300; ++i) e_acute += "\xc3\xa9";
  const kavlo::Echo e = kavlo::echo_of(e_acute, 3);
  EXPECT_EQ(e.shown, "\xc3\xa9\xc3\xa9\xc3\xa9");
  EXPECT_TRUE(e.cut);
  // The count covers the whole input, not the three characters shown.
  EXPECT_EQ(e.chars, 300u);
  EXPECT_EQ(e.rest(), "\xe2\x80\xa6 (300 characters)");
  EXPECT_FALSE(kavlo::echo_of("").cut);
  const std::string big(16 << 20, 'x');
  // The 16 MiB input shrinks to 200 bytes of text, 3 for the ellipsis and 22 for the note, 225 in
  // all.
  EXPECT_LT(kavlo::echo_text(big).size(), 300u);
}
