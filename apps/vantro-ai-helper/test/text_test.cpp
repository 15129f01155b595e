/*
 * Checks the text helpers through literal byte strings, so what a case expects can be read off its
 * escapes. The cases run from strict decoding to UTF-8 validation, normalisation, character
 * counting and canonical comparison. They share no state and need no order.
 */
#include <gtest/gtest.h>

#include "text.hpp"

namespace vantro::ai_helper {
namespace {

TEST(DecodeBase64Strict, AcceptsOnlyPaddedStandardAlphabet) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  // "+/8=" covers both symbols outside letters and digits: 62, 63 and 60 join to the bytes FB FF.
  // That output is not UTF-8, so this decoder must not validate text.
  const Case cases[] = {
      {"", std::string()},
      {"aGk=", std::string("hi")},
      {"aGV5", std::string("hey")},
      {"aA==", std::string("h")},
      {"+/8=", std::string("\xfb\xff")},
      {"aGk", std::nullopt},       // missing padding
      {"aGk=\n", std::nullopt},    // trailing line feed
      {"aG k=", std::nullopt},     // blank
      {"a===", std::nullopt},      // too much padding
      {"aA=a", std::nullopt},      // data after padding
      {"aA==aGk=", std::nullopt},  // padding inside
      {"aGk_", std::nullopt},      // URL alphabet
  };
  for (const auto& c : cases) EXPECT_EQ(decode_base64_strict(c.in), c.out) << c.in;
}

TEST(IsValidUtf8, RejectsIllFormedSequences) {
  EXPECT_TRUE(is_valid_utf8("h\xC3\xA9 \xF0\x9F\x91\x8D"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));              // truncated
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // past U+10FFFF
  // "/w==" is well-formed base64 for the single byte FF, so the refusal has to come from the UTF-8
  // check.
  EXPECT_FALSE(decode_base64_utf8("/w==").has_value());
}

TEST(NormalizeForComparison, RemovesLineBreaksAndInvisibleMarksOnly) {
  EXPECT_EQ(normalize_for_comparison("a\r\nb"), "ab");
  // The input holds U+200B, U+200F and U+FEFF; the blank and the tab must stay.
  EXPECT_EQ(normalize_for_comparison("\xE2\x80\x8Bx\xE2\x80\x8F\xEF\xBB\xBF y\t"), "x y\t");
  EXPECT_EQ(normalize_for_comparison(" A "), " A ");
}

TEST(GraphemeCount, CountsUserPerceivedCharacters) {
  EXPECT_EQ(grapheme_count(""), 0u);
  EXPECT_EQ(grapheme_count("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"), 1u);  // thumbs up, skin tone
  EXPECT_EQ(grapheme_count("e\xCC\x81x"), 2u);                       // e + combining acute, x
  EXPECT_EQ(grapheme_count("\r\n"), 1u);
}

TEST(CanonicalComparison, EquivalentFormsMatchAndPartsOfCharactersDoNot) {
  const std::string precomposed = "caf\xC3\xA9";
  const std::string decomposed = "cafe\xCC\x81";
  EXPECT_TRUE(canonical_equals(precomposed, decomposed));
  EXPECT_TRUE(canonical_contains("le " + decomposed + "!", precomposed));
  EXPECT_FALSE(canonical_contains(decomposed, "cafe"));  // the e carries the accent
  // An empty needle is never found, although two empty strings are equal.
  EXPECT_FALSE(canonical_contains("abc", ""));
  EXPECT_TRUE(canonical_equals("", ""));
  EXPECT_FALSE(canonical_contains("Abc", "a"));
}

}  // namespace
}  // namespace vantro::ai_helper
