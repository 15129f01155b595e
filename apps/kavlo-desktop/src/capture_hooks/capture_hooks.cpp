/*
 * Adapts the desktop's permission checks, recorders and power monitor to the hook interfaces that
 * the session runtime calls. The adapter classes are private here; callers get them as shared
 * pointers to the interface from the make functions at the end. Each audio hook owns its recorder
 * factory, while the permission and power hooks hold no state and pass calls on to namespace-level
 * functions. A recorder that cannot be opened comes back as a failed result with the factory's
 * error moved through.
 */
#include "kavlo/desktop/capture_hooks.hpp"

#include "kavlo/desktop/record/device_monitor.hpp"
#include "kavlo/desktop/record/system/system_recorder.hpp"
#include "kavlo/desktop/system_power/power_monitor.hpp"
#include "kavlo/platform/permission.hpp"
#include "vantro/session_runtime/state/runtime_state.hpp"
#include "vantro/session_runtime/telemetry/telemetry.hpp"
#include "vantro/voice_engine/record/microphone.hpp"

namespace kavlo::desktop::capture_hooks {

namespace vsr = vantro::session_runtime;
namespace ve = vantro::voice_engine::record;

namespace {

class PermissionHookImpl final : public vsr::PermissionHook {
 public:
  vsr::PermissionCheckResult check(const vsr::Check& c) override {
    // Both structs are filled by position, so the flags must keep this order: two swapped bools
    // would still compile and answer for the wrong permission.
    auto r = kavlo::platform::permission::run_permission_checks(
        {c.session_id, c.request_microphone_permission, c.request_screenshot_permission,
         c.request_system_audio_permission, c.request_accessibility_permission});
    return {r.session_id, r.microphone_permission, r.screenshot_permission, r.system_audio_permission,
            r.accessibility_permission};
  }
};

class MicrophoneHookImpl final : public vsr::MicrophoneHook {
 public:
  kavlo::Result<vsr::AudioTrackPtr> microphone_recorder_new(std::optional<std::string> device_name) override {
    auto r = factory_.microphone_recorder_new(std::move(device_name));
    if (!r) return kavlo::fail(std::move(r.error()));
    return vsr::AudioTrackPtr(std::move(*r));
  }
  std::vector<vsr::AudioInputDevice> list_input_devices() override {
    std::vector<vsr::AudioInputDevice> out;
    for (auto& d : factory_.list_input_devices()) out.push_back({d.name, d.is_default});
    return out;
  }
  void warm_up() override { factory_.warmup(); }

 private:
  // The monitor's start function is handed over uncalled, so when it runs is up to the factory.
  ve::DefaultMicrophoneRecorderFactory factory_{record::device_monitor::start_device_monitor};
};

class SystemAudioHookImpl final : public vsr::SystemAudioHook {
 public:
  kavlo::Result<vsr::AudioTrackPtr> system_recorder_new() override {
    auto r = factory_.system_recorder_new();
    if (!r) return kavlo::fail(std::move(r.error()));
    return vsr::AudioTrackPtr(std::move(*r));
  }
  void warm_up() override { factory_.warmup(); }
  // The answer rests on the default output's transport type, not on the device's name.
  bool default_output_is_speaker() override { return factory_.default_output_transport_matches(); }

 private:
  record::system::SystemRecorderFactory factory_;
};

// Lid events go to the runtime sink's power-event operation.
class RuntimeSinkForPower final : public system_power::PowerEventSink {
 public:
  explicit RuntimeSinkForPower(std::shared_ptr<vsr::RuntimeSink> s) : s_(std::move(s)) {}
  void emit_power_event() override {
    // A null sink is accepted, and the lid event is then dropped.
    if (s_) s_->emit_power_event();
  }

 private:
  std::shared_ptr<vsr::RuntimeSink> s_;
};

class PowerMonitorHookImpl final : public vsr::PowerMonitorHook {
 public:
  void register_runtime_sink(std::shared_ptr<vsr::RuntimeSink> sink) override {
    // Each call wraps the sink anew and replaces the one registered before; the wrapper's shared
    // pointer keeps the runtime's sink alive.
    system_power::register_runtime_sink(std::make_shared<RuntimeSinkForPower>(std::move(sink)));
  }
  void ensure_power_monitor() override {
    // Before sleep the monitor pushes out buffered telemetry and logs the
    // sessions of the last state snapshot.
    system_power::set_flush_telemetry([] { vsr::telemetry::flush_telemetry(); });
    system_power::set_active_session_ids_source([] { return vsr::active_session_ids(); });
    // Started last, so the monitor thread finds both callbacks at its first notification. A
    // repeated call sets them again but starts no second thread.
    system_power::start_power_monitor();
  }
};

}  // namespace

std::shared_ptr<vsr::PermissionHook> make_permission_hook() { return std::make_shared<PermissionHookImpl>(); }
std::shared_ptr<vsr::MicrophoneHook> make_microphone_hook() { return std::make_shared<MicrophoneHookImpl>(); }
std::shared_ptr<vsr::SystemAudioHook> make_system_audio_hook() { return std::make_shared<SystemAudioHookImpl>(); }
std::shared_ptr<vsr::PowerMonitorHook> make_power_monitor_hook() { return std::make_shared<PowerMonitorHookImpl>(); }

}  // namespace kavlo::desktop::capture_hooks
