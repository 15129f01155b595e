#include <gtest/gtest.h>

#include <thread>

#include "kavlo/base/stop_request.hpp"

namespace kavlo {
namespace {

TEST(StopRequest, ScopesNestAndBelongToTheirThread) {
  EXPECT_FALSE(stop_request_open());
  EXPECT_FALSE(stop_requested());
  bool outer = false, inner = false;
  {
    StopRequestScope a([&] { return outer; });
    EXPECT_TRUE(stop_request_open());
    EXPECT_FALSE(stop_requested());
    {
      StopRequestScope b([&] { return inner; });
      EXPECT_FALSE(stop_requested());
      outer = true;
      EXPECT_TRUE(stop_requested());  // an outer scope's request reaches the inner computation
      // Another thread has no scope of its own, but may ask this one's.
      bool other_thread = true, handed_over = false;
      auto request = current_stop_request();
      std::thread([&] {
        other_thread = stop_request_open() || stop_requested();
        handed_over = request();
      }).join();
      EXPECT_FALSE(other_thread);
      EXPECT_TRUE(handed_over);
    }
    outer = false;
    inner = true;
    EXPECT_FALSE(stop_requested());  // the inner scope is closed
  }
  EXPECT_FALSE(stop_request_open());
  EXPECT_FALSE(static_cast<bool>(current_stop_request()));
}

}  // namespace
}  // namespace kavlo
