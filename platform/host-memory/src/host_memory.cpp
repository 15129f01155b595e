#include "kavlo/platform/host_memory.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace kavlo::platform {

namespace {

std::optional<std::string> slurp(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The number after `key` at the start of a line ("MemTotal:   123 kB").
std::optional<uint64_t> field(std::string_view text, std::string_view key) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.substr(0, key.size()) != key) continue;
    std::string_view rest = line.substr(key.size());
    if (!rest.empty() && rest.front() != ' ' && rest.front() != '\t' && key.back() != ':') continue;
    size_t b = rest.find_first_of("0123456789");
    if (b == std::string_view::npos) return std::nullopt;
    uint64_t v = 0;
    auto r = std::from_chars(rest.data() + b, rest.data() + rest.size(), v);
    if (r.ec != std::errc()) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

// "some avg10=12.34 ..." as a percentage.
std::optional<double> some_avg10(std::string_view pressure) {
  size_t p = pressure.find("some");
  if (p == std::string_view::npos) return std::nullopt;
  size_t a = pressure.find("avg10=", p);
  if (a == std::string_view::npos) return std::nullopt;
  try {
    return std::stod(std::string(pressure.substr(a + 6, 16)));
  } catch (...) {
    return std::nullopt;
  }
}

bool mul_ok(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

}  // namespace

HostMemoryReadings parse_host_memory(std::string_view meminfo, std::string_view vmstat,
                                     std::optional<std::string_view> pressure, int64_t page_size) {
  HostMemoryReadings r;
  r.page_size = page_size;
  if (pressure && !pressure->empty()) {
    if (auto avg = some_avg10(*pressure)) r.pressure_level = {true, 4, *avg >= 50.0 ? 4u : *avg >= 10.0 ? 2u : 1u};
  }
  uint64_t v = 0;
  if (auto total = field(meminfo, "MemTotal:"); total && mul_ok(*total, 1024, v)) r.memsize = {true, 8, v};
  auto swap_total = field(meminfo, "SwapTotal:"), swap_free = field(meminfo, "SwapFree:");
  if (swap_total && swap_free && mul_ok(*swap_total > *swap_free ? *swap_total - *swap_free : 0, 1024, v))
    r.swap_used = {true, 32, v};
  auto free_kb = field(meminfo, "MemFree:");
  auto pgpgin = field(vmstat, "pgpgin"), pswpin = field(vmstat, "pswpin"), pswpout = field(vmstat, "pswpout");
  if (free_kb && pgpgin && pswpin && pswpout && page_size > 0) {
    const uint64_t kib_per_page = uint64_t(page_size) / 1024 ? uint64_t(page_size) / 1024 : 1;
    r.vm_statistics = {true, 38, *free_kb / kib_per_page, *pgpgin / kib_per_page, *pswpin, *pswpout};
  }
  return r;
}

HostMemoryReadings read_host_memory() {
  auto meminfo = slurp("/proc/meminfo");
  auto vmstat = slurp("/proc/vmstat");
  auto pressure = slurp("/proc/pressure/memory");
  std::optional<std::string_view> p;
  if (pressure) p = *pressure;
  return parse_host_memory(meminfo.value_or(""), vmstat.value_or(""), p, sysconf(_SC_PAGESIZE));
}

}  // namespace kavlo::platform
