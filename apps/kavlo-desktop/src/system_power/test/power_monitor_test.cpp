#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kavlo/desktop/system_power/power_monitor.hpp"
#include "kavlo/testing/log_capture.hpp"

namespace iok = kavlo::platform::iokit_power;
using namespace kavlo::desktop::system_power;
using kavlo::testing::LogCapture;

namespace {

struct CountingSink : PowerEventSink {
  std::atomic<int> events{0};
  void emit_power_event() override { ++events; }
};

class PowerMonitorFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    service = std::make_shared<iok::InMemoryPowerService>();
    iok::set_power_service(service);
    set_flush_telemetry([this] {
      ++flushes;
      acks_at_flush = int(service->acknowledgements().size());
    });
    set_active_session_ids_source([] { return std::vector<std::string>{"s1", "s2"}; });
  }
  // The monitor is process-wide: each test starts its own on its own service.
  void TearDown() override {
    service->stop();
    reset_power_monitor_for_testing();
  }
  void post(iok::natural_t type, intptr_t arg) {
    service->post(type, arg);
    ASSERT_TRUE(service->wait_idle(5000));
  }
  std::shared_ptr<iok::InMemoryPowerService> service;
  std::atomic<int> flushes{0};
  std::atomic<int> acks_at_flush{-1};
};

}  // namespace

TEST_F(PowerMonitorFixture, SleepIsAcknowledgedAndFlushedBeforeRealSleep) {
  LogCapture logs;
  start_power_monitor();
  start_power_monitor();
  ASSERT_TRUE(service->wait_running(5000));
  EXPECT_EQ(service->registrations(), 1);
  post(iok::kIOMessageCanSystemSleep, 11);
  EXPECT_EQ(flushes, 0);
  post(iok::kIOMessageSystemWillSleep, 12);
  EXPECT_EQ(flushes, 1);
  EXPECT_EQ(acks_at_flush, 1);  // only the idle-sleep acknowledgement came before the flush
  post(iok::kIOMessageSystemWillPowerOn, 13);
  post(iok::kIOMessageSystemHasPoweredOn, 14);
  auto acks = service->acknowledgements();
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0].second, 11);
  EXPECT_EQ(acks[1].second, 12);
  EXPECT_NE(acks[0].first, 0u);
  auto e = logs.find("system will sleep");
  ASSERT_TRUE(e);
  EXPECT_EQ(LogCapture::field(*e, "session_ids"), "[\"s1\", \"s2\"]");
  EXPECT_EQ(logs.count("system has powered on"), 1u);
}

TEST_F(PowerMonitorFixture, LidClosureEmitsToTheLatestSink) {
  LogCapture logs;
  start_power_monitor();
  ASSERT_TRUE(service->wait_running(5000));
  post(iok::kIOPMMessageClamshellStateChange, 1);
  EXPECT_EQ(logs.count("[system-power] runtime sink missing"), 1u);

  auto first = std::make_shared<CountingSink>();
  auto second = std::make_shared<CountingSink>();
  register_runtime_sink(first);
  register_runtime_sink(second);  // a second server start re-targets the monitor
  post(iok::kIOPMMessageClamshellStateChange, 0);  // opened: logged, nothing emitted
  post(iok::kIOPMMessageClamshellStateChange, 1);  // closed, no sleep
  EXPECT_EQ(first->events, 0);
  EXPECT_EQ(second->events, 1);
  EXPECT_EQ(flushes, 0);
  post(iok::kIOPMMessageClamshellStateChange, 3);  // closed and sleeping
  EXPECT_EQ(second->events, 2);
  EXPECT_EQ(flushes, 1);
  EXPECT_EQ(logs.count("[system-power] laptop lid state changed"), 4u);
  EXPECT_TRUE(service->acknowledgements().empty());
}

TEST_F(PowerMonitorFixture, RegistrationFailureIsLoggedOnceAndNotRetried) {
  LogCapture logs;
  service->set_null_connection(true);
  start_power_monitor();
  for (int i = 0; i < 500 && !logs.find("power monitor failed to start"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto e = logs.find("power monitor failed to start");
  ASSERT_TRUE(e);
  EXPECT_EQ(LogCapture::field(*e, "error"), "IORegisterForSystemPower returned null connection");
  start_power_monitor();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(service->registrations(), 1);
}

TEST(PowerMonitorCallback, NullReferenceIsIgnored) {
  auto service = std::make_shared<iok::InMemoryPowerService>();
  iok::set_power_service(service);
  power_notification_callback(nullptr, 0, iok::kIOMessageCanSystemSleep, nullptr);
  EXPECT_TRUE(service->acknowledgements().empty());
}
