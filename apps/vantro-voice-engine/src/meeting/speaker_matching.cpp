#include "vantro/voice_engine/meeting/speaker_matching.hpp"

#include <algorithm>
#include <cmath>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include "kavlo/base/utf8.hpp"

namespace vantro::voice_engine::meeting {

namespace {

constexpr int64_t kForbidden = 1'000'000;
constexpr int64_t kAcceptBound = 499'999;
constexpr int64_t kNoMatchCap = 999'999;
constexpr int64_t kInfinity = (int64_t(1) << 61) - 1;

std::vector<UChar32> scalars(std::string_view s) {
  std::vector<UChar32> out;
  int32_t i = 0;
  const int32_t n = int32_t(std::min<size_t>(s.size(), INT32_MAX));
  while (i < n) {
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    if (c >= 0) out.push_back(c);
  }
  return out;
}

void append_utf8(std::string& out, UChar32 c) {
  char buf[4];
  int32_t len = 0;
  UBool err = false;
  U8_APPEND(buf, len, 4, c, err);
  if (!err) out.append(buf, size_t(len));
}

bool letter_or_digit(UChar32 c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (c <= 0xA9) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int8_t t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

void append_lower(std::string& out, UChar32 c) {
  UChar src[2];
  int32_t sl = 0;
  U16_APPEND_UNSAFE(src, sl, c);
  UChar dst[8];
  UErrorCode err = U_ZERO_ERROR;
  const int32_t dl = u_strToLower(dst, 8, src, sl, "", &err);
  if (U_FAILURE(err)) return append_utf8(out, c);
  for (int32_t i = 0; i < dl;) {
    UChar32 l;
    U16_NEXT(dst, i, dl, l);
    append_utf8(out, l);
  }
}

}  // namespace

std::string normalize_speaker_name(std::string_view name) {
  std::string out;
  bool separator = true;
  for (UChar32 c : scalars(name)) {
    if (letter_or_digit(c)) {
      append_lower(out, c);
      separator = false;
    } else if (c == '-' || c == '_' || u_isUWhiteSpace(c)) {
      if (!separator) out.push_back(' ');
      separator = true;
    }
  }
  return std::string(kavlo::trim_unicode_space(out));
}

uint64_t name_distance(std::string_view a, std::string_view b) {
  const auto x = scalars(a), y = scalars(b);
  std::vector<uint64_t> prev(y.size() + 1), cur(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= y.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  return prev[y.size()];
}

namespace {

// Minimum-cost assignment of n rows to m >= n columns (shortest augmenting
// paths with potentials); the column of each row.
std::vector<size_t> assign(const std::vector<std::vector<int64_t>>& cost, size_t n, size_t m) {
  std::vector<int64_t> u(n + 1, 0), v(m + 1, 0);
  std::vector<size_t> p(m + 1, 0), way(m + 1, 0);
  for (size_t i = 1; i <= n; ++i) {
    p[0] = i;
    size_t j0 = 0;
    std::vector<int64_t> minv(m + 1, kInfinity);
    std::vector<bool> used(m + 1, false);
    do {
      used[j0] = true;
      const size_t i0 = p[j0];
      int64_t delta = kInfinity;
      size_t j1 = 0;
      for (size_t j = 1; j <= m; ++j) {
        if (used[j]) continue;
        const int64_t cur = cost[i0 - 1][j - 1] - u[i0] - v[j];
        if (cur < minv[j]) minv[j] = cur, way[j] = j0;
        if (minv[j] < delta) delta = minv[j], j1 = j;
      }
      for (size_t j = 0; j <= m; ++j) {
        if (used[j]) u[p[j]] += delta, v[j] -= delta;
        else minv[j] -= delta;
      }
      j0 = j1;
    } while (p[j0] != 0);
    do {
      const size_t j1 = way[j0];
      p[j0] = p[j1];
      j0 = j1;
    } while (j0);
  }
  std::vector<size_t> col(n, m);
  for (size_t j = 1; j <= m; ++j)
    if (p[j]) col[p[j] - 1] = j - 1;
  return col;
}

}  // namespace

void match_speakers(SpeakerMatchState& st) {
  if (st.people.empty()) return;
  std::vector<std::string> keys;
  for (const auto& [k, _] : st.observations) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> rows;
  for (const auto& k : keys) rows.push_back(normalize_speaker_name(k));
  std::vector<std::string> cols;
  for (const auto& p : st.people) cols.push_back(normalize_speaker_name(p.name));
  const size_t n = rows.size(), r = cols.size(), m = r + n;
  std::vector<SpeakerCue> cues;
  if (n > 0) {
    const int64_t no_match = int64_t(std::min<uint64_t>(
        st.limits.max_distance >= uint64_t(kNoMatchCap) ? uint64_t(kNoMatchCap) : st.limits.max_distance + 1,
        uint64_t(kNoMatchCap)));
    std::vector<std::vector<int64_t>> cost(n, std::vector<int64_t>(m, kForbidden));
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = r; j < m; ++j) cost[i][j] = no_match;
      if (rows[i].empty()) continue;
      const size_t ri = scalars(rows[i]).size();
      for (size_t j = 0; j < r; ++j) {
        if (cols[j].empty()) continue;
        const size_t a = std::max(ri, scalars(cols[j]).size());
        const float prod = st.limits.max_distance_ratio * float(a);
        uint64_t limit = (std::isnan(prod) || prod < 0) ? 0 : uint64_t(std::ceil(prod));
        limit = std::min(std::max<uint64_t>(limit, 1), st.limits.max_distance);
        if (rows[i] == cols[j]) {
          cost[i][j] = 0;
          continue;
        }
        const uint64_t d = name_distance(rows[i], cols[j]);
        if (d <= limit) cost[i][j] = int64_t(d);
      }
    }
    const auto col = assign(cost, n, m);
    for (size_t i = 0; i < n; ++i)
      if (col[i] < r && cost[i][col[i]] <= kAcceptBound)
        cues.push_back({st.people[col[i]].uuid, st.observations[keys[i]]});
  }
  st.speaker_cues = std::move(cues);
}

}  // namespace vantro::voice_engine::meeting
