/*
 * Runs the device monitor against an in-memory HAL and a fake audio host, both installed globally
 * for each test. The HAL side delivers property change notifications, while the host side decides
 * which microphone configuration is found when the cache is refreshed. The tests follow a
 * notification through to its effects: a refreshed cache, log entries and a closed keepalive
 * stream.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kavlo/desktop/record/device_monitor.hpp"
#include "kavlo/testing/log_capture.hpp"
#include "vantro/voice_engine/audio_device/fake_audio_device.hpp"
#include "vantro/voice_engine/record/keepalive.hpp"
#include "vantro/voice_engine/record/microphone.hpp"

namespace ca = kavlo::platform::coreaudio;
namespace ad = vantro::voice_engine::audio_device;
namespace ve = vantro::voice_engine::record;
using namespace kavlo::desktop::record::device_monitor;
using kavlo::testing::LogCapture;

namespace {

// Polls every 5 ms for up to 5 seconds, for effects that may not be there yet when the triggering
// call returns.
template <typename Pred>
bool eventually(Pred p) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!p()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class DeviceMonitorFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    hal = std::make_shared<ca::InMemoryHal>();
    ca::set_hal(hal);
    host = std::make_shared<ad::FakeAudioHost>();
    ad::set_host(host);
    headset = host->add_device("Headset", {1, 16000, ad::SampleFormat::I16});
    host->set_default_input(headset);
    // The cache and the monitor are reached through free functions, so what an earlier test left
    // in them has to be cleared.
    ve::microphone_config_cache_clear();
    reset_device_monitor_for_testing();
  }
  std::shared_ptr<ca::InMemoryHal> hal;
  std::shared_ptr<ad::FakeAudioHost> host;
  std::shared_ptr<ad::FakeDevice> headset;
};

}  // namespace

TEST_F(DeviceMonitorFixture, RegistersOnceAndEveryChangeRewarmsTheCache) {
  LogCapture logs;
  ve::DefaultMicrophoneRecorderFactory factory(start_device_monitor);
  factory.warmup();
  factory.warmup();
  // Two warmups still give three registrations, one per property, not six.
  EXPECT_EQ(logs.count("Registered audio device change listener"), 3u);
  for (auto sel : {ca::kAudioHardwarePropertyDevices, ca::kAudioHardwarePropertyDefaultInputDevice,
                   ca::kAudioHardwarePropertyDefaultOutputDevice})
    EXPECT_EQ(hal->listener_count(ca::kAudioObjectSystemObject, sel), 1u);
  EXPECT_EQ(ve::microphone_config_cache_get()->config.sample_rate, 16000u);

  // A new default input; a change of the default output alone also re-warms.
  auto usb = host->add_device("USB", {2, 44100, ad::SampleFormat::F32});
  // Changing the fake host does not notify the HAL. The single refresh counted below comes from
  // the explicit notification.
  host->set_default_input(usb);
  hal->notify(ca::kAudioObjectSystemObject, ca::kAudioHardwarePropertyDefaultOutputDevice);
  EXPECT_EQ(ve::microphone_config_cache_get()->config.sample_rate, 44100u);
  EXPECT_EQ(logs.count("Audio device list changed, refreshing microphone config cache"), 1u);
}

TEST_F(DeviceMonitorFixture, FailedRegistrationCostsOnlyThatProperty) {
  LogCapture logs;
  // Must be set before the monitor starts, since that is when the listeners are registered.
  hal->fail_listener_registration(ca::kAudioHardwarePropertyDefaultInputDevice, ca::kAudioHardwareUnspecifiedError);
  start_device_monitor();
  auto e = logs.find("Failed to register audio device change listener");
  ASSERT_TRUE(e);
  EXPECT_EQ(LogCapture::field(*e, "selector"), std::to_string(ca::kAudioHardwarePropertyDefaultInputDevice));
  EXPECT_EQ(LogCapture::field(*e, "status"), std::to_string(ca::kAudioHardwareUnspecifiedError));
  EXPECT_EQ(logs.count("Registered audio device change listener"), 2u);
  // The device list listener did register, so its notification must still fill the cache that
  // SetUp cleared.
  hal->notify(ca::kAudioObjectSystemObject, ca::kAudioHardwarePropertyDevices);
  EXPECT_TRUE(ve::microphone_config_cache_get());
}

TEST_F(DeviceMonitorFixture, TopologyChangeClosesAnOpenKeepalive) {
  // Makes device 7 the default input and gives it a Bluetooth LE transport before the keepalive is
  // requested.
  hal->set_property_u32(ca::kAudioObjectSystemObject, ca::kAudioHardwarePropertyDefaultInputDevice, 7);
  hal->set_property_u32(7, ca::kAudioDevicePropertyTransportType, ca::kAudioDeviceTransportTypeBluetoothLE);
  start_device_monitor();
  ve::notify_mic_keepalive_device(std::nullopt);
  // The stream may not exist at first, hence the null test before playing().
  ASSERT_TRUE(eventually([&] { return headset->last_stream() && headset->last_stream()->playing(); }));
  hal->notify(ca::kAudioObjectSystemObject, ca::kAudioHardwarePropertyDevices);
  EXPECT_TRUE(eventually([&] { return headset->last_stream()->released(); }));
}
