#include <gtest/gtest.h>

#include "kavlo/platform/system_audio_permission.hpp"
#include "kavlo/testing/log_capture.hpp"

namespace tcc = kavlo::platform::tcc;
using namespace kavlo::platform::permission;
using kavlo::testing::LogCapture;

// The loading is once per process: each test starts it afresh.
class SystemAudioPermission : public ::testing::Test {
 protected:
  void SetUp() override { reset_tcc_entry_points_for_testing(); }
};

TEST_F(SystemAudioPermission, MissingFrameworkIsLoggedOnceAndAnswersNotGranted) {
  auto fake = std::make_shared<tcc::InMemoryTcc>();
  fake->set_open_fails(true);
  tcc::set_loader(fake);
  LogCapture logs;
  EXPECT_FALSE(check_system_audio_permission(true));
  EXPECT_FALSE(check_system_audio_permission(true));
  EXPECT_EQ(logs.count("dlopen(TCC.framework) returned null"), 1u);
  EXPECT_EQ(fake->opens(), 1);
}

TEST_F(SystemAudioPermission, MissingSymbolNamesWhichOne) {
  auto fake = std::make_shared<tcc::InMemoryTcc>();
  fake->set_missing_request(true);
  tcc::set_loader(fake);
  LogCapture logs;
  EXPECT_FALSE(check_system_audio_permission(false));
  auto e = logs.find("failed to resolve TCC SPI symbols");
  ASSERT_TRUE(e);
  EXPECT_EQ(LogCapture::field(*e, "preflight_null"), "false");
  EXPECT_EQ(LogCapture::field(*e, "request_null"), "true");
}

TEST_F(SystemAudioPermission, PreflightAnswers) {
  auto fake = std::make_shared<tcc::InMemoryTcc>();
  tcc::set_loader(fake);
  LogCapture logs;
  struct Case {
    std::vector<int32_t> answers;
    bool request;
    bool expected;
    int requests_after;
  } cases[] = {
      {{0}, false, true, 0},
      {{1}, true, false, 0},      // denied never leads to a request
      {{2}, false, false, 0},     // undecided without a request: no dialog
      {{2, 0}, true, true, 1},    // the second preflight decides
      {{2, 2}, true, false, 2},
  };
  for (const auto& c : cases) {
    fake->set_preflight_answers(c.answers);
    EXPECT_EQ(check_system_audio_permission(c.request), c.expected);
    EXPECT_EQ(fake->requests(), c.requests_after);
  }
  EXPECT_EQ(fake->last_service(), "kTCCServiceAudioCapture");
  EXPECT_EQ(logs.count("TCC preflight returned Denied for kTCCServiceAudioCapture"), 1u);
  EXPECT_EQ(logs.count("Requesting kTCCServiceAudioCapture via TCCAccessRequest"), 2u);
}
