/*
 * Checks how observed speaker names are normalised and then paired with known people. The pairing
 * tests feed people and observations to match_speakers and read back cues, each carrying a
 * person's uuid and the timestamps of the name matched to them.
 */
#include "vantro/voice_engine/meeting/speaker_matching.hpp"

#include <gtest/gtest.h>

namespace vantro::voice_engine::meeting {
namespace {

TEST(SpeakerMatching, NormalisesNames) {
  EXPECT_EQ(normalize_speaker_name("  Jane  Doe "), "jane doe");
  EXPECT_EQ(normalize_speaker_name("O'Brien"), "obrien");
  EXPECT_EQ(normalize_speaker_name("--anne_marie--x"), "anne marie x");
  // The bytes C3 89 are É in UTF-8 and C3 A9 are é, so lower-casing has to reach beyond ASCII.
  EXPECT_EQ(normalize_speaker_name("\xC3\x89LODIE"), "\xC3\xA9lodie");
  EXPECT_EQ(normalize_speaker_name("!!!"), "");
}

TEST(SpeakerMatching, PairsNamesWithinTheirLimits) {
  struct Case {
    std::string observed, person;
    uint64_t max_distance;
    bool matched;
  };
  for (const Case& c : std::vector<Case>{{"Jane Doe", "jane  doe", 4, true},
                                         {"Jon", "John", 4, true},
                                         {"Al", "Bo", 4, false},
                                         {"Jon", "John", 0, false},
                                         {"John", "john", 0, true},
                                         {"Ann", "???", 4, false}}) {
    auto cues = match_speakers({{c.person, "p1"}}, {{normalize_speaker_name(c.observed), {1.0, 2.0}}},
                               {c.max_distance, 0.4f});
    ASSERT_TRUE(cues) << c.observed;
    ASSERT_EQ(cues->size(), c.matched ? 1u : 0u) << c.observed << " / " << c.person;
    if (c.matched) {
      EXPECT_EQ((*cues)[0].uuid, "p1");
      EXPECT_EQ((*cues)[0].timestamps, (std::vector<double>{1.0, 2.0}));
    }
  }
}

// Joan with joan costs 0 and John with jon costs 1, 1 in total; the swapped pairing costs 1 + 1 =
// 2.
TEST(SpeakerMatching, AssignsEachPersonOnceAtTheSmallestTotalCost) {
  std::vector<PeopleCandidate> people{{"John", "john"}, {"Joan", "joan"}};
  auto cues = match_speakers(people, {{"joan", {1}}, {"jon", {2}}}, {});
  ASSERT_TRUE(cues);
  ASSERT_EQ(cues->size(), 2u);
  EXPECT_EQ((*cues)[0].uuid, "joan");  // rows in byte order of the names
  EXPECT_EQ((*cues)[1].uuid, "john");
  // One person, two close names: only one gets them.
  cues = match_speakers({{"John", "john"}}, {{"john", {1}}, {"jon", {2}}}, {});
  ASSERT_EQ(cues->size(), 1u);
  EXPECT_EQ((*cues)[0].timestamps, std::vector<double>{1});
}

TEST(SpeakerMatching, NoPeopleKeepsAndNoObservationsEmpties) {
  // With no people the result itself is absent, which a caller can tell from the present but empty
  // list below.
  EXPECT_FALSE(match_speakers({}, {{"x", {1}}}, {}));
  auto cues = match_speakers({{"x", "1"}}, {}, {});
  ASSERT_TRUE(cues);
  EXPECT_TRUE(cues->empty());
}

}  // namespace
}  // namespace vantro::voice_engine::meeting
