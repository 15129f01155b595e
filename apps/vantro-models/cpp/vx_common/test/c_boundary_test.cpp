/*
 * Exercises the guards that keep C++ exceptions from crossing a C boundary: each body either
 * returns or throws, and the test checks the returned value and what the failure sink was told. A
 * table of throwing bodies feeds two of the tests, once with a sink that records the failure and
 * once with a sink that throws itself. The others cover default text, success, pointer results and
 * void bodies.
 */
#include "vx_common/c_boundary.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Recorded {
  std::string message;
  bool out_of_memory = false;
  bool unknown = false;
  int calls = 0;
};

// The sink keeps a reference to `r`, so `r` must outlive it. Fields are overwritten on each call
// while `calls` adds up, which exposes a second report.
auto recorder(Recorded& r) {
  return [&r](const vx_common::CallFailure& f) {
    r.message = f.message;
    r.out_of_memory = f.out_of_memory;
    r.unknown = f.unknown;
    ++r.calls;
  };
}

struct Thrower {
  const char* name;
  std::function<void()> raise;
  std::string message;
  bool out_of_memory;
  bool unknown;
};

// The bad_alloc text differs between standard libraries, so it is taken from a fresh object. The
// "custom unknown" rows must match the text the first test passes to the guard.
const std::vector<Thrower>& throwers() {
  static const std::vector<Thrower> all = {
      {"std", [] { throw std::runtime_error("disk on fire"); }, "disk on fire", false, false},
      {"bad_alloc", [] { throw std::bad_alloc(); }, std::bad_alloc().what(), true, false},
      {"int", [] { throw 42; }, "custom unknown", false, true},
      {"string literal", [] { throw "not an exception"; }, "custom unknown", false, true},
  };
  return all;
}

TEST(CBoundary, EveryExceptionBecomesOneSinkCallAndTheFallback) {
  for (const Thrower& t : throwers()) {
    SCOPED_TRACE(t.name);
    Recorded r;
    const int rc = vx_common::guard_c_call(
        -7,
        [&]() -> int {
          t.raise();
          return 0;
        },
        recorder(r), "custom unknown");
    EXPECT_EQ(rc, -7);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.message, t.message);
    EXPECT_EQ(r.out_of_memory, t.out_of_memory);
    EXPECT_EQ(r.unknown, t.unknown);
  }
}

TEST(CBoundary, MessageOnlySinkGetsTheDefaultUnknownText) {
  std::string seen;
  const int rc = vx_common::guard_c_call(
      -1, []() -> int { throw 1; }, [&](const char* m) { seen = m; });
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(seen, vx_common::kUnknownError);
}

TEST(CBoundary, SuccessReturnsTheResultWithoutCallingTheSink) {
  Recorded r;
  EXPECT_EQ(vx_common::guard_c_call(-1, [] { return 5; }, recorder(r)), 5);
  EXPECT_EQ(r.calls, 0);
}

TEST(CBoundary, ThrowingSinkStillYieldsTheFallback) {
  // noexcept does not evaluate its operand, so this is checked at compile time and runs neither
  // lambda.
  static_assert(noexcept(vx_common::guard_c_call(0, [] { return 1; }, [](const char*) {})));
  for (const Thrower& t : throwers()) {
    SCOPED_TRACE(t.name);
    int calls = 0;
    const int rc = vx_common::guard_c_call(
        -3,
        [&]() -> int {
          t.raise();
          return 0;
        },
        [&](const char*) {
          ++calls;
          throw std::runtime_error("sink failed too");
        });
    EXPECT_EQ(rc, -3);
    // One call, not two: the sink's own exception must not be reported back to it.
    EXPECT_EQ(calls, 1);
  }
  // A sink that throws something foreign, and one that rethrows what it was
  // handed, are silenced the same way.
  EXPECT_EQ(vx_common::guard_c_call(
                -4, []() -> int { throw std::logic_error("x"); }, [](const char*) { throw 3; }),
            -4);
  // A bare `throw;` needs an exception being handled, otherwise it ends the process, so the sink
  // has to run inside the guard's handler.
  EXPECT_EQ(vx_common::guard_c_call(
                -5, []() -> int { throw 9; }, [](const char*) { throw; }),
            -5);
}

TEST(CBoundary, PointerCallReturnsItsObjectOrNull) {
  static int object = 0;
  Recorded r;
  // The result type is spelled out because a bare nullptr has type std::nullptr_t, not int*.
  int* ok = vx_common::guard_c_call<int*>(nullptr, [] { return &object; }, recorder(r));
  EXPECT_EQ(ok, &object);
  int* failed = vx_common::guard_c_call<int*>(
      nullptr, []() -> int* { throw std::runtime_error("load failed"); }, recorder(r));
  EXPECT_EQ(failed, nullptr);
  // `r` served both calls, so a count of 1 also shows that the successful one reported nothing.
  EXPECT_EQ(r.calls, 1);
  EXPECT_EQ(r.message, "load failed");
}

TEST(CBoundary, VoidCallRunsItsBodyAndReportsWhatItThrows) {
  int runs = 0;
  Recorded r;
  vx_common::guard_c_call_void([&] { ++runs; }, recorder(r));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(r.calls, 0);
  vx_common::guard_c_call_void([] { throw 'c'; }, recorder(r), "odd exception");
  EXPECT_EQ(r.calls, 1);
  EXPECT_EQ(r.message, "odd exception");
  EXPECT_TRUE(r.unknown);
  // Nothing to compare here: the test passes if the exception does not escape.
  vx_common::guard_c_call_void([] { throw std::runtime_error("quiet"); }, vx_common::ignore_failure);
}

}  // namespace
