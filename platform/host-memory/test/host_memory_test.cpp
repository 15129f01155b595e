#include "kavlo/platform/host_memory.hpp"

#include <gtest/gtest.h>

namespace kavlo::platform {
namespace {

constexpr std::string_view kMeminfo =
    "MemTotal:       16384000 kB\nMemFree:          409600 kB\nMemAvailable:    8000000 kB\n"
    "SwapTotal:       2097152 kB\nSwapFree:        1048576 kB\n";
constexpr std::string_view kVmstat = "nr_free_pages 100\npgpgin 8192\npgpgout 10\npswpin 7\npswpout 9\n";

TEST(HostMemory, ProcTextsBecomeReadings) {
  auto r = parse_host_memory(kMeminfo, kVmstat, "some avg10=12.50 avg60=1 avg300=0 total=5\nfull avg10=0.00\n", 4096);
  EXPECT_EQ(r.memsize.value, 16384000ull * 1024);
  EXPECT_EQ(r.memsize.bytes, 8u);
  EXPECT_EQ(r.swap_used.value, 1048576ull * 1024);
  EXPECT_EQ(r.swap_used.bytes, 32u);
  ASSERT_TRUE(r.vm_statistics.ok);
  EXPECT_EQ(r.vm_statistics.free_count, 409600u / 4);
  EXPECT_EQ(r.vm_statistics.pageins, 8192u / 4);
  EXPECT_EQ(r.vm_statistics.swapins, 7u);
  EXPECT_EQ(r.vm_statistics.swapouts, 9u);
  EXPECT_EQ(r.pressure_level.value, 2u);
  EXPECT_EQ(r.page_size, 4096);
}

TEST(HostMemory, MissingSourcesAreFailedReadings) {
  auto r = parse_host_memory("", "", std::nullopt, 4096);
  EXPECT_FALSE(r.memsize.ok);
  EXPECT_FALSE(r.swap_used.ok);
  EXPECT_FALSE(r.vm_statistics.ok);
  EXPECT_FALSE(r.pressure_level.ok);
  EXPECT_EQ(parse_host_memory(kMeminfo, kVmstat, "some avg10=75.0", 4096).pressure_level.value, 4u);
  EXPECT_EQ(parse_host_memory(kMeminfo, kVmstat, "some avg10=0.00", 4096).pressure_level.value, 1u);
  EXPECT_FALSE(parse_host_memory(kMeminfo, kVmstat, std::nullopt, 0).vm_statistics.ok);
  auto live = read_host_memory();  // this machine
  EXPECT_TRUE(live.memsize.ok);
  EXPECT_GT(live.page_size, 0);
}

}  // namespace
}  // namespace kavlo::platform
