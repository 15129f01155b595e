/*
 * Pins the exact text that the js_text.hpp helpers give for doubles, quoted strings and multi-word
 * integers, and which byte sequences count as UTF-8. Each test feeds in literals and compares
 * complete results, so a changed digit, escape or suffix shows up. The tests share no state and
 * can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kavlo/desktop/js_text.hpp"

using namespace kavlo::desktop::js;

// No exponent is expected, however large or small the value, and an integral value keeps ".0" so
// that it still reads as a real.
TEST(FormatReal, PlainShortestDecimal) {
  struct Case {
    double x;
    const char* text;
  } cases[] = {
      {1.5, "1.5"},
      {-0.25, "-0.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {3.0, "3.0"},
      {1e21, "1000000000000000000000.0"},
      {1e-7, "0.0000001"},
      {5e-324, "0.000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
               "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
               "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
               "000000000000000000000000005"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_real(c.x), c.text) << c.text;
  EXPECT_EQ(format_real(1.7976931348623157e308).size(), 311u);  // 309 digits + ".0"
}

TEST(QuoteText, EscapesQuotesControlsAndNonPrintables) {
  EXPECT_EQ(quote_text("abc"), "\"abc\"");
  EXPECT_EQ(quote_text("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quote_text("\t\r\n"), "\"\\t\\r\\n\"");
  // The explicit length 3 keeps the leading NUL; built from the literal alone, the string would
  // end there and be empty.
  EXPECT_EQ(quote_text(std::string("\0\x01\x7f", 3)), "\"\\u{0}\\u{1}\\u{7f}\"");
  EXPECT_EQ(quote_text("\u200b\u2028"), "\"\\u{200b}\\u{2028}\"");  // format char, line separator
  EXPECT_EQ(quote_text("héllo 日本 😀"), "\"héllo 日本 😀\"");
  EXPECT_EQ(quote_text("'"), "\"'\"");
}

TEST(Utf8, ValidityCheck) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("héllo 😀"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));          // truncated
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
  // These bytes would decode to U+D800.
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
}

TEST(DecimalOfWords, MultiWordMagnitudes) {
  uint64_t zero[] = {0, 0};
  EXPECT_EQ(decimal_of_words(zero), "0");
  uint64_t max64[] = {~0ULL};
  EXPECT_EQ(decimal_of_words(max64), "18446744073709551615");
  // The least significant word comes first, so {0, 1} is 1 * 2^64.
  uint64_t two64[] = {0, 1};
  EXPECT_EQ(decimal_of_words(two64), "18446744073709551616");
  uint64_t max128[] = {~0ULL, ~0ULL};
  EXPECT_EQ(decimal_of_words(max128), "340282366920938463463374607431768211455");
  uint64_t ten19[] = {10'000'000'000'000'000'000ULL};
  EXPECT_EQ(decimal_of_words(ten19), "10000000000000000000");
}
