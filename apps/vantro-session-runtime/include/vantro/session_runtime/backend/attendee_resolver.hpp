// Gives each meeting attendee seen by meeting detection a people id: the
// current user's, a meeting person's, a user person's, or a virtual id that
// stays the same for the same name while the resolver lives.
//
//   auto r = AttendeeResolver::from_config(meeting_config);
//   resolve_attendees(*r, attendees);     // fills uuid and match_source
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantro/session_runtime/records/meeting.hpp"
#include "vantro/session_runtime/types/state.hpp"

namespace vantro::session_runtime::backend {

// The name's letters and digits (all scripts), lower-cased, concatenated.
std::string attendee_name_key(std::string_view name);
// The name's words (runs of letters and digits), lower-cased, distinct,
// sorted by bytes.
std::vector<std::string> attendee_name_tokens(std::string_view name);
// 100 for identical texts, 0 when one is empty, else (m-d)/m*100 (32-bit
// float, rounded half away from zero) with the
// Levenshtein distance d over characters and m the longer length.
uint32_t name_similarity(std::string_view a, std::string_view b);
// The ASCII letters (lower-cased) and digits of `text`; every other byte,
// and so every non-ASCII character, is dropped. A compact form of a key.
std::string ascii_alnum_lowercase(std::string_view text);
// The best of the three similarities of the token-set comparison.
uint32_t token_set_similarity(const std::vector<std::string>& a, const std::vector<std::string>& b);

struct AttendeeCandidate {
  std::string uuid;
  std::vector<std::string> tokens;
  std::string key;
  static AttendeeCandidate from(const PeopleCandidate& p);
};

// The uuid of the best-scoring candidate when it scores 80 or more.
std::optional<std::string> best_candidate_match(std::string_view name, const std::vector<AttendeeCandidate>& candidates);

class AttendeeResolver {
 public:
  static std::shared_ptr<AttendeeResolver> from_config(const MeetingConfig& config);
  // A resolver with new user people; meeting people and virtual ids kept.
  std::shared_ptr<AttendeeResolver> rebuild_with_user_people(const std::vector<PeopleCandidate>& user_people) const;

  std::vector<AttendeeCandidate> meeting_candidates;
  std::vector<AttendeeCandidate> user_candidates;
  std::optional<AttendeeCandidate> self_candidate;
  // The user's own people id, kept across rebuilds.
  std::optional<std::string> user_people_id;

  // The virtual id for `key`, made (random version 4) on first use.
  std::string virtual_id(const std::string& key);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> virtual_ids_;
};

// The attendees meeting detection gathered in a meeting so far, by their
// trimmed uuid; shared with the meeting-analysis thread.
struct AccumulatedAttendees {
  std::mutex mu;
  std::map<std::string, MeetingAttendee> by_uuid;
};

// The front end changed the people of a running meeting: a new resolver for
// `people` (meeting people and virtual ids kept) replaces `resolver`, and
// every gathered attendee is resolved again under it (one that no longer
// resolves is dropped; two that resolve alike become one).
void rebuild_attendee_resolver(std::shared_ptr<AttendeeResolver>& resolver, AccumulatedAttendees& attendees,
                               const std::vector<PeopleCandidate>& people);

// Resolves in place, in order; attendees with a non-blank uuid or a blank
// name stay as they are.
void resolve_attendees(AttendeeResolver& resolver, std::vector<MeetingAttendee>& attendees);

// A random version-4 UUID in lower-case 8-4-4-4-12 form.
std::string random_uuid_v4();

}  // namespace vantro::session_runtime::backend
