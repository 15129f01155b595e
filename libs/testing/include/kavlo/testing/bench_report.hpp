// How the benchmark programs time a figure against its baseline and print
// it. A figure with a target is measured in alternating rounds next to a
// baseline of the same run (a peer program, a plain ggml product, or a fixed
// quantity such as the real time a block lasts), so that a loaded moment of
// the machine moves both; it is reported as the medians of ours, of the
// baseline and of the per-round ratios ours / baseline, on one line that
// scripts/bench.sh collects into its summary table:
//
//   target | <figure> | threads 4 | ours 1.23 ms | baseline 0.82 ms (soxr VHQ) | ratio 1.50 | goal ratio <= 1.5 | met yes | rounds 5
//
//   namespace kb = kavlo::testing::bench;
//   kb::Figures f = kb::alternate(5, [&] { return time_ours(); }, [&] { return time_peer(); });
//   kb::report({"converter 48k -> 16k vs soxr VHQ", 1, "ms", "soxr VHQ", kb::ratio_at_most(1.5)}, f);
//
// thread_counts() gives the thread counts a threaded benchmark runs: those of
// KAVLO_BENCH_THREADS ("1,4,8", as bench.sh --threads sets it), else the
// benchmark's own.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace kavlo::testing::bench {

// The goal a ratio ours / baseline is held to.
struct Target {
  bool at_most;  // ratio <= value, else ratio >= value
  double value;
  bool met(double ratio) const { return at_most ? ratio <= value : ratio >= value; }
};
constexpr Target ratio_at_most(double v) { return {true, v}; }
constexpr Target ratio_at_least(double v) { return {false, v}; }

struct Figures {
  double ours = 0;
  double baseline = 0;
  double ratio = 0;
  int rounds = 0;  // rounds that measured both sides
};

// The median of `v` (the upper one of an even count); 0 when empty.
double median(std::vector<double> v);

// Medians of `ours`, `baseline` and of their per-round ratios; rounds with
// a side that failed (a value <= 0 or not finite) are left out.
Figures figures_of(const std::vector<double>& ours, const std::vector<double>& baseline);

// Runs `ours` and `baseline` (callables returning the measured value, each
// run once per round) in `rounds` rounds, the one that goes first changing
// every round.
template <typename Ours, typename Baseline>
Figures alternate(int rounds, Ours&& ours, Baseline&& baseline) {
  std::vector<double> o, b;
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      o.push_back(ours());
      b.push_back(baseline());
    } else {
      b.push_back(baseline());
      o.push_back(ours());
    }
  }
  return figures_of(o, b);
}

// Our repeated measurements against a fixed baseline (real time, a budget).
Figures against_fixed(const std::vector<double>& ours, double baseline);

struct Line {
  std::string figure;    // what is measured, and against what
  int threads = 1;       // the compute threads the figure ran on
  std::string unit;      // of ours and of the baseline
  std::string baseline;  // what the baseline is
  Target target;
};

// The line described above; the values print with four significant digits.
std::string format_line(const Line& line, const Figures& f);

// Prints format_line(...) to stdout and flushes it.
void report(const Line& line, const Figures& f);

// The thread counts of KAVLO_BENCH_THREADS (a comma-separated list of
// positive counts; anything else in it is skipped), or `defaults` when it is
// unset or holds none.
std::vector<int> thread_counts(std::vector<int> defaults);

}  // namespace kavlo::testing::bench
