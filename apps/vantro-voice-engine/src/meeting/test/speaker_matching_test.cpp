#include "vantro/voice_engine/meeting/speaker_matching.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vantro::voice_engine::meeting;

TEST(SpeakerMatching, NormalisesNames) {
  EXPECT_EQ(normalize_speaker_name("  Jane   Doe "), "jane doe");
  EXPECT_EQ(normalize_speaker_name("--O'Brien_Smith"), "obrien smith");
  EXPECT_EQ(normalize_speaker_name("ÉMILE Zoë"), "émile zoë");
  EXPECT_EQ(normalize_speaker_name("İ"), "i̇");  // full lower-case mapping
  EXPECT_EQ(normalize_speaker_name("(!)"), "");
}

SpeakerMatchState state(std::vector<std::pair<std::string, std::string>> people, std::vector<std::string> observed) {
  SpeakerMatchState s;
  for (auto& [name, uuid] : people) s.people.push_back({name, uuid});
  uint64_t t = 1;
  for (auto& o : observed) s.observations[o] = {t++, 100};
  return s;
}

TEST(SpeakerMatching, MatchesWithinTheLimits) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> people;
    std::vector<std::string> observed;
    std::vector<std::string> uuids;  // cue uuids, in observed-name byte order
    uint64_t max_distance = 4;
  };
  const Case cases[] = {
      {{{"jane  doe", "u1"}}, {"jane doe"}, {"u1"}},
      {{{"John", "u1"}}, {"jon"}, {"u1"}},
      {{{"Bo", "u1"}}, {"al"}, {}},
      {{{"!!", "u1"}}, {"x"}, {}},
      {{{"John", "u1"}}, {"jon"}, {}, 0},
      {{{"John", "u1"}}, {"john"}, {"u1"}, 0},
      // Two names want john: the exact one gets him, the other takes joan.
      {{{"John", "u1"}, {"Joan", "u2"}}, {"john", "jonn"}, {"u1", "u2"}},
      {{{"Ann", "a"}, {"Zed", "z"}}, {"zed", "ann"}, {"a", "z"}},
  };
  for (const auto& c : cases) {
    auto s = state(c.people, c.observed);
    s.limits.max_distance = c.max_distance;
    match_speakers(s);
    ASSERT_TRUE(s.speaker_cues);
    std::vector<std::string> got;
    for (const auto& cue : *s.speaker_cues) got.push_back(cue.uuid);
    EXPECT_EQ(got, c.uuids) << c.observed[0];
  }
}

TEST(SpeakerMatching, NoPeopleLeavesCuesAndNoObservationsEmptiesThem) {
  auto s = state({}, {"jane"});
  s.speaker_cues = std::vector<SpeakerCue>{{"old", {1}}};
  match_speakers(s);
  EXPECT_EQ(s.speaker_cues->size(), 1u);
  auto t = state({{"Jane", "u"}}, {});
  t.speaker_cues = std::vector<SpeakerCue>{{"old", {1}}};
  match_speakers(t);
  EXPECT_TRUE(t.speaker_cues->empty());
  auto u = state({{"Jane", "u"}}, {"jane"});
  match_speakers(u);
  EXPECT_EQ(u.speaker_cues->at(0).timestamps, (std::vector<uint64_t>{1, 100}));
}

TEST(SpeakerMatching, NameDistanceCountsCharacters) {
  EXPECT_EQ(name_distance("jon", "john"), 1u);
  EXPECT_EQ(name_distance("zoë", "zoe"), 1u);
  EXPECT_EQ(name_distance("", "abc"), 3u);
}

}  // namespace
