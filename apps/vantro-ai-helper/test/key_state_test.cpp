#include <gtest/gtest.h>

#include "key_state.hpp"

namespace vantro::ai_helper {
namespace {

TEST(ModifierPressedKeyCodes, SideKeysFollowDeviceBitsAndFnFollowsItsFlag) {
  // Right command and left shift by their device bits; the aggregate bits
  // alone add nothing.
  EXPECT_EQ(modifier_pressed_key_codes(0x10 | 0x2, {}), (KeySet{54, 56}));
  EXPECT_EQ(modifier_pressed_key_codes(kFlagCommand | kFlagShift, {}), KeySet{});
  // fn: the fn keys already held, else 63 alone; nothing without the flag.
  EXPECT_EQ(modifier_pressed_key_codes(kFlagFn, {179, 4}), KeySet{179});
  EXPECT_EQ(modifier_pressed_key_codes(kFlagFn, {4}), KeySet{63});
  EXPECT_EQ(modifier_pressed_key_codes(0, {63, 179}), KeySet{});
}

TEST(ApplyFlagsChangedModifierEvent, UpdatesOnlyTheEventsFamily) {
  KeySet pressed{55, 56, 4};
  apply_flags_changed_modifier_event(54, 0x10 | 0x2, pressed);  // right command down, left command up
  EXPECT_EQ(pressed, (KeySet{4, 54, 56}));

  pressed = {63, 179};
  apply_flags_changed_modifier_event(179, kFlagFn, pressed);
  EXPECT_EQ(pressed, KeySet{179});
  apply_flags_changed_modifier_event(63, 0, pressed);
  EXPECT_EQ(pressed, KeySet{});

  pressed = {4};
  apply_flags_changed_modifier_event(57, 0xFFFFFFFF, pressed);  // caps lock: no family
  EXPECT_EQ(pressed, KeySet{4});
}

TEST(DesyncedModifierFamilies, NamesEachFamilyWhoseFlagDisagreesWithTheRecord) {
  EXPECT_EQ(desynced_modifier_families(kFlagCommand, {}), std::vector<std::string>{"meta"});
  EXPECT_EQ(desynced_modifier_families(0, {59, 63}), (std::vector<std::string>{"control", "fn"}));
  EXPECT_TRUE(desynced_modifier_families(kFlagCommand | 0x10, {54}).empty());
}

TEST(Reconcile, RebuildsFromSystemStateAndPrunesFnChords) {
  KeySet pressed{0, 57, 150, 179, 55, 115};
  KeySet fn_chord{115, 6};
  const KeySet system_down{123, 1, 57, 63};  // 57 and 63 are never queried
  auto desynced = reconcile_pressed_key_codes_with_system(kFlagFn | kFlagCommand, pressed, fn_chord,
                                                          [&](KeyCode c) { return system_down.contains(c); });
  // Queried keys that are down, plus modifiers from the flags: 179 survives
  // through the fn flag; caps lock, 150 and left command (no device bit) go.
  EXPECT_EQ(pressed, (KeySet{1, 123, 179}));
  // 115 stays because its alias 123 is held.
  EXPECT_EQ(fn_chord, KeySet{115});
  EXPECT_EQ(desynced, std::vector<std::string>{"meta"});
}

TEST(FnChordAndAliases, AliasCountsForTracking) {
  EXPECT_TRUE(is_tracked_fn_chord_key(123, {115}));
  EXPECT_TRUE(is_tracked_fn_chord_key(115, {115}));
  EXPECT_FALSE(is_tracked_fn_chord_key(124, {115}));
  EXPECT_EQ(tracked_non_modifier_key_codes_for_state_query().size(), 118u);
}

TEST(BuildModifierSnapshot, RightCommandAlone) {
  ModifierSnapshot s = build_modifier_snapshot({54});
  EXPECT_TRUE(s.meta);
  EXPECT_TRUE(s.right_meta);
  EXPECT_FALSE(s.left_meta);
  EXPECT_FALSE(s.control || s.alt || s.shift || s.fn);
}

}  // namespace
}  // namespace vantro::ai_helper
