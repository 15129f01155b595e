// Span decoding: candidates above the threshold, chosen greedily by score
// under the overlap rule of the caller's flags, returned by start word.
#include <algorithm>
#include <cmath>

#include "gliner_internal.h"

namespace gliner {

// Returns inclusive word spans. The sort by score decides which of two clashing spans survives:
// the later one is tested only against spans already kept.
std::vector<SpanCandidate> decode_spans(const float* scores, int N, int W, int K, int n_words, bool flat_spans,
                                        bool multi_label, float threshold) {
  std::vector<SpanCandidate> cand;
  if (N < 1 || W < 1 || K < 1 || scores == nullptr) return cand;
  for (int j = 0; j < N; ++j)
    for (int w = 0; w < W; ++w) {
      // With n_words 5, start 4 and w 1 give end word 5, which lies past the last word, so the
      // cell is skipped.
      if (j + w >= n_words) continue;
      const float* s = scores + (static_cast<size_t>(j) * W + w) * K;
      for (int k = 0; k < K; ++k)
        if (s[k] > threshold) cand.push_back(SpanCandidate{j, j + w, k, s[k]});  // NaN never passes
    }
  std::sort(cand.begin(), cand.end(), [](const SpanCandidate& a, const SpanCandidate& b) { return a.score > b.score; });
  std::vector<SpanCandidate> kept;
  for (const SpanCandidate& q : cand) {
    bool conflict = false;
    for (const SpanCandidate& r : kept) {
      const bool same = q.start == r.start && q.end == r.end;
      // Ends are inclusive, so [1,2] and [2,3] overlap on word 2.
      const bool overlap = q.end >= r.start && r.end >= q.start;
      const bool nested = (q.start <= r.start && r.end <= q.end) || (r.start <= q.start && q.end <= r.end);
      // With [2,4] kept, flat mode rejects [3,3], while nested mode accepts it and rejects only
      // crossings such as [4,5]. multi_label lets the same span through again under another label.
      if (flat_spans) conflict = multi_label ? overlap && !same : same || overlap;
      else conflict = same ? !multi_label : overlap && !nested;
      if (conflict) break;
    }
    if (!conflict) kept.push_back(q);
  }
  std::sort(kept.begin(), kept.end(), [](const SpanCandidate& a, const SpanCandidate& b) { return a.start < b.start; });
  return kept;
}

}  // namespace gliner
