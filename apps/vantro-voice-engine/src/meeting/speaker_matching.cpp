/*
 * Links observed speaker names to known people by spelling and returns the person's id with the
 * values observed under that name. Both sides are first normalised, then every pair gets an edit
 * distance as its cost, or a prohibitive cost if the names differ too much. One assignment over
 * the whole table then picks the cheapest overall pairing, so no person is given to two
 * observations. Extra columns let an observation stay unmatched, and such names are left out of
 * the result.
 */
#include "vantro/voice_engine/meeting/speaker_matching.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kavlo/base/utf8.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace vantro::voice_engine::meeting {

namespace {

constexpr int64_t kForbidden = 1'000'000;
constexpr int64_t kAcceptBound = 499'999;
// Stays below kForbidden, so leaving a name unmatched is always cheaper than a forbidden pair.
constexpr int64_t kNoMatchCap = 999'999;
// Far below the int64 maximum, which leaves room for the potentials to be added and subtracted
// without overflow.
constexpr int64_t kInf = (int64_t(1) << 61) - 1;

bool is_letter_or_digit(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  // No character from 0x80 to 0xA9 is a letter or digit, so the Unicode lookup is skipped for
  // them.
  if (c <= 0xA9) return false;
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  const int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// Keeps only two rows of the distance table. It counts code points, not bytes, so an accented
// letter costs one edit.
std::size_t levenshtein(const std::u32string& a, const std::u32string& b) {
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// Minimum-cost assignment of n rows to m >= n columns (shortest augmenting
// paths with potentials); returns the column of each row.
std::vector<std::size_t> hungarian(const std::vector<std::vector<int64_t>>& a, std::size_t n, std::size_t m) {
  // Rows and columns count from 1. p[j] is the row holding column j, with 0 for free, and column 0
  // is a placeholder for the row being added.
  std::vector<int64_t> u(n + 1, 0), v(m + 1, 0);
  std::vector<std::size_t> p(m + 1, 0), way(m + 1, 0);
  for (std::size_t i = 1; i <= n; ++i) {
    p[0] = i;
    std::size_t j0 = 0;
    std::vector<int64_t> minv(m + 1, kInf);
    std::vector<bool> used(m + 1, false);
    // Extends the search by the cheapest reachable column until it meets a free one.
    do {
      used[j0] = true;
      const std::size_t i0 = p[j0];
      int64_t delta = kInf;
      std::size_t j1 = 0;
      for (std::size_t j = 1; j <= m; ++j) {
        if (used[j]) continue;
        const int64_t cur = a[i0 - 1][j - 1] - u[i0] - v[j];
        if (cur < minv[j]) minv[j] = cur, way[j] = j0;
        if (minv[j] < delta) delta = minv[j], j1 = j;
      }
      // Shifting the potentials by delta keeps reduced costs from going negative and makes the
      // chosen column free to reach.
      for (std::size_t j = 0; j <= m; ++j) {
        if (used[j]) {
          u[p[j]] += delta;
          v[j] -= delta;
        } else {
          minv[j] -= delta;
        }
      }
      j0 = j1;
    } while (p[j0] != 0);
    // Walks back along the path and moves each row over by one column, which makes room for the
    // new row without unseating another.
    do {
      const std::size_t j1 = way[j0];
      p[j0] = p[j1];
      j0 = j1;
    } while (j0 != 0);
  }
  std::vector<std::size_t> col(n, 0);
  for (std::size_t j = 1; j <= m; ++j)
    if (p[j] != 0) col[p[j] - 1] = j - 1;
  return col;
}

}  // namespace

// Lowercases letters, turns runs of spaces, hyphens and underscores into one space and drops other
// characters without a break: " Ana-Maria  O'Neil " becomes "ana maria oneil".
std::string normalize_speaker_name(std::string_view name) {
  std::string out;
  // Starts as true so that leading separators add no space.
  bool sep = true;
  for (char32_t c : kavlo::utf8_scalars(name)) {
    if (is_letter_or_digit(c)) {
      icu::UnicodeString u(static_cast<UChar32>(c));
      // The root locale makes the result independent of the machine's language settings.
      u.toLower(icu::Locale::getRoot());
      u.toUTF8String(out);
      sep = false;
    } else if (c == '-' || c == '_' || u_isUWhiteSpace(static_cast<UChar32>(c))) {
      if (!sep) out.push_back(' ');
      sep = true;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// No people gives nullopt, whereas people without observations give an empty list.
std::optional<std::vector<TranscriptSpeakerCue>> match_speakers(const std::vector<PeopleCandidate>& people,
                                                               const std::map<std::string, std::vector<double>>& observations,
                                                               SpeakerMatchLimits limits) {
  if (people.empty()) return std::nullopt;
  std::vector<const std::pair<const std::string, std::vector<double>>*> rows;
  for (const auto& entry : observations) rows.push_back(&entry);  // std::map: already in byte order
  // One spare column per observation, so all of them can stay unmatched at once and the assignment
  // always has at least as many columns as rows.
  const std::size_t n = rows.size(), r = people.size(), m = r + n;
  std::vector<TranscriptSpeakerCue> cues;
  if (n == 0) return cues;
  std::vector<std::u32string> row_names, col_names;
  std::vector<std::string> row_bytes, col_bytes;
  for (auto* row : rows) {
    row_bytes.push_back(normalize_speaker_name(row->first));
    row_names.push_back(kavlo::utf8_scalars(row_bytes.back()));
  }
  for (const auto& p : people) {
    col_bytes.push_back(normalize_speaker_name(p.name));
    col_names.push_back(kavlo::utf8_scalars(col_bytes.back()));
  }
  // Costs one more than the largest allowed distance, so a permitted match beats no match. With a
  // maximum of 3 this is 4: if two names cost 0 and 1 for the same person, the exact one wins, as
  // 0 + 4 is less than 1 + 4. Comparing before adding avoids overflow.
  const int64_t no_match = static_cast<int64_t>(std::min<uint64_t>(
      limits.max_distance >= static_cast<uint64_t>(kNoMatchCap) ? kNoMatchCap : limits.max_distance + 1, kNoMatchCap));
  std::vector<std::vector<int64_t>> cost(n, std::vector<int64_t>(m, kForbidden));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < r; ++j) {
      // A name with nothing left after normalising keeps the forbidden cost; otherwise two such
      // names would count as equal.
      if (row_names[i].empty() || col_names[j].empty()) continue;
      const std::size_t a = std::max(row_names[i].size(), col_names[j].size());
      const float product = limits.max_distance_ratio * static_cast<float>(a);
      float ceiled = std::ceil(product);
      // Out-of-range values are caught before the cast, which would be undefined for them.
      uint64_t limit = (std::isnan(ceiled) || ceiled <= 0.0f) ? 0
                       : ceiled >= 1.8e19f                       ? UINT64_MAX
                                                                 : static_cast<uint64_t>(ceiled);
      // At least one edit is allowed unless max_distance is 0: a ratio of 0.2 gives 1 for 4
      // characters and 2 for 8.
      limit = std::min(std::max<uint64_t>(limit, 1), limits.max_distance);
      if (row_bytes[i] == col_bytes[j]) {
        cost[i][j] = 0;
        continue;
      }
      const std::size_t d = levenshtein(row_names[i], col_names[j]);
      if (d <= limit) cost[i][j] = static_cast<int64_t>(d);
    }
    for (std::size_t j = r; j < m; ++j) cost[i][j] = no_match;
  }
  const auto col = hungarian(cost, n, m);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t j = col[i];
    // Columns from r on mean no match, and the bound rejects any forbidden pair. Cues come out in
    // the byte order of the observed names.
    if (j < r && cost[i][j] <= kAcceptBound) cues.push_back(TranscriptSpeakerCue{people[j].uuid, rows[i]->second});
  }
  return cues;
}

}  // namespace vantro::voice_engine::meeting
