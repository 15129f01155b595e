#include <gtest/gtest.h>

#include "key_suppression.hpp"

namespace vantro::ai_helper {
namespace {

KeySuppressionBindingPayload key_payload(std::string type, std::optional<std::vector<std::int64_t>> codes,
                                         std::optional<std::vector<std::vector<std::int64_t>>> groups = {}) {
  return {std::move(type), std::move(codes), std::move(groups)};
}

TEST(DecodeKeySuppressionBindings, DropsMalformedEntriesSilently) {
  auto decoded = decode_key_suppression_bindings(std::vector<KeySuppressionBindingPayload>{
      key_payload("Key", std::vector<std::int64_t>{1}),                             // wrong case
      key_payload("key", std::vector<std::int64_t>{}),                              // no keys
      key_payload("key", std::nullopt),                                             // absent keys
      key_payload("combo", std::nullopt, std::vector<std::vector<std::int64_t>>{{59}, {}}),  // empty group
      key_payload("combo", std::vector<std::int64_t>{1}),                           // no groups
      key_payload("key", std::vector<std::int64_t>{49, 49}, std::vector<std::vector<std::int64_t>>{{}}),
      key_payload("combo", std::vector<std::int64_t>{}, std::vector<std::vector<std::int64_t>>{{59, 62}, {49}}),
  });
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_EQ(std::get<KeyBinding>(decoded[0]).codes, KeySet{49});
  EXPECT_EQ(std::get<ComboBinding>(decoded[1]).groups, (std::vector<KeySet>{{59, 62}, {49}}));
  EXPECT_TRUE(decode_key_suppression_bindings(std::nullopt).empty());
}

TEST(ShouldSuppressKeyEvent, ComboFollowsTheSetBeforeOrAfterByEventType) {
  const std::vector<KeySuppressionBinding> bindings{ComboBinding{{{59, 62}, {49}}}};
  // Control down alone: space is not held.
  EXPECT_FALSE(should_suppress_key_event(12, 59, {}, {59}, bindings));
  // Space down while control is held.
  EXPECT_TRUE(should_suppress_key_event(10, 49, {59}, {59, 49}, bindings));
  // Control released while space is held: the set before completes it.
  EXPECT_TRUE(should_suppress_key_event(12, 59, {59, 49}, {49}, bindings));
  // Space up afterwards: control is gone.
  EXPECT_FALSE(should_suppress_key_event(11, 49, {49}, {}, bindings));
  // Other event types never match.
  EXPECT_FALSE(should_suppress_key_event(14, 49, {59, 49}, {59, 49}, bindings));
}

TEST(ShouldSuppressKeyEvent, KeyBindingCoversEachOfItsKeys) {
  const std::vector<KeySuppressionBinding> bindings{KeyBinding{{63, 179}}};
  EXPECT_TRUE(should_suppress_key_event(12, 179, {}, {179}, bindings));
  EXPECT_TRUE(should_suppress_key_event(12, 63, {63}, {}, bindings));
  // A keyUp of a key never seen down matches only through another held key
  // of the same binding.
  EXPECT_FALSE(should_suppress_key_event(11, 63, {}, {}, bindings));
  EXPECT_TRUE(should_suppress_key_event(11, 63, {179}, {179}, bindings));
  EXPECT_FALSE(should_suppress_key_event(10, 4, {}, {4}, bindings));
}

}  // namespace
}  // namespace vantro::ai_helper
