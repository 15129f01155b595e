// Scriptable platform hooks for the session runtime's tests.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vantro/session_runtime/platform_services/platform_services.hpp"

namespace vantro::session_runtime::test_support {

struct FakePermissions : PermissionHook {
  std::atomic<bool> microphone{true}, screenshot{true}, system_audio{true}, accessibility{true};
  std::atomic<int> calls{0};
  PermissionCheckResult check(const Check& c) override {
    ++calls;
    return {c.session_id, microphone, screenshot, system_audio, accessibility};
  }
};

struct FakeMicrophone : MicrophoneHook {
  std::mutex mu;
  std::vector<AudioInputDevice> devices;
  std::atomic<int> warm_ups{0};
  std::atomic<int> list_calls{0};
  kavlo::Result<AudioTrackPtr> microphone_recorder_new(std::optional<std::string>) override {
    return kavlo::fail("No input device available");
  }
  std::vector<AudioInputDevice> list_input_devices() override {
    ++list_calls;
    std::lock_guard lk(mu);
    return devices;
  }
  void warm_up() override { ++warm_ups; }
};

struct FakeSystemAudio : SystemAudioHook {
  std::atomic<int> warm_ups{0};
  kavlo::Result<AudioTrackPtr> system_recorder_new() override { return kavlo::fail("no system audio"); }
  void warm_up() override { ++warm_ups; }
  bool default_output_is_speaker() override { return true; }
};

struct FakeMeetingAnalysis : MeetingAnalysisHook {
  std::mutex mu;
  std::optional<MeetingAppType> app;
  std::optional<MeetingAppInfo> info;
  std::atomic<int> ensure_calls{0};
  kavlo::Result<MeetingAnalysis> analyze_meeting(std::optional<MeetingAnalysisMode>) override {
    return kavlo::fail("meeting analysis not available");
  }
  std::optional<MeetingAppType> current_meeting_app() override {
    std::lock_guard lk(mu);
    return app;
  }
  std::optional<MeetingAppInfo> current_meeting_app_info() override {
    std::lock_guard lk(mu);
    return info;
  }
  void ensure_meeting_monitor() override { ++ensure_calls; }
};

struct FakeFocusedText : FocusedTextHook {
  std::optional<FocusedTextContext> capture_focused_text() override { return std::nullopt; }
};

struct FakePowerMonitor : PowerMonitorHook {
  std::mutex mu;
  std::shared_ptr<RuntimeSink> sink;
  std::vector<std::string> calls;  // "register", "ensure" in call order
  void register_runtime_sink(std::shared_ptr<RuntimeSink> s) override {
    std::lock_guard lk(mu);
    sink = std::move(s);
    calls.push_back("register");
  }
  void ensure_power_monitor() override {
    std::lock_guard lk(mu);
    calls.push_back("ensure");
  }
};

struct FakeModelRequirements {
  std::mutex mu;
  std::vector<ModelRequirement> list;
  std::atomic<int> calls{0};
  std::vector<ModelRequirement> read() {
    ++calls;
    std::lock_guard lk(mu);
    return list;
  }
};

// A PlatformServices whose hooks are the fakes above; the clock returns
// `clock_ns` (tests move it).
struct FakePlatform {
  std::shared_ptr<FakePermissions> permissions = std::make_shared<FakePermissions>();
  std::shared_ptr<FakeMicrophone> microphone = std::make_shared<FakeMicrophone>();
  std::shared_ptr<FakeSystemAudio> system_audio = std::make_shared<FakeSystemAudio>();
  std::shared_ptr<FakeMeetingAnalysis> meeting = std::make_shared<FakeMeetingAnalysis>();
  std::shared_ptr<FakeFocusedText> focused_text = std::make_shared<FakeFocusedText>();
  std::shared_ptr<FakePowerMonitor> power = std::make_shared<FakePowerMonitor>();
  std::shared_ptr<std::atomic<uint64_t>> clock_ns = std::make_shared<std::atomic<uint64_t>>(1'000'000'000);
  std::shared_ptr<FakeModelRequirements> requirements = std::make_shared<FakeModelRequirements>();

  SharedPlatformServices services(bool with_meeting_analysis = true) const {
    auto p = std::make_shared<PlatformServices>();
    p->permissions = permissions;
    p->microphone = microphone;
    p->host_clock_nanos = [c = clock_ns] { return c->load(); };
    p->model_requirements = [r = requirements] { return r->read(); };
    p->system_audio = system_audio;
    if (with_meeting_analysis) p->meeting_analysis = meeting;
    p->focused_text = focused_text;
    p->power_monitor = power;
    return p;
  }
};

}  // namespace vantro::session_runtime::test_support
