/*
 * Checks how raw host memory readings become a record of optional values. A baseline in which each
 * reading is accepted is converted first, then copies of it are spoiled one field at a time. A bad
 * reading may empty only the results derived from it, while the others must stay present.
 */
#include "kavlo/desktop/memory_diagnostics.hpp"

#include <gtest/gtest.h>

namespace kavlo::desktop {
namespace {

// The number after each `true` is the size that the read returned: 4, 8 and 32 bytes, and 38 words
// of statistics. The validity cases change it to 8, 4, 24 and 37 to have the reading refused.
platform::HostMemoryReadings good() {
  platform::HostMemoryReadings r;
  r.pressure_level = {true, 4, 2};
  r.memsize = {true, 8, 17179869184ull};
  r.swap_used = {true, 32, 1048576};
  r.vm_statistics = {true, 38, 100, 200, 3, 4};
  r.page_size = 16384;
  return r;
}

TEST(MemoryDiagnostics, ValidReadingsInBytes) {
  auto d = memory_diagnostics_from(good());
  EXPECT_EQ(d.pressure_level, 2u);
  EXPECT_EQ(d.total_bytes, 17179869184.0);
  EXPECT_EQ(d.swap_used_bytes, 1048576.0);
  // Statistics count pages, so 100 free pages give 1638400 bytes; memsize and swap_used are bytes
  // already.
  EXPECT_EQ(d.free_bytes, 100.0 * 16384);
  EXPECT_EQ(d.pageins_bytes, 200.0 * 16384);
  EXPECT_EQ(d.swapins_bytes, 3.0 * 16384);
  EXPECT_EQ(d.swapouts_bytes, 4.0 * 16384);
}

TEST(MemoryDiagnostics, ValidityRules) {
  using R = platform::HostMemoryReadings;
  // The four flags say which results must survive. `pages` covers four of them, because they share
  // one statistics reading and the page size. The limit of 2^53 is exclusive: below it a double
  // holds every whole number exactly.
  struct Case {
    const char* what;
    void (*mutate)(R&);
    bool pressure, total, swap, pages;
  } cases[] = {
      {"pressure read fails", [](R& r) { r.pressure_level.ok = false; }, false, true, true, true},
      {"pressure of 8 bytes", [](R& r) { r.pressure_level.bytes = 8; }, false, true, true, true},
      {"memsize of 4 bytes", [](R& r) { r.memsize.bytes = 4; }, true, false, true, true},
      {"memsize of 2^53", [](R& r) { r.memsize.value = 1ull << 53; }, true, false, true, true},
      {"memsize just below 2^53", [](R& r) { r.memsize.value = (1ull << 53) - 1; }, true, true, true, true},
      {"swap record of 24 bytes", [](R& r) { r.swap_used.bytes = 24; }, true, true, false, true},
      {"37 words of statistics", [](R& r) { r.vm_statistics.words = 37; }, true, true, true, false},
      {"statistics read fails", [](R& r) { r.vm_statistics.ok = false; }, true, true, true, false},
      {"page size 0", [](R& r) { r.page_size = 0; }, true, true, true, false},
      {"negative page size", [](R& r) { r.page_size = -4096; }, true, true, true, false},
  };
  for (const auto& c : cases) {
    // A new baseline per case keeps one mutation from leaking into the next.
    R r = good();
    c.mutate(r);
    auto d = memory_diagnostics_from(r);
    EXPECT_EQ(d.pressure_level.has_value(), c.pressure) << c.what;
    EXPECT_EQ(d.total_bytes.has_value(), c.total) << c.what;
    EXPECT_EQ(d.swap_used_bytes.has_value(), c.swap) << c.what;
    for (auto v : {d.free_bytes, d.pageins_bytes, d.swapins_bytes, d.swapouts_bytes})
      EXPECT_EQ(v.has_value(), c.pages) << c.what;
  }
  // A product that overflows or reaches 2^53 is null on its own.
  R r = good();
  r.vm_statistics.free_count = UINT64_MAX / 2;
  // 2^53 / 16384 is 2^39 pages, so the product is exactly 2^53, the smallest one refused.
  r.vm_statistics.swapins = (1ull << 53) / 16384;
  auto d = memory_diagnostics_from(r);
  EXPECT_FALSE(d.free_bytes);
  EXPECT_FALSE(d.swapins_bytes);
  EXPECT_TRUE(d.pageins_bytes);
  EXPECT_TRUE(d.swapouts_bytes);
}

}  // namespace
}  // namespace kavlo::desktop
