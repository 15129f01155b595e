#include <gtest/gtest.h>

#include "kavlo/platform/permission.hpp"
#include "kavlo/platform/accessibility.hpp"
#include "kavlo/platform/avfoundation.hpp"
#include "kavlo/platform/screen_capture_access.hpp"
#include "kavlo/platform/tcc.hpp"
#include "kavlo/testing/log_capture.hpp"

namespace av = kavlo::platform::avfoundation;
namespace ax = kavlo::platform::accessibility;
namespace sc = kavlo::platform::screen_capture_access;
namespace tcc = kavlo::platform::tcc;
using namespace kavlo::platform::permission;
using kavlo::testing::LogCapture;
using namespace std::chrono_literals;
using Answer = av::InMemoryCaptureAuthorization::Answer;

TEST(Permissions, MicrophoneStatusesAndPrompts) {
  struct Case {
    int64_t status;
    Answer answer;
    bool request;
    bool expected;
    int requests;
    const char* record;
  } cases[] = {
      {av::AVAuthorizationStatusAuthorized, Answer::Grant, true, true, 0, "Microphone permission: AUTHORIZED"},
      {av::AVAuthorizationStatusDenied, Answer::Grant, true, false, 0, "Microphone permission: DENIED"},
      {av::AVAuthorizationStatusRestricted, Answer::Grant, true, false, 0, "Microphone permission: RESTRICTED"},
      {av::AVAuthorizationStatusNotDetermined, Answer::Grant, false, false, 0, "Microphone permission: NOT_DETERMINED"},
      {av::AVAuthorizationStatusNotDetermined, Answer::Grant, true, true, 1,
       "Microphone permission: User granted permission"},
      {av::AVAuthorizationStatusNotDetermined, Answer::Deny, true, false, 1,
       "Microphone permission: User denied permission"},
      {7, Answer::Grant, true, false, 0, "Microphone permission: UNKNOWN status"},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<av::InMemoryCaptureAuthorization>(c.status, c.answer);
    av::set_capture_authorization(fake);
    LogCapture logs;
    EXPECT_EQ(check_microphone_permission(c.request, 2s), c.expected) << c.record;
    EXPECT_EQ(fake->requests(), c.requests) << c.record;
    EXPECT_EQ(logs.count(c.record), 1u) << c.record;
  }
}

TEST(Permissions, UnansweredMicrophonePromptTimesOutAndReleasedBlockDisconnects) {
  for (auto [answer, error] : {std::pair{Answer::Never, "Timeout"}, std::pair{Answer::Release, "Disconnected"}}) {
    av::set_capture_authorization(
        std::make_shared<av::InMemoryCaptureAuthorization>(av::AVAuthorizationStatusNotDetermined, answer));
    LogCapture logs;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(check_microphone_permission(true, 200ms));
    if (answer == Answer::Never) EXPECT_GE(std::chrono::steady_clock::now() - t0, 190ms);
    auto e = logs.find("Timed out waiting for microphone permission request");
    ASSERT_TRUE(e);
    EXPECT_EQ(LogCapture::field(*e, "error"), error);
  }
}

TEST(Permissions, AccessibilityPromptStillAnswersFalse) {
  auto trust = std::make_shared<ax::InMemoryTrust>(false);
  ax::set_trust(trust);
  LogCapture logs;
  EXPECT_FALSE(check_accessibility_permission(false));
  EXPECT_EQ(trust->prompts(), 0);
  EXPECT_FALSE(check_accessibility_permission(true));
  EXPECT_EQ(trust->prompts(), 1);
  EXPECT_EQ(logs.count("Accessibility permission dialog shown to user"), 1u);
  trust->set_trusted(true);
  EXPECT_TRUE(check_accessibility_permission(true));
}

TEST(Permissions, ScreenshotRequestResultDecides) {
  sc::set_access(std::make_shared<sc::InMemoryAccess>(false, true));
  EXPECT_FALSE(check_screenshot_permission(false));
  EXPECT_TRUE(check_screenshot_permission(true));
  sc::set_access(std::make_shared<sc::InMemoryAccess>(false, false));
  LogCapture logs;
  EXPECT_FALSE(check_screenshot_permission(true));
  EXPECT_EQ(logs.count("Screenshot permission dialog shown to user (requires System Preferences)"), 1u);
}

TEST(Permissions, AllChecksRunInOrderWithoutPromptsAndEchoTheSessionId) {
  av::set_capture_authorization(std::make_shared<av::InMemoryCaptureAuthorization>(
      av::AVAuthorizationStatusNotDetermined, Answer::Never));
  auto tcc_fake = std::make_shared<tcc::InMemoryTcc>();
  tcc_fake->set_preflight_answers({2});
  tcc::set_loader(tcc_fake);
  auto trust = std::make_shared<ax::InMemoryTrust>(true);
  ax::set_trust(trust);
  auto access = std::make_shared<sc::InMemoryAccess>(false, true);
  sc::set_access(access);
  LogCapture logs;
  auto t0 = std::chrono::steady_clock::now();
  auto r = run_permission_checks(PermissionCheck{"", false, false, false, false});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);  // a prompt would wait two minutes
  EXPECT_EQ(r, (PermissionCheckResult{"", false, false, false, true}));
  EXPECT_EQ(tcc_fake->requests(), 0);
  EXPECT_EQ(access->requests(), 0);
  std::vector<std::string> order;
  for (const auto& e : logs.events())
    if (e.message.rfind("Checking ", 0) == 0) order.push_back(e.message.substr(0, e.message.find(' ', 9)));
  EXPECT_EQ(order, (std::vector<std::string>{"Checking microphone", "Checking system", "Checking accessibility",
                                             "Checking screenshot"}));
  auto r2 = run_permission_checks(PermissionCheck{"abc", false, true, false, false});
  EXPECT_EQ(r2.session_id, "abc");
  EXPECT_TRUE(r2.screenshot_permission);
}
