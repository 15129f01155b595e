/*
 * Builds an Aho-Corasick automaton over token ids and scores the whole vocabulary from a given
 * state. The build inserts the lists into a trie, then sets failure links, then derives backoffs;
 * each pass needs the finished results of the one before. Scoring walks from the state along
 * failure links to the root, summing backoffs on the way. Nodes refer to each other by index,
 * which stays valid when the vector grows.
 */
#include "hotword_boost.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <stdexcept>

namespace parakeet {

void hotword_boost_build(pkt_hotword_boost& b, const std::vector<std::vector<int32_t>>& lists,
                         int32_t vocab_size, const pkt_hotword_boost_params& params) {
  if (vocab_size <= 0) throw std::runtime_error("invalid vocab size for hotword boost");
  b.nodes.clear();
  b.nodes.emplace_back();
  b.nodes[0].children.max_load_factor(1.0f);
  b.vocab_size = vocab_size;
  b.boosting_alpha = params.boosting_alpha;
  b.unmatched_score = params.unmatched_score;
  b.flat_scoring = params.flat_scoring != 0;

  for (const auto& list : lists) {
    int32_t cur = 0;
    const size_t len = list.size();
    for (size_t i = 0; i < len; ++i) {
      const int32_t w = list[i];
      const size_t depth = i + 1;
      if (w < 0 || w >= vocab_size) throw std::runtime_error("hotword token id out of range");
      auto it = b.nodes[static_cast<size_t>(cur)].children.find(w);
      if (it != b.nodes[static_cast<size_t>(cur)].children.end()) {
        const int32_t child = it->second;
        auto& c = b.nodes[static_cast<size_t>(child)];
        // Lists with a common prefix share its nodes; a repeated token keeps the higher of its
        // stored score and context_score.
        c.token_score = std::max(params.context_score, c.token_score);
        c.cumulative_score = b.nodes[static_cast<size_t>(cur)].cumulative_score + c.token_score;
        if (depth == len) c.terminal = true;
        cur = child;
        continue;
      }
      // With context_score 1 and depth_scaling 2, the tokens of a list score 1, 2 + ln 2 = 2.69, 2
      // + ln 3 = 3.10; flat scoring gives 1 to each.
      const float score = (i == 0 || b.flat_scoring)
                              ? params.context_score
                              : params.context_score * params.depth_scaling +
                                    std::log(static_cast<float>(depth));
      pkt_hotword_boost::Node n;
      n.token_score = score;
      n.cumulative_score = b.nodes[static_cast<size_t>(cur)].cumulative_score + score;
      n.terminal = depth == len;
      n.children.max_load_factor(1.0f);
      const int32_t idx = static_cast<int32_t>(b.nodes.size());
      b.nodes.push_back(std::move(n));
      // The parent is looked up again by index, since push_back may have moved the nodes.
      b.nodes[static_cast<size_t>(cur)].children.emplace(w, idx);
      cur = idx;
    }
  }

  if (b.nodes.size() > 1) {
    std::deque<int32_t> queue;
    for (const auto& [tok, child] : b.nodes[0].children) {
      b.nodes[static_cast<size_t>(child)].fail = 0;
      queue.push_back(child);
    }
    // Breadth-first order settles the shallower nodes' links first, which the search below
    // follows. For lists {1,2,3} and {2,3}, node 1-2 fails to node 2, so node 1-2-3 fails to node
    // 2-3.
    while (!queue.empty()) {
      const int32_t u = queue.front();
      queue.pop_front();
      for (const auto& [tok, v] : b.nodes[static_cast<size_t>(u)].children) {
        int32_t f = b.nodes[static_cast<size_t>(u)].fail;
        while (f != 0 && !b.nodes[static_cast<size_t>(f)].children.count(tok)) f = b.nodes[static_cast<size_t>(f)].fail;
        auto it = b.nodes[static_cast<size_t>(f)].children.find(tok);
        b.nodes[static_cast<size_t>(v)].fail = it != b.nodes[static_cast<size_t>(f)].children.end() ? it->second : f;
        queue.push_back(v);
      }
    }
  }

  for (size_t i = 1; i < b.nodes.size(); ++i) {
    auto& n = b.nodes[i];
    // Without flat scoring a completed hot word keeps its score. Otherwise leaving returns the
    // difference: from a cumulative 3.69 to a failure node with 1, the backoff is -2.69.
    if (n.terminal && !b.flat_scoring)
      n.backoff = 0.0f;
    else
      n.backoff = b.nodes[static_cast<size_t>(n.fail)].cumulative_score - n.cumulative_score;
  }
}

HotwordBias hotword_boost_bias(const pkt_hotword_boost& b, int32_t state) {
  if (state < 0 || static_cast<size_t>(state) >= b.nodes.size()) state = 0;
  const size_t v = static_cast<size_t>(std::max(b.vocab_size, 0));
  HotwordBias out{std::vector<float>(v, 0.0f), std::vector<int32_t>(v, 0)};
  std::vector<uint8_t> set(v, 0);
  float acc = 0.0f;
  int32_t r = state;
  for (;;) {
    const auto& node = b.nodes[static_cast<size_t>(r)];
    for (const auto& [tok, child] : node.children) {
      // The first state on the walk to offer a token wins, so the longest matching suffix decides
      // its bias and next state.
      if (tok < 0 || static_cast<size_t>(tok) >= v || set[static_cast<size_t>(tok)]) continue;
      out.bias[static_cast<size_t>(tok)] = acc + b.nodes[static_cast<size_t>(child)].token_score;
      out.next[static_cast<size_t>(tok)] = child;
      set[static_cast<size_t>(tok)] = 1;
    }
    // The root ends the walk and adds no backoff of its own.
    if (r == 0) break;
    acc += node.backoff;
    r = node.fail;
  }
  // Tokens that no state on the walk continues pay all the backoffs summed up to the root, plus
  // unmatched_score.
  for (size_t t = 0; t < v; ++t)
    if (!set[t]) out.bias[t] = acc + b.unmatched_score;  // next stays 0
  return out;
}

}  // namespace parakeet
