#include "vantro/session_runtime/backend/attendee_resolver.hpp"

#include "kavlo/base/log.hpp"
#include "kavlo/base/utf8.hpp"

#include <openssl/rand.h>
#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>

#include <fmt/format.h>

#include "vantro/session_runtime/types/text.hpp"

namespace vantro::session_runtime::backend {

namespace {

constexpr uint32_t kMatchThreshold = 80;

std::u32string decode(std::string_view s) { return kavlo::utf8_scalars(s); }

bool is_alphanumeric(char32_t c) {
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  const int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

void append_lower(std::string& out, char32_t c) {
  icu::UnicodeString u(static_cast<UChar32>(c));
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
}

// Words separated by anything not alphanumeric, lower-cased.
std::vector<std::string> words(std::string_view name) {
  std::vector<std::string> out;
  std::string cur;
  for (char32_t c : decode(name)) {
    if (is_alphanumeric(c)) {
      append_lower(cur, c);
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out.push_back(' ');
    out += s;
  }
  return out;
}

std::string combine(const std::string& i, const std::string& d) {
  if (d.empty()) return i;
  if (i.empty()) return d;
  return i + " " + d;
}

bool is_white(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

// The trimmed name, runs of white space as one space, lower-cased.
std::string collapsed_lower(std::string_view name) {
  std::string out;
  bool pending_space = false;
  for (char32_t c : decode(trim_whitespace(name))) {
    if (is_white(c)) {
      pending_space = true;
      continue;
    }
    if (pending_space && !out.empty()) out.push_back(' ');
    pending_space = false;
    append_lower(out, c);
  }
  return out;
}

}  // namespace

std::string attendee_name_key(std::string_view name) {
  std::string out;
  for (char32_t c : decode(name))
    if (is_alphanumeric(c)) append_lower(out, c);
  return out;
}

std::vector<std::string> attendee_name_tokens(std::string_view name) {
  auto w = words(name);
  std::sort(w.begin(), w.end());
  w.erase(std::unique(w.begin(), w.end()), w.end());
  return w;
}

uint32_t name_similarity(std::string_view a, std::string_view b) {
  if (a == b) return 100;
  const std::u32string x = decode(a), y = decode(b);
  if (x.empty() || y.empty()) return 0;
  std::vector<std::size_t> prev(y.size() + 1), cur(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      const std::size_t sub = prev[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    std::swap(prev, cur);
  }
  const std::size_t d = prev[y.size()];
  const std::size_t m = std::max(x.size(), y.size());
  const float s = static_cast<float>(m - d) / static_cast<float>(m) * 100.0f;
  const float r = std::round(s);  // halves away from zero
  return static_cast<uint32_t>(std::clamp(r, 0.0f, 100.0f));
}

std::string ascii_alnum_lowercase(std::string_view text) {
  std::string out;
  for (char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) out.push_back(c);
    else if (c >= 'A' && c <= 'Z') out.push_back(char(c - 'A' + 'a'));
  }
  return out;
}

uint32_t token_set_similarity(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::set<std::string> sa(a.begin(), a.end()), sb(b.begin(), b.end());
  std::vector<std::string> inter, da, db;
  std::set_intersection(sa.begin(), sa.end(), sb.begin(), sb.end(), std::back_inserter(inter));
  std::set_difference(sa.begin(), sa.end(), sb.begin(), sb.end(), std::back_inserter(da));
  std::set_difference(sb.begin(), sb.end(), sa.begin(), sa.end(), std::back_inserter(db));
  const std::string i = join(inter), ca = combine(i, join(da)), cb = combine(i, join(db));
  return std::max({name_similarity(i, ca), name_similarity(i, cb), name_similarity(ca, cb)});
}

AttendeeCandidate AttendeeCandidate::from(const PeopleCandidate& p) {
  return AttendeeCandidate{p.uuid, attendee_name_tokens(p.name), attendee_name_key(p.name)};
}

std::optional<std::string> best_candidate_match(std::string_view name, const std::vector<AttendeeCandidate>& candidates) {
  const std::string k = attendee_name_key(name);
  const auto t = attendee_name_tokens(name);
  if (k.empty() && t.empty()) return std::nullopt;
  uint32_t best = 0;
  const AttendeeCandidate* winner = nullptr;
  for (const auto& c : candidates) {
    uint32_t score;
    if (!k.empty() && k == c.key)
      score = 100;
    else if (!t.empty() && !c.tokens.empty())
      score = token_set_similarity(t, c.tokens);
    else
      continue;
    if (score > best) {
      best = score;
      winner = &c;
    }
  }
  if (winner && best >= kMatchThreshold) return winner->uuid;
  return std::nullopt;
}

std::shared_ptr<AttendeeResolver> AttendeeResolver::from_config(const MeetingConfig& config) {
  auto r = std::make_shared<AttendeeResolver>();
  if (config.people)
    for (const auto& p : *config.people) r->meeting_candidates.push_back(AttendeeCandidate::from(p));
  if (config.user_people)
    for (const auto& p : *config.user_people) r->user_candidates.push_back(AttendeeCandidate::from(p));
  r->user_people_id = config.user_people_id;
  if (config.user_people_id)
    for (const auto& c : r->user_candidates)
      if (c.uuid == *config.user_people_id) {
        r->self_candidate = c;
        break;
      }
  return r;
}

std::shared_ptr<AttendeeResolver> AttendeeResolver::rebuild_with_user_people(
    const std::vector<PeopleCandidate>& user_people) const {
  auto r = std::make_shared<AttendeeResolver>();
  r->meeting_candidates = meeting_candidates;
  for (const auto& p : user_people) r->user_candidates.push_back(AttendeeCandidate::from(p));
  r->user_people_id = user_people_id;
  if (user_people_id)
    for (const auto& c : r->user_candidates)
      if (c.uuid == *user_people_id) {
        r->self_candidate = c;
        break;
      }
  std::lock_guard lk(mu_);
  r->virtual_ids_ = virtual_ids_;
  return r;
}

std::string AttendeeResolver::virtual_id(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = virtual_ids_.find(key);
  if (it != virtual_ids_.end()) return it->second;
  std::string id = random_uuid_v4();
  virtual_ids_.emplace(key, id);
  return id;
}

void resolve_attendees(AttendeeResolver& resolver, std::vector<MeetingAttendee>& attendees) {
  for (auto& a : attendees) {
    if (a.uuid && !trim_whitespace(*a.uuid).empty()) continue;
    const std::string name(trim_whitespace(a.name));
    if (name.empty()) continue;
    if (const auto& self = resolver.self_candidate) {
      const std::string k = attendee_name_key(name);
      const auto t = attendee_name_tokens(name);
      if ((!k.empty() && k == self->key) ||
          (!t.empty() && !self->tokens.empty() && token_set_similarity(t, self->tokens) >= kMatchThreshold)) {
        a.uuid = self->uuid;
        a.match_source = AttendeeMatchSource::User;
        continue;
      }
    }
    if (auto m = best_candidate_match(name, resolver.meeting_candidates)) {
      a.uuid = *m;
      a.match_source = AttendeeMatchSource::Meeting;
      continue;
    }
    if (auto m = best_candidate_match(name, resolver.user_candidates)) {
      a.uuid = *m;
      a.match_source = AttendeeMatchSource::User;
      continue;
    }
    std::string key = attendee_name_key(name);
    if (key.empty()) key = collapsed_lower(name);
    a.uuid = resolver.virtual_id(key);
    a.match_source = AttendeeMatchSource::Virtual;
  }
}

void rebuild_attendee_resolver(std::shared_ptr<AttendeeResolver>& resolver, AccumulatedAttendees& attendees,
                               const std::vector<PeopleCandidate>& people) {
  if (!resolver) return;
  auto next = resolver->rebuild_with_user_people(people);
  std::lock_guard lk(attendees.mu);
  std::map<std::string, MeetingAttendee> taken;
  taken.swap(attendees.by_uuid);
  for (auto& [_, a] : taken) {
    a.uuid.reset();
    a.match_source.reset();
    std::vector<MeetingAttendee> one{std::move(a)};
    resolve_attendees(*next, one);
    if (!one[0].uuid) continue;
    std::string key(trim_whitespace(*one[0].uuid));
    if (key.empty()) continue;
    attendees.by_uuid.insert_or_assign(std::move(key), std::move(one[0]));
  }
  resolver = std::move(next);
  KLOG_DEBUG("vantro_session_runtime::attendee_resolver",
             fmt::format("Rebuilt AttendeeResolver with {} user candidates, re-resolved {} accumulated attendees",
                         people.size(), attendees.by_uuid.size()));
}

std::string random_uuid_v4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    std::random_device rd;  // the kernel's generator on Linux
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

}  // namespace vantro::session_runtime::backend
