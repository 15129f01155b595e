/*
 * Pins the spelling rewriter at three levels: the shape of its word tables, the rewriting of whole
 * strings, and the choice of a variant from language tags. The table test checks the shared table
 * together with one override table at a time. The string cases then show which words change under
 * each preference and which surroundings protect a word. The tag test covers the optional
 * preference that apply_english_spelling takes, where an empty one leaves text as it is.
 */
#include <gtest/gtest.h>

#include <set>

#include "vantro/voice_engine/llm_cleanup/english_spelling.hpp"

namespace vantro::voice_engine::llm_cleanup {
namespace {

constexpr auto British = EnglishSpellingPreference::British;
constexpr auto Australian = EnglishSpellingPreference::Australian;

TEST(EnglishSpelling, TablesAreSortedUniqueAndDisjoint) {
  auto main = english_spelling_main_table();
  // The sizes are exact, so adding or dropping a table entry means changing these numbers too.
  EXPECT_EQ(main.size(), 4004u);
  EXPECT_EQ(english_spelling_override_table(British).size(), 22u);
  EXPECT_EQ(english_spelling_override_table(Australian).size(), 14u);
  for (auto pref : {British, Australian}) {
    auto over = english_spelling_override_table(pref);
    // The sets start afresh for each preference because the two variants oppose each other:
    // guerilla is a key in British and a result in Australian.
    std::set<std::string_view> keys, values;
    for (auto table : {main, over}) {
      // Strict less-than rejects both wrong order and a repeat within one table; the set insert
      // below catches a key that is in both tables.
      for (size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].key, table[i].key) << table[i].key;
      for (const auto& p : table) {
        EXPECT_TRUE(keys.insert(p.key).second) << p.key;
        values.insert(p.value);
      }
    }
    // No replacement may itself be a key, so one lookup gives the final word and rewriting never
    // chains.
    for (auto k : keys) EXPECT_FALSE(values.count(k)) << k;
  }
}

TEST(EnglishSpelling, Rewrites) {
  struct Case {
    const char* in;
    EnglishSpellingPreference pref;
    const char* out;
  };
  // Lower case, capitals and a leading capital carry over, but mixed case such as CoLoR blocks the
  // rewrite. Outer punctuation is set aside, while URLs, mail addresses, paths, file names and
  // code stay whole. One literal is split before "color" because c is a hex digit and would
  // otherwise extend the escape.
  const Case cases[] = {
      {"The color of the center", British, "The colour of the centre"},
      {"COLOR", British, "COLOUR"},
      {"Color", British, "Colour"},
      {"CoLoR", British, "CoLoR"},
      {"analog", British, "analogue"},
      {"analog", Australian, "analog"},
      {"dialog", Australian, "dialogue"},
      {"dialog", British, "dialog"},
      {"guerilla", British, "guerrilla"},
      {"guerrilla", Australian, "guerilla"},
      {"livable veranda", British, "liveable veranda"},
      {"liveable veranda", Australian, "livable verandah"},
      {"color\xE2\x80\x99s", British, "colour\xE2\x80\x99s"},
      {"color's", British, "colour's"},
      {"color-coded", British, "color-coded"},
      {"See http://color.example/color now", British, "See http://color.example/color now"},
      {"mail color@x.io", British, "mail color@x.io"},
      {"path a/color b\\color `color`", British, "path a/color b\\color `color`"},
      {"www.color", British, "www.color"},
      {"See color.txt", British, "See color.txt"},
      {"I like color.", British, "I like colour."},
      {"(color), \"color\"!", British, "(colour), \"colour\"!"},
      {"e.g. color", British, "e.g. colour"},
      {"colorful123", British, "colorful123"},
      {"caf\xC3\xA9 color", British, "caf\xC3\xA9 colour"},
      {"\xC3\xA9" "color", British, "\xC3\xA9" "color"},
      {"12, 34.5 !", British, "12, 34.5 !"},
      {"math afterward among amidst okay altho bacterias airplane", British,
       "maths afterwards amongst amid ok although bacteria aeroplane"},
      {"ecus", British, "oecus"},
      {"sweep-stake", British, "sweepstake"},
      {"defense catalog anemia ameba appall accouter abridgment appareled antilabor", Australian,
       "defence catalogue anaemia amoeba appal accoutre abridgement apparelled antilabour"},
      {"colour", British, "colour"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_english_spelling(c.in, c.pref), c.out) << c.in;
  EXPECT_EQ(apply_english_spelling(std::nullopt, "color"), "color");
  EXPECT_EQ(apply_english_spelling(British, "color"), "colour");
}

TEST(EnglishSpelling, PreferenceFromLanguages) {
  using V = std::vector<std::string>;
  EXPECT_EQ(english_spelling_preference(V{" EN-GB "}), British);
  // An unrelated language beside the tag does not hide the preference.
  EXPECT_EQ(english_spelling_preference(V{"en-uk", "fr"}), British);
  EXPECT_EQ(english_spelling_preference(V{"en-AU"}), Australian);
  // Naming both variants gives no preference; the first one does not win.
  EXPECT_EQ(english_spelling_preference(V{"en-au", "en-gb"}), std::nullopt);
  EXPECT_EQ(english_spelling_preference(V{"en", "en-us"}), std::nullopt);
  EXPECT_EQ(english_spelling_preference(V{}), std::nullopt);
}

}  // namespace
}  // namespace vantro::voice_engine::llm_cleanup
