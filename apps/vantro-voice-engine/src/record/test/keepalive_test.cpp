/*
 * Drives a KeepaliveWorker against a fake audio host and an in-memory HAL, and checks when it
 * holds a microphone stream open and when it lets go. Commands go into handle() together with a
 * time point, so the deadlines are checked by arithmetic from t0 and no test sleeps. The outcome
 * is read from three places: the worker's stream and deadline, the fake devices' stream lists, and
 * the captured log. The last test instead runs the worker loop on a thread of its own, fed through
 * a channel.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "kavlo/platform/coreaudio.hpp"
#include "kavlo/testing/log_capture.hpp"
#include "vantro/voice_engine/audio_device/fake_audio_device.hpp"
#include "vantro/voice_engine/record/keepalive.hpp"

using namespace vantro::voice_engine::record;
using namespace vantro::voice_engine::audio_device;
namespace ca = kavlo::platform::coreaudio;
using kavlo::testing::LogCapture;
using namespace std::chrono_literals;

namespace {

// The host decides which fake device is opened, while the HAL answers which object is the default
// and what transport it has. The two are separate stores, so a test that changes the default input
// has to keep them in step.
class KeepaliveFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    host = std::make_shared<FakeAudioHost>();
    set_host(host);
    hal = std::make_shared<ca::InMemoryHal>();
    ca::set_hal(hal);
    headset = host->add_device("AirPods", {1, 24000, SampleFormat::F32});
    builtin = host->add_device("Built-in Microphone");
    host->set_default_input(headset);
    // The HAL's objects of the two devices: 42 the headset, 43 the built-in microphone.
    std::vector<uint8_t> ids(8);
    const uint32_t both[] = {42, 43};
    // The property is a raw run of 32-bit object ids, so two ids take 2 * 4 = 8 bytes.
    std::memcpy(ids.data(), both, 8);
    hal->set_property_bytes(ca::kAudioObjectSystemObject, ca::kAudioHardwarePropertyDevices, ids);
    hal->set_property_string(42, ca::kAudioObjectPropertyName, "AirPods");
    hal->set_property_string(43, ca::kAudioObjectPropertyName, "Built-in Microphone");
    hal->set_property_u32(43, ca::kAudioDevicePropertyTransportType, ca::kAudioDeviceTransportTypeBuiltIn);
    set_default_transport(ca::kAudioDeviceTransportTypeBluetooth);
  }
  void TearDown() override {
    // The host and the HAL are set through free functions and outlive the fixture object, so they
    // are taken out here before the next test installs its own.
    set_host(nullptr);
    ca::set_hal(nullptr);
  }
  void set_default_transport(uint32_t transport) {
    hal->set_property_u32(ca::kAudioObjectSystemObject, ca::kAudioHardwarePropertyDefaultInputDevice, 42);
    hal->set_property_u32(42, ca::kAudioDevicePropertyTransportType, transport);
  }
  std::shared_ptr<FakeAudioHost> host;
  std::shared_ptr<ca::InMemoryHal> hal;
  std::shared_ptr<FakeDevice> headset, builtin;
  KeepaliveWorker w;
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
};

}  // namespace

TEST_F(KeepaliveFixture, ShortDictationOnBluetoothHoldsUntilSixtySecondsAfterRelease) {
  LogCapture logs;
  w.handle(KeepaliveDeviceActivity{}, t0);  // recorder opened
  ASSERT_TRUE(w.stream_open());
  auto stream = headset->last_stream();
  EXPECT_TRUE(stream->playing());
  EXPECT_EQ(*w.deadline(), t0 + 60s);
  EXPECT_EQ(logs.count("microphone keepalive opened (Bluetooth input)"), 1u);

  w.handle(KeepaliveDeviceActivity{}, t0 + 20s);  // recorder released
  // The 60 s count from the latest activity, not the first: 20 + 60 = 80. The stream already open
  // is kept, so the headset still has one.
  EXPECT_EQ(*w.deadline(), t0 + 80s);
  EXPECT_EQ(logs.count("microphone keepalive deadline refreshed"), 1u);
  EXPECT_EQ(headset->streams().size(), 1u);

  w.expire();
  EXPECT_FALSE(w.stream_open());
  EXPECT_TRUE(stream->released());
  EXPECT_FALSE(w.deadline());
  EXPECT_EQ(logs.count("microphone keepalive expired, releasing SCO"), 1u);
}

TEST_F(KeepaliveFixture, NotBluetoothOrUnreadableDefaultOpensNothingButSetsADeadline) {
  struct Case {
    std::function<void()> setup;
    const char* extra_record;
  } cases[] = {
      {[&] { set_default_transport(ca::kAudioDeviceTransportTypeBuiltIn); }, nullptr},
      {[&] { hal->clear_property(ca::kAudioObjectSystemObject, ca::kAudioHardwarePropertyDefaultInputDevice); },
       "keepalive: failed to query default input device"},
      {[&] { hal->fail_property(42, ca::kAudioDevicePropertyTransportType, ca::kAudioHardwareBadObjectError); },
       "keepalive: failed to query transport type"},
  };
  for (auto& c : cases) {
    // Gives each case a new host, HAL and headset, so the former case's failed or cleared property
    // and stream list do not carry over. The setup lambdas reach hal through the fixture and so
    // act on the new one.
    SetUp();
    c.setup();
    LogCapture logs;
    KeepaliveWorker k;
    k.handle(KeepaliveDeviceActivity{}, t0);
    EXPECT_FALSE(k.stream_open());
    EXPECT_TRUE(k.deadline());
    EXPECT_EQ(logs.count("microphone keepalive refresh: default input is not Bluetooth, skipping"), 1u);
    if (c.extra_record) EXPECT_EQ(logs.count(c.extra_record), 1u);
    EXPECT_TRUE(headset->streams().empty());
  }
}

// What must be Bluetooth is the device the stream would open, not the
// default input: a named device is judged by its own transport.
TEST_F(KeepaliveFixture, TheNamedDeviceIsJudgedAndMissingNameFallsBackToDefault) {
  LogCapture logs;
  w.handle(KeepaliveDeviceActivity{"Built-in Microphone"}, t0);  // default input is the headset
  EXPECT_FALSE(w.stream_open());
  EXPECT_TRUE(builtin->streams().empty());
  EXPECT_EQ(logs.count("microphone keepalive refresh: default input is not Bluetooth, skipping"), 1u);

  w.handle(KeepaliveDeviceActivity{"Gone"}, t0 + 1s);  // not there: the default input is held
  EXPECT_TRUE(w.stream_open());
  EXPECT_EQ(headset->streams().size(), 1u);
  // A topology change drops the stream and the deadline together, so the next activity starts from
  // nothing.
  w.handle(KeepaliveTopologyChanged{}, t0 + 2s);
  EXPECT_FALSE(w.stream_open());
  EXPECT_FALSE(w.deadline());

  // The built-in microphone is the default now; the headset is asked for by name.
  host->set_default_input(builtin);
  hal->set_property_u32(ca::kAudioObjectSystemObject, ca::kAudioHardwarePropertyDefaultInputDevice, 43);
  w.handle(KeepaliveDeviceActivity{"AirPods"}, t0 + 3s);
  EXPECT_TRUE(w.stream_open());
  // The fake lists closed streams too: one from the fallback above and one from this request by
  // name.
  EXPECT_EQ(headset->streams().size(), 2u);
  EXPECT_TRUE(builtin->streams().empty());
  w.handle(KeepaliveTopologyChanged{}, t0 + 4s);

  // A device the HAL does not know is not held.
  host->add_device("USB Headset");
  // The host has this device, but the HAL's list holds only 42 and 43, so its transport cannot be
  // looked up.
  w.handle(KeepaliveDeviceActivity{"USB Headset"}, t0 + 5s);
  EXPECT_FALSE(w.stream_open());
  EXPECT_EQ(logs.count("keepalive: input device not found among the audio objects"), 1u);
}

TEST_F(KeepaliveFixture, UserSwitch) {
  LogCapture logs;
  w.handle(KeepaliveSetEnabled{true}, t0);  // already enabled: nothing
  EXPECT_TRUE(logs.events().empty());
  w.handle(KeepaliveDeviceActivity{}, t0);
  w.handle(KeepaliveSetEnabled{false}, t0 + 1s);
  EXPECT_FALSE(w.stream_open());
  EXPECT_FALSE(w.deadline());
  EXPECT_EQ(logs.count("microphone keepalive disabled by user, releasing SCO"), 1u);
  w.handle(KeepaliveDeviceActivity{}, t0 + 2s);
  EXPECT_FALSE(w.stream_open());
  EXPECT_EQ(logs.count("microphone keepalive refresh ignored: disabled by user"), 1u);
  w.handle(KeepaliveSetEnabled{true}, t0 + 3s);
  EXPECT_FALSE(w.stream_open());  // nothing opens until the next activity
  w.handle(KeepaliveDeviceActivity{}, t0 + 4s);
  EXPECT_TRUE(w.stream_open());
}

TEST_F(KeepaliveFixture, OpenFailuresWarnAndKeepNoStream) {
  LogCapture logs;
  // A sample format the keepalive cannot open, so the failure comes after the Bluetooth check has
  // passed.
  headset->set_default_input(DeviceConfig{1, 48000, SampleFormat::DsdU8});
  w.handle(KeepaliveDeviceActivity{}, t0);
  EXPECT_FALSE(w.stream_open());
  auto e = logs.find("failed to open microphone keepalive stream");
  ASSERT_TRUE(e);
  EXPECT_EQ(LogCapture::field(*e, "error"), "unsupported sample format for keepalive: DsdU8");
  EXPECT_TRUE(w.deadline());
}

TEST_F(KeepaliveFixture, WorkerThreadEndsWhenTheChannelCloses) {
  LogCapture logs;
  auto [tx, rx] = kavlo::make_channel<KeepaliveCommand>(16);
  std::thread t([rx = std::move(rx)]() mutable { run_microphone_keepalive(std::move(rx)); });
  ASSERT_TRUE(tx.try_send(KeepaliveDeviceActivity{}));
  // Replacing the only sender closes the channel; join waits for a worker that ends on that. The
  // command queued before is still handled, as the one stream below shows.
  tx = kavlo::Sender<KeepaliveCommand>();
  t.join();
  EXPECT_EQ(logs.count("microphone keepalive worker shutting down"), 1u);
  const auto streams = headset->streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_TRUE(streams[0]->released());
}
