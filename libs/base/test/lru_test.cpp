#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavlo/base/lru.hpp"

using kavlo::LruMap;

namespace {
std::vector<int> recent(const LruMap<int>& m) {
  std::vector<int> out;
  m.for_each_recent([&](int v) {
    out.push_back(v);
    return true;
  });
  return out;
}
}  // namespace

TEST(LruMap, FindTouchesPutReplacesAndAFullMapEvictsTheLeastRecent) {
  LruMap<int> m(3);
  m.put("a", 1);
  m.put("b", 2);
  m.put("c", 3);
  EXPECT_EQ(recent(m), (std::vector<int>{3, 2, 1}));
  ASSERT_NE(m.find("a"), nullptr);  // a is the most recent now
  m.put("b", 20);                   // replaced in place, no eviction
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(recent(m), (std::vector<int>{20, 1, 3}));
  m.put("d", 4);  // c was the least recent
  EXPECT_EQ(m.find("c"), nullptr);
  EXPECT_EQ(recent(m), (std::vector<int>{4, 20, 1}));
  EXPECT_EQ(*m.least_recent(), 1);
  // An evicted key can come back; the next least recent goes.
  m.put("c", 30);
  EXPECT_EQ(m.find("a"), nullptr);
  EXPECT_EQ(m.size(), 3u);
}

TEST(LruMap, EraseIfKeepsOrderAndIndexTogetherAndWalksStopEarly) {
  LruMap<int> m(10);
  for (int i = 0; i < 6; ++i) m.put(std::to_string(i), i);
  m.erase_if([](int v) { return v % 2 == 0; });
  EXPECT_EQ(recent(m), (std::vector<int>{5, 3, 1}));
  EXPECT_EQ(m.find("2"), nullptr);
  m.put("2", 2);  // the erased key's slot is free again
  EXPECT_EQ(m.size(), 4u);

  std::vector<int> first_two;
  m.for_each_recent([&](int v) {
    first_two.push_back(v);
    return first_two.size() < 2;
  });
  EXPECT_EQ(first_two, (std::vector<int>{2, 5}));
  m.erase_if([](int) { return true; });
  EXPECT_EQ(m.least_recent(), nullptr);
}
