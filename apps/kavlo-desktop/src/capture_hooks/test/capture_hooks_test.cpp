/*
 * Drives the four capture hooks through their make functions against in-memory fakes of the audio
 * host, permission service, power service and audio hardware layer. Each test installs its fake
 * with a setter before it makes the hook. The setters outlive a test, so a new test should install
 * its own fake rather than count on what an earlier one left.
 */
#include <gtest/gtest.h>

#include "kavlo/desktop/capture_hooks.hpp"
#include "kavlo/platform/coreaudio.hpp"
#include "kavlo/platform/iokit_power.hpp"
#include "kavlo/platform/tcc.hpp"
#include "vantro/voice_engine/audio_device/fake_audio_device.hpp"
#include "vantro/voice_engine/record/audio_track.hpp"

namespace vsr = vantro::session_runtime;
namespace ad = vantro::voice_engine::audio_device;
namespace iok = kavlo::platform::iokit_power;
using namespace kavlo::desktop::capture_hooks;

TEST(CaptureHooks, MicrophoneHookListsOpensAndWarmsUp) {
  auto host = std::make_shared<ad::FakeAudioHost>();
  ad::set_host(host);
  auto mic = host->add_device("Mic", {1, 16000, ad::SampleFormat::I16});
  host->set_default_input(mic);
  auto hook = make_microphone_hook();
  EXPECT_EQ(hook->list_input_devices(), (std::vector<vsr::AudioInputDevice>{{"Mic", true}}));
  auto track = hook->microphone_recorder_new(std::nullopt);
  ASSERT_TRUE(track) << track.error().display();
  // 160 mono samples at 16000 Hz are 10 ms of silence, delivered first so that the receive below
  // has a chunk to return.
  mic->last_stream()->deliver(std::vector<int16_t>(160, 0), 1000);
  auto c = (*track)->recv_first_chunk();
  ASSERT_TRUE(c && c->has_value());
  EXPECT_EQ((*c)->sample_rate, 16000u);
  hook->warm_up();
  // The same hook opened a track a moment ago, so the failure shows that the default input is
  // looked up at each open, not remembered.
  host->set_default_input(nullptr);
  auto none = hook->microphone_recorder_new(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "No input device available");
}

TEST(CaptureHooks, PermissionHookEchoesTheCheck) {
  auto tcc = std::make_shared<kavlo::platform::tcc::InMemoryTcc>();
  tcc->set_preflight_answers({1});
  kavlo::platform::tcc::set_loader(tcc);
  vsr::Check check;
  check.session_id = "s9";
  auto r = make_permission_hook()->check(check);
  EXPECT_EQ(r.session_id, "s9");
  EXPECT_FALSE(r.system_audio_permission);
  // The two permissions differ here, so a hook that swapped these result fields would fail.
  EXPECT_TRUE(r.microphone_permission);
}

TEST(CaptureHooks, LidClosureReachesTheRuntimeSink) {
  struct CountingSink final : vsr::RuntimeSink {
    // Atomic because the monitor's thread increments it while the test reads it from its own.
    std::atomic<int> power{0};
    void emit_event(vsr::RuntimeEvent) override {}
    void emit_power_event() override { ++power; }
    void emit_grpc_auth_token_refresh_requested(std::string, std::optional<std::string>) override {}
    void emit_meeting_capture_stopped(std::string, uint64_t, vsr::StopReason) override {}
    void emit_meeting_checkpoint_ready(std::string, uint64_t, vsr::StopReason) override {}
    void emit_session_audio_output_ready(std::string, uint64_t, vsr::SessionKind, std::filesystem::path) override {}
  };
  auto service = std::make_shared<iok::InMemoryPowerService>();
  // Has to precede ensure_power_monitor, which starts the monitor thread only once per process.
  iok::set_power_service(service);
  auto sink = std::make_shared<CountingSink>();
  auto hook = make_power_monitor_hook();
  hook->register_runtime_sink(sink);
  hook->ensure_power_monitor();
  // Posting waits until the run loop is up, and the count is read only after wait_idle, because
  // the callback runs on another thread.
  ASSERT_TRUE(service->wait_running(5000));
  service->post(iok::kIOPMMessageClamshellStateChange, 1);
  ASSERT_TRUE(service->wait_idle(5000));
  EXPECT_EQ(sink->power, 1);
}

TEST(CaptureHooks, SystemAudioHookOverTheProcessTap) {
  namespace ca = kavlo::platform::coreaudio;
  auto hal = std::make_shared<ca::InMemoryHal>();
  ca::set_hal(hal);
  constexpr ca::AudioObjectID kOutput = 77;
  hal->set_property_u32(ca::kAudioObjectSystemObject, ca::kAudioHardwarePropertyDefaultOutputDevice, kOutput);
  auto hook = make_system_audio_hook();

  struct Case {
    uint32_t transport;
    bool speaker;
  };
  // One hook serves all four cases, so the transport must be read afresh on each call; built-in
  // and HDMI count as speakers, Bluetooth and USB do not.
  for (auto c : {Case{ca::kAudioDeviceTransportTypeBuiltIn, true}, Case{ca::kAudioDeviceTransportTypeHDMI, true},
                 Case{ca::kAudioDeviceTransportTypeBluetooth, false}, Case{ca::kAudioDeviceTransportTypeUSB, false}}) {
    hal->set_property_u32(kOutput, ca::kAudioDevicePropertyTransportType, c.transport);
    EXPECT_EQ(hook->default_output_is_speaker(), c.speaker) << c.transport;
  }

  // A tap the platform refuses surfaces as the recorder's error, not a track.
  hal->set_operating_system_version({14, 1, 0});
  // Version 14.1.0 is just below 14.2, the first macOS with process taps, and the error has to
  // name that minimum.
  auto r = hook->system_recorder_new();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("14.2"), std::string::npos) << r.error().display();
  ca::set_hal(std::make_shared<ca::InMemoryHal>());
}
