#include "kavlo/testing/bench_report.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace kb = kavlo::testing::bench;

TEST(BenchReport, AlternatesSidesAndTakesMediansOfPerRoundRatios) {
  // One loaded round (both sides slow) must not move the ratio.
  std::vector<char> order;
  const double ours_t[] = {2, 20, 2, 2, 2}, base_t[] = {1, 10, 1, 1, 1};
  int oi = 0, bi = 0;
  kb::Figures f = kb::alternate(
      5, [&] { order.push_back('o'); return ours_t[oi++]; }, [&] { order.push_back('b'); return base_t[bi++]; });
  EXPECT_EQ(std::string(order.begin(), order.end()), "obboobbo" "ob");
  EXPECT_EQ(f.rounds, 5);
  EXPECT_DOUBLE_EQ(f.ours, 2);
  EXPECT_DOUBLE_EQ(f.baseline, 1);
  EXPECT_DOUBLE_EQ(f.ratio, 2);
}

TEST(BenchReport, RoundsWithAFailedSideAreLeftOutAndNoneIsAFailure) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  kb::Figures f = kb::figures_of({1, -1, 3, 4}, {2, 2, nan, 4});
  EXPECT_EQ(f.rounds, 2);
  EXPECT_DOUBLE_EQ(f.ratio, 1.0);  // upper median of {0.5, 1}
  const kb::Line line{"x vs y", 4, "ms", "y", kb::ratio_at_most(1.5)};
  EXPECT_NE(kb::format_line(line, kb::figures_of({-1}, {1})).find("| met failed | rounds 0"), std::string::npos);
}

TEST(BenchReport, LineCarriesFiguresAndWhetherTheGoalIsMet) {
  struct Case {
    kb::Target t;
    double ours, base;
    const char* want;
  } cases[] = {
      {kb::ratio_at_most(1.5), 3, 2, "ratio 1.5 | goal ratio <= 1.5 | met yes"},
      {kb::ratio_at_most(1.5), 4, 2, "ratio 2 | goal ratio <= 1.5 | met no"},
      {kb::ratio_at_least(0.7), 7, 10, "ratio 0.7 | goal ratio >= 0.7 | met yes"},
      {kb::ratio_at_least(0.7), 6, 10, "ratio 0.6 | goal ratio >= 0.7 | met no"},
  };
  for (const Case& c : cases) {
    const std::string s = kb::format_line({"conv 48k", 8, "ms", "soxr VHQ", c.t}, kb::against_fixed({c.ours}, c.base));
    EXPECT_EQ(s.rfind("target | conv 48k | threads 8 | ours ", 0), 0u) << s;
    EXPECT_NE(s.find("(soxr VHQ)"), std::string::npos) << s;
    EXPECT_NE(s.find(c.want), std::string::npos) << s;
  }
}

TEST(BenchReport, ThreadCountsComeFromTheEnvironmentElseTheDefaults) {
  struct Case {
    const char* env;
    std::vector<int> want;
  } cases[] = {
      {nullptr, {1, 8}}, {"", {1, 8}}, {"1,4,8", {1, 4, 8}}, {"4,,x,0,-2,3y,8", {4, 8}}, {"zero", {1, 8}},
  };
  for (const Case& c : cases) {
    if (c.env)
      setenv("KAVLO_BENCH_THREADS", c.env, 1);
    else
      unsetenv("KAVLO_BENCH_THREADS");
    EXPECT_EQ(kb::thread_counts({1, 8}), c.want) << (c.env ? c.env : "(unset)");
  }
  unsetenv("KAVLO_BENCH_THREADS");
}
