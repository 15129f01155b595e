#include "kavlo/base/clock.hpp"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(ManualClock, SleepersWakeOnlyWhenAdvancedPastTheirDeadline) {
  kavlo::ManualClock clock;
  std::atomic<bool> woke{false};
  std::thread t([&] {
    clock.sleep_for(500ms);
    woke = true;
  });
  clock.wait_for_sleepers(1);
  clock.advance(499ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke);
  clock.advance(1ms);
  t.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.now().time_since_epoch(), 500ms);
}

TEST(SystemClock, IsMonotonicAndNearWallTime) {
  auto& c = kavlo::Clock::real();
  auto a = c.now();
  auto b = c.now();
  EXPECT_LE(a, b);
  EXPECT_GT(c.unix_nanos(), 1'700'000'000'000'000'000LL);
}

// Threads left running at exit (the meeting-app monitor) read the real
// clock while static destructors run: it must outlive them. An exit handler
// registered before the clock is first used runs after every static
// destructor registered later (the sanitizer build catches a call on the
// destroyed clock; elsewhere it may go unnoticed).
TEST(SystemClock, OutlivesStaticDestruction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, where the clock is not made yet
  EXPECT_EXIT(
      {
        std::atexit([] { (void)kavlo::Clock::real().now(); });
        (void)kavlo::Clock::real().now();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
