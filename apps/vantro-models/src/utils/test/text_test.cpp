/*
 * Checks the strict number parser and the environment readers built on it. The readers differ in
 * what they do to a value: env_utf8 hands it over as it is, env_text trims it and drops blanks,
 * and env_u32 replaces what it cannot parse by a fallback.
 */
#include "vantro/models/utils/text.hpp"

#include <gtest/gtest.h>

#include "scoped_env.hpp"

using namespace vantro::models;

TEST(Text, ParsesUnsigned32) {
  struct Case {
    const char* text;
    std::optional<uint32_t> want;
  };
  // 4294967295 is the largest 32-bit value; one more is refused rather than wrapped to 0.
  for (const Case& c : std::initializer_list<Case>{{"8192", 8192u},
                                                   {"+7", 7u},
                                                   {"0", 0u},
                                                   {"4294967295", 4294967295u},
                                                   {"4294967296", std::nullopt},
                                                   {"8k", std::nullopt},
                                                   {"-1", std::nullopt},
                                                   {"", std::nullopt},
                                                   {"+", std::nullopt},
                                                   {"++1", std::nullopt},
                                                   {"1 2", std::nullopt}})
    EXPECT_EQ(parse_u32(c.text), c.want) << c.text;
}

TEST(Text, EnvironmentRules) {
  test_support::ScopedEnv env;
  // The byte 0xFF never occurs in UTF-8, so VM_TEST_BAD reads as if it were unset.
  env.set("VM_TEST_TEXT", "  value \t").set("VM_TEST_BLANK", " \t ").set("VM_TEST_BAD", "ab\xFF");
  env.unset("VM_TEST_UNSET");
  EXPECT_EQ(env_text("VM_TEST_TEXT"), "value");
  EXPECT_EQ(env_utf8("VM_TEST_TEXT"), "  value \t");
  EXPECT_EQ(env_text("VM_TEST_BLANK"), std::nullopt);
  EXPECT_EQ(env_text("VM_TEST_BAD"), std::nullopt);
  EXPECT_EQ(env_text("VM_TEST_UNSET"), std::nullopt);
  env.set("VM_TEST_NUM", " 8192 ");
  EXPECT_EQ(env_u32("VM_TEST_NUM", 1), 8192u);
  // Too large for 32 bits, so the fallback 1 is returned.
  env.set("VM_TEST_NUM", "99999999999");
  EXPECT_EQ(env_u32("VM_TEST_NUM", 1), 1u);
  EXPECT_EQ(env_u32("VM_TEST_UNSET", 5), 5u);
}
