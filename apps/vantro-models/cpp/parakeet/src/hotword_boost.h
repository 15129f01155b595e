// Hot-word boost: a token trie with Aho-Corasick failure links. At every
// decoding step the decoder asks for a bias per vocabulary token given the
// current trie state, adds alpha times it to the token scores, and after a
// token moves to the state named for it. A partial match that breaks gives
// its accumulated score back; a token that continues no hot word gets a
// fixed score.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "parakeet.h"

struct pkt_hotword_boost {
  struct Node {
    float token_score = 0.0f;       // edge from the parent into this node
    float cumulative_score = 0.0f;  // parent's cumulative + token score (0 at the root)
    bool terminal = false;
    int32_t fail = 0;
    float backoff = 0.0f;  // added when decoding leaves this node along its failure link
    std::unordered_map<int32_t, int32_t> children;
  };
  std::vector<Node> nodes;  // node 0 is the root
  int32_t vocab_size = 0;   // V, without the blank
  float boosting_alpha = 0.0f;
  float unmatched_score = 0.0f;
  bool flat_scoring = false;
};

namespace parakeet {

// Fills the trie from the token-id lists. Throws std::runtime_error:
// "invalid vocab size for hotword boost", "hotword token id out of range".
void hotword_boost_build(pkt_hotword_boost& boost, const std::vector<std::vector<int32_t>>& lists,
                         int32_t vocab_size, const pkt_hotword_boost_params& params);

struct HotwordBias {
  std::vector<float> bias;     // V entries
  std::vector<int32_t> next;   // V entries: state after emitting the token
};

// Bias and next state of every token from `state` (outside the node range: the root).
HotwordBias hotword_boost_bias(const pkt_hotword_boost& boost, int32_t state);

// Whether decoding applies the boost at all.
inline bool hotword_boost_active(const pkt_hotword_boost* b) {
  return b && b->nodes.size() >= 2 && b->vocab_size >= 1 && b->boosting_alpha != 0.0f;
}

}  // namespace parakeet
