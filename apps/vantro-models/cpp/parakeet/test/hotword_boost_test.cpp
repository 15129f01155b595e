// The hot-word trie: scores, failure links, back-offs and the bias per state.
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hotword_boost.h"

namespace {

using parakeet::hotword_boost_bias;
using parakeet::hotword_boost_build;

// Builds small tries from lists of token ids and checks both the values stored in the nodes and
// the per-token bias derived from them. hotword_boost_build fills a pkt_hotword_boost, and child
// then walks its edges from node 0, the root, to the node under test. hotword_boost_bias takes the
// built trie and a node index and gives a bias and a next node per token, so the build has to come
// first. The expected numbers are worked out by hand from the fixed values in params.
constexpr int32_t kVocab = 16;
constexpr float kUnmatched = -0.5f;

// With these values a first edge scores 2, and a deeper one 2 * 1.5 + ln(depth), so 3 + ln 2 at
// depth 2. With flat set, the edge at depth 2 scores 2 again.
pkt_hotword_boost_params params(bool flat) { return {1.0f, 2.0f, 1.5f, kUnmatched, static_cast<uint8_t>(flat)}; }

// Returns -1 for a missing edge, which differs from the root's 0. The node argument must be a
// valid index, so callers check a result before descending from it.
int32_t child(const pkt_hotword_boost& b, int32_t node, int32_t token) {
  auto it = b.nodes[static_cast<size_t>(node)].children.find(token);
  return it == b.nodes[static_cast<size_t>(node)].children.end() ? -1 : it->second;
}

TEST(HotwordBoost, TrieScoresOfTheWorkedExample) {
  struct Case {
    const char* what;
    std::vector<std::vector<int32_t>> lists;
    bool flat;
    std::vector<int32_t> path;  // tokens from the root
    float score, cumulative, backoff;
    bool terminal;
  };
  const float ln2 = std::log(2.0f), ln3 = std::log(3.0f);
  // The cumulative score sums the edges on the path: 2 + (3 + ln 2) = 5 + ln 2 for "5 9". An
  // unfinished match has a back-off that takes its sum back, -2 after token 5, while a finished
  // phrase keeps its sum unless scoring is flat.
  const Case cases[] = {
      {"first edge", {{5, 9}}, false, {5}, 2.0f, 2.0f, -2.0f, false},
      {"deeper edge is depth-scaled", {{5, 9}}, false, {5, 9}, 3.0f + ln2, 5.0f + ln2, 0.0f, true},
      {"flat scoring: no scaling, terminal gives back", {{5, 9}}, true, {5, 9}, 2.0f, 4.0f, -4.0f, true},
      {"shared node keeps the larger score and its flag", {{5, 9}, {5, 9, 4}}, false, {5, 9}, 3.0f + ln2,
       5.0f + ln2, 0.0f, true},
      {"node below a shared one", {{5, 9}, {5, 9, 4}}, false, {5, 9, 4}, 3.0f + ln3, 8.0f + ln2 + ln3, 0.0f,
       true},
      {"longer phrase first: shared node becomes terminal", {{5, 9, 4}, {5, 9}}, false, {5, 9}, 3.0f + ln2,
       5.0f + ln2, 0.0f, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pkt_hotword_boost b;
    hotword_boost_build(b, c.lists, kVocab, params(c.flat));
    int32_t n = 0;
    for (int32_t t : c.path) {
      n = child(b, n, t);
      // Rejects a missing edge (-1) as well as a link back to the root (0), and ends the test
      // before n is used as an index again.
      ASSERT_GT(n, 0);
    }
    const auto& node = b.nodes[static_cast<size_t>(n)];
    EXPECT_NEAR(node.token_score, c.score, 1e-5f);
    EXPECT_NEAR(node.cumulative_score, c.cumulative, 1e-5f);
    EXPECT_NEAR(node.backoff, c.backoff, 1e-5f);
    EXPECT_EQ(node.terminal, c.terminal);
  }
}

TEST(HotwordBoost, BiasFromTheRootAndFromAPartialMatch) {
  pkt_hotword_boost b;
  hotword_boost_build(b, {{5, 9}}, kVocab, params(false));
  const int32_t n5 = child(b, 0, 5), n9 = child(b, n5, 9);

  const auto root = hotword_boost_bias(b, 0);
  ASSERT_EQ(root.bias.size(), static_cast<size_t>(kVocab));
  EXPECT_FLOAT_EQ(root.bias[5], 2.0f);
  EXPECT_EQ(root.next[5], n5);
  EXPECT_FLOAT_EQ(root.bias[9], kUnmatched);
  EXPECT_EQ(root.next[9], 0);

  const auto at5 = hotword_boost_bias(b, n5);
  EXPECT_NEAR(at5.bias[9], 3.0f + std::log(2.0f), 1e-5f);
  EXPECT_EQ(at5.next[9], n9);
  EXPECT_FLOAT_EQ(at5.bias[5], 0.0f);  // back to the root's child: -2 + 2
  EXPECT_EQ(at5.next[5], n5);
  // Token 3 continues nothing, so the partial match is given back and the unmatched score added:
  // -2 - 0.5 = -2.5.
  EXPECT_FLOAT_EQ(at5.bias[3], -2.0f + kUnmatched);
  EXPECT_EQ(at5.next[3], 0);

  // A completed word (no back-off) restarts from the root.
  const auto at9 = hotword_boost_bias(b, n9);
  EXPECT_FLOAT_EQ(at9.bias[5], 2.0f);
  EXPECT_FLOAT_EQ(at9.bias[3], kUnmatched);
  // A state outside the trie counts as the root.
  EXPECT_EQ(hotword_boost_bias(b, 99).bias, root.bias);
  EXPECT_EQ(hotword_boost_bias(b, -1).bias, root.bias);
}

TEST(HotwordBoost, FailureLinksFollowTheLongestSuffix) {
  // "1 2 3" and "2 3 4": after 1 2 3 the match continues in the second word.
  pkt_hotword_boost b;
  hotword_boost_build(b, {{1, 2, 3}, {2, 3, 4}}, kVocab, params(false));
  const int32_t a1 = child(b, 0, 1), a2 = child(b, a1, 2), a3 = child(b, a2, 3);
  const int32_t b2 = child(b, 0, 2), b3 = child(b, b2, 3), b4 = child(b, b3, 4);
  EXPECT_EQ(b.nodes[static_cast<size_t>(a1)].fail, 0);
  // "1 2" ends in "2", which starts the second word, so the link leads there. Node b4 links to the
  // root because neither "3 4" nor "4" is a path in the trie.
  EXPECT_EQ(b.nodes[static_cast<size_t>(a2)].fail, b2);
  EXPECT_EQ(b.nodes[static_cast<size_t>(a3)].fail, b3);
  EXPECT_EQ(b.nodes[static_cast<size_t>(b4)].fail, 0);
  // From a2 ("1 2"), token 3 continues the first word; from a3 the terminal
  // node has no back-off and its failure chain offers token 4.
  const auto at_a2 = hotword_boost_bias(b, a2);
  // Both a2 and its failure node b2 have an edge for token 3; the node's own child must win over
  // b3.
  EXPECT_EQ(at_a2.next[3], a3);
  const auto at_a3 = hotword_boost_bias(b, a3);
  EXPECT_EQ(at_a3.next[4], b4);
  EXPECT_NEAR(at_a3.bias[4], b.nodes[static_cast<size_t>(b4)].token_score, 1e-5f);
}

TEST(HotwordBoost, BuildErrors) {
  pkt_hotword_boost b;
  // Caught by hand because EXPECT_THROW checks the type and not the message. kVocab itself is the
  // first id past the valid range 0 to 15.
  try {
    hotword_boost_build(b, {{5, kVocab}}, kVocab, params(false));
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "hotword token id out of range");
  }
  EXPECT_THROW(hotword_boost_build(b, {{-1}}, kVocab, params(false)), std::runtime_error);
  try {
    // Token 1 is out of range for an empty vocabulary too, so the message also shows that the
    // vocabulary size is checked first.
    hotword_boost_build(b, {{1}}, 0, params(false));
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "invalid vocab size for hotword boost");
  }
}

}  // namespace
