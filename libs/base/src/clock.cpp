/*
 * Supplies wall-clock time, steady time and sleeping, once from the system and once from a counter
 * that moves only through advance(). In the manual clock one mutex guards the elapsed time and the
 * sleeper count. One condition variable serves both directions: sleepers wait on it for time to
 * pass, and a driving thread waits on it in wait_for_sleepers() before it advances.
 */
#include "kavlo/base/clock.hpp"

#include <thread>

namespace kavlo {

Clock& Clock::real() {
  // Never destroyed: detached threads (the meeting-app monitor) still read
  // it while static destructors run at exit.
  static auto* clock = new SystemClock();
  return *clock;
}

Clock::TimePoint SystemClock::now() const {
  return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
}

int64_t SystemClock::unix_nanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void SystemClock::sleep_for(Duration d) {
  if (d.count() > 0) std::this_thread::sleep_for(d);
}

ManualClock::ManualClock(int64_t start_unix_nanos) : start_unix_nanos_(start_unix_nanos) {}

Clock::TimePoint ManualClock::now() const {
  std::lock_guard lk(mu_);
  return TimePoint(elapsed_);
}

int64_t ManualClock::unix_nanos() const {
  std::lock_guard lk(mu_);
  return start_unix_nanos_ + elapsed_.count();
}

void ManualClock::sleep_for(Duration d) {
  std::unique_lock lk(mu_);
  // Relative to the time at entry: with 5 elapsed, a sleep of 3 ends once 8 is reached.
  const Duration deadline = elapsed_ + d;
  ++sleepers_;
  // Wakes wait_for_sleepers(), which waits on this same variable.
  cv_.notify_all();
  cv_.wait(lk, [&] { return elapsed_ >= deadline; });
  --sleepers_;
}

void ManualClock::advance(Duration d) {
  {
    std::lock_guard lk(mu_);
    elapsed_ += d;
  }
  cv_.notify_all();
}

int ManualClock::sleepers() const {
  std::lock_guard lk(mu_);
  return sleepers_;
}

void ManualClock::wait_for_sleepers(int n) const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return sleepers_ >= n; });
}

}  // namespace kavlo
