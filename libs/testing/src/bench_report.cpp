#include "kavlo/testing/bench_report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace kavlo::testing::bench {

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

namespace {
bool usable(double x) { return std::isfinite(x) && x > 0; }
}  // namespace

Figures figures_of(const std::vector<double>& ours, const std::vector<double>& baseline) {
  std::vector<double> o, b, r;
  for (size_t i = 0; i < std::min(ours.size(), baseline.size()); ++i) {
    if (!usable(ours[i]) || !usable(baseline[i])) continue;
    o.push_back(ours[i]);
    b.push_back(baseline[i]);
    r.push_back(ours[i] / baseline[i]);
  }
  return {median(o), median(b), median(r), static_cast<int>(r.size())};
}

Figures against_fixed(const std::vector<double>& ours, double baseline) {
  return figures_of(ours, std::vector<double>(ours.size(), baseline));
}

std::string format_line(const Line& line, const Figures& f) {
  char buf[768];
  const bool measured = f.rounds > 0;
  std::snprintf(buf, sizeof buf,
                "target | %s | threads %d | ours %.5g %s | baseline %.5g %s (%s) | ratio %.3g | goal ratio %s %.3g | "
                "met %s | rounds %d",
                line.figure.c_str(), line.threads, f.ours, line.unit.c_str(), f.baseline, line.unit.c_str(),
                line.baseline.c_str(), f.ratio, line.target.at_most ? "<=" : ">=", line.target.value,
                !measured ? "failed" : line.target.met(f.ratio) ? "yes" : "no", f.rounds);
  return buf;
}

void report(const Line& line, const Figures& f) {
  std::printf("%s\n", format_line(line, f).c_str());
  std::fflush(stdout);
}

std::vector<int> thread_counts(std::vector<int> defaults) {
  const char* env = std::getenv("KAVLO_BENCH_THREADS");
  const std::string list = env ? env : "";
  std::vector<int> out;
  for (size_t at = 0; at <= list.size();) {
    size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    const std::string item = list.substr(at, comma - at);
    char* end = nullptr;
    const long n = item.empty() ? 0 : std::strtol(item.c_str(), &end, 10);
    if (n > 0 && n <= 4096 && *end == '\0') out.push_back(static_cast<int>(n));
    at = comma + 1;
  }
  return out.empty() ? defaults : out;
}

}  // namespace kavlo::testing::bench
