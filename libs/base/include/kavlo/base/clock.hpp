// Injectable time.
//
// Code that waits or stamps time takes a Clock& (default: Clock::real()), so
// tests can drive it with a ManualClock: sleep_for on a ManualClock returns
// only when the test advances the clock past the sleeper's deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kavlo {

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  // Monotonic time point, as nanoseconds since an arbitrary origin.
  using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Wall-clock time as nanoseconds since the Unix epoch.
  virtual int64_t unix_nanos() const = 0;
  virtual void sleep_for(Duration d) = 0;
  void sleep_until(TimePoint t) {
    auto n = now();
    if (t > n) sleep_for(t - n);
  }

  static Clock& real();
};

class SystemClock final : public Clock {
 public:
  TimePoint now() const override;
  int64_t unix_nanos() const override;
  void sleep_for(Duration d) override;
};

// A clock that only moves when told to.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t start_unix_nanos = 1'700'000'000'000'000'000LL);
  TimePoint now() const override;
  int64_t unix_nanos() const override;
  void sleep_for(Duration d) override;
  void advance(Duration d);
  // Number of threads currently blocked in sleep_for.
  int sleepers() const;
  // Blocks until at least n threads are asleep (test synchronisation).
  void wait_for_sleepers(int n) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Duration elapsed_{0};
  int64_t start_unix_nanos_;
  int sleepers_ = 0;
};

}  // namespace kavlo
