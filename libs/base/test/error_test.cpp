/*
 * Checks how errors chain and print, that copies are independent, and that a Result holds either a
 * value or an error.
 */
#include "kavlo/base/error.hpp"

#include <gtest/gtest.h>

using kavlo::Error;

TEST(Error, DisplayJoinsTheCauseChainOutermostFirst) {
  // The second caused_by has to attach below "reading header", at the end of the chain, rather
  // than replace it.
  Error e = Error::msg("loading model").caused_by(Error::msg("reading header")).caused_by(Error::msg("eof"));
  EXPECT_EQ(e.display(), "loading model: reading header: eof");
  EXPECT_EQ(e.root_cause().message(), "eof");
  EXPECT_EQ(Error::msg("inner").context("outer").display(), "outer: inner");
  EXPECT_EQ(fmt::format("{}", e), e.display());
}

TEST(Error, CopiesAreDeep) {
  Error a = Error::msg("a").caused_by(Error::msg("b")).with_code("a_failed");
  Error b = a;
  // If the copy shared its cause with a, this assignment could show through in b.
  a = Error::msg("other");
  EXPECT_EQ(b.display(), "a: b");
  EXPECT_EQ(b.code(), "a_failed");
}

TEST(Error, ResultCarriesEitherSide) {
  auto parse = [](int v) -> kavlo::Result<int> {
    if (v < 0) return kavlo::failf("negative value {}", v);
    return v * 2;
  };
  EXPECT_EQ(parse(2).value(), 4);
  EXPECT_EQ(parse(-1).error().display(), "negative value -1");
}
