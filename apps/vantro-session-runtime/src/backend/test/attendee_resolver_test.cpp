#include "vantro/session_runtime/backend/attendee_resolver.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace vantro::session_runtime::backend {
namespace {

MeetingAttendee named(std::string name, std::optional<std::string> uuid = std::nullopt) {
  MeetingAttendee a;
  a.name = std::move(name);
  a.uuid = std::move(uuid);
  return a;
}

TEST(NameSimilarity, Scores) {
  struct Case {
    std::string a, b;
    uint32_t want;
  } cases[] = {{"abc", "abd", 67}, {"", "", 100}, {"", "a", 0}, {"a", "", 0}, {"Anna", "anna", 75},
               {"kitten", "sitting", 57}, {"abcdefgh", "abcdexyz", 63}, {"Jos\xC3\xA9", "Jose", 75}, {"abc", "xyz", 0}};
  for (const auto& c : cases) EXPECT_EQ(name_similarity(c.a, c.b), c.want) << c.a << " / " << c.b;
}

TEST(NameKeys, AsciiAlnumLowercase) {
  EXPECT_EQ(ascii_alnum_lowercase("Speaker-Name_2"), "speakername2");
  EXPECT_EQ(ascii_alnum_lowercase("Z\xC3\xBCrich"), "zrich");
  EXPECT_EQ(ascii_alnum_lowercase(""), "");
}

TEST(NameKeys, KeysTokensAndTokenSets) {
  EXPECT_EQ(attendee_name_key("Ann-Marie O'Neil"), "annmarieoneil");
  EXPECT_EQ(attendee_name_key("Z\xC3\xBCrich 2"), "z\xC3\xBCrich2");
  EXPECT_EQ(attendee_name_tokens("lee  Ann-marie ann"), (std::vector<std::string>{"ann", "lee", "marie"}));
  EXPECT_EQ(token_set_similarity(attendee_name_tokens("John"), attendee_name_tokens("John Smith")), 100u);
  EXPECT_EQ(token_set_similarity(attendee_name_tokens("Jon Smith"), attendee_name_tokens("John Smith")), 90u);
  EXPECT_EQ(token_set_similarity(attendee_name_tokens("Jo"), attendee_name_tokens("John Smith")), 20u);
}

TEST(BestCandidate, KeyTokensThresholdAndEarlierWins) {
  std::vector<AttendeeCandidate> c = {AttendeeCandidate::from({"John Smith", "js"}),
                                      AttendeeCandidate::from({"John Doe", "jd"}),
                                      AttendeeCandidate::from({"Ann Marie Lee", "aml"})};
  EXPECT_EQ(best_candidate_match("ann-marie lee", c), "aml");
  EXPECT_EQ(best_candidate_match("Lee Ann Marie", c), "aml");
  EXPECT_EQ(best_candidate_match("John", c), "js");
  EXPECT_EQ(best_candidate_match("Jon Smith", c), "js");
  EXPECT_EQ(best_candidate_match("Jo", c), std::nullopt);
  EXPECT_EQ(best_candidate_match("...", c), std::nullopt);
}

TEST(ResolveAttendees, SourcesVirtualIdsAndRebuild) {
  MeetingConfig cfg;
  cfg.people = std::vector<PeopleCandidate>{{"Bob Stone", "m-bob"}, {"Alice Grey", "m-alice"}};
  cfg.user_people = std::vector<PeopleCandidate>{{"Alice Grey", "u-alice"}, {"Carol King", "u-carol"}};
  cfg.user_people_id = "u-alice";
  auto r = AttendeeResolver::from_config(cfg);

  std::vector<MeetingAttendee> list = {named("Zoom Phone", "app-id"), named("Bob", "  "), named("   "),
                                       named("Alice Grey"),           named("carol king"), named("J. Doe"),
                                       named("j doe"),                named("!!  ?")};
  list[0].match_source = AttendeeMatchSource::Meeting;
  resolve_attendees(*r, list);
  EXPECT_EQ(list[0].uuid, "app-id");
  EXPECT_EQ(list[1].uuid, "m-bob");
  EXPECT_EQ(list[1].match_source, AttendeeMatchSource::Meeting);
  EXPECT_EQ(list[2].uuid, std::nullopt);
  EXPECT_EQ(list[2].match_source, std::nullopt);
  EXPECT_EQ(list[3].uuid, "u-alice");  // the user wins over the meeting's own entry
  EXPECT_EQ(list[3].match_source, AttendeeMatchSource::User);
  EXPECT_EQ(list[4].uuid, "u-carol");
  EXPECT_EQ(list[4].match_source, AttendeeMatchSource::User);
  EXPECT_EQ(list[5].match_source, AttendeeMatchSource::Virtual);
  EXPECT_EQ(list[5].uuid, list[6].uuid);  // both have the key "jdoe"
  const std::regex v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  ASSERT_TRUE(list[5].uuid);
  EXPECT_TRUE(std::regex_match(*list[5].uuid, v4));
  EXPECT_NE(list[7].uuid, list[5].uuid);
  EXPECT_EQ(r->virtual_id("!! ?"), *list[7].uuid);  // keyed by the collapsed, lower-cased text

  // A rebuild keeps the virtual ids; a name that now matches gets the person.
  std::vector<MeetingAttendee> first = {named("Dana Ray")};
  resolve_attendees(*r, first);
  auto rebuilt = r->rebuild_with_user_people({{"Alice Grey", "u-alice"}, {"J Doe", "u-jane"}});
  ASSERT_TRUE(rebuilt->self_candidate);
  std::vector<MeetingAttendee> again = {named("J. Doe"), named("Dana Ray")};
  resolve_attendees(*rebuilt, again);
  EXPECT_EQ(again[0].uuid, "u-jane");
  EXPECT_EQ(again[1].uuid, first[0].uuid);
}

TEST(AttendeeResolver, RebuildReResolvesTheGatheredAttendees) {
  MeetingConfig cfg;
  cfg.user_people_id = "u-me";
  cfg.people = std::vector<PeopleCandidate>{{"Bob Stone", "m-bob"}};
  auto resolver = AttendeeResolver::from_config(cfg);
  AccumulatedAttendees gathered;
  std::vector<MeetingAttendee> seen = {named("Dana Ray"), named("Me Myself"), named("Jane Doe"), named("Doe Jane")};
  resolve_attendees(*resolver, seen);
  const std::string dana_virtual = *seen[0].uuid;
  for (auto& a : seen) gathered.by_uuid.emplace(*a.uuid, a);
  ASSERT_EQ(gathered.by_uuid.size(), 4u);

  auto old = resolver;
  rebuild_attendee_resolver(resolver, gathered, {{"Me Myself", "u-me"}, {"Jane Doe", "u-jane"}});
  EXPECT_NE(resolver, old);
  ASSERT_TRUE(resolver->self_candidate);
  EXPECT_EQ(resolver->self_candidate->uuid, "u-me");
  EXPECT_EQ(resolver->user_people_id, "u-me");
  // Jane Doe and Doe Jane now resolve to one person; Dana keeps her virtual id.
  EXPECT_EQ(gathered.by_uuid.size(), 3u);
  ASSERT_EQ(gathered.by_uuid.count("u-jane"), 1u);
  EXPECT_EQ(gathered.by_uuid.at("u-jane").match_source, AttendeeMatchSource::User);
  EXPECT_EQ(gathered.by_uuid.count(dana_virtual), 1u);
  EXPECT_EQ(gathered.by_uuid.at("u-me").match_source, AttendeeMatchSource::User);

  // The user's id among none of the new people: no own candidate.
  rebuild_attendee_resolver(resolver, gathered, {});
  EXPECT_FALSE(resolver->self_candidate);
  EXPECT_EQ(gathered.by_uuid.count(dana_virtual), 1u);
}

}  // namespace
}  // namespace vantro::session_runtime::backend
