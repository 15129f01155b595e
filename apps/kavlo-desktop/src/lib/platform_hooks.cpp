// The platform hooks the addon lends to the session runtime. Each hook is a
// small object over the platform stand-ins; the capture, meeting-detection
// and focused-text hooks answer "not available" until their subsystems
// provide the real ones.
#include <chrono>
#include <mutex>

#include "kavlo/base/log.hpp"
#include "kavlo/desktop/server_seam.hpp"
#include "kavlo/platform/host_clock.hpp"
#include "kavlo/platform/privacy_permissions.hpp"

namespace kavlo::desktop {

namespace {

namespace vsr = vantro::session_runtime;
using kavlo::platform::MicrophoneAuthorization;
using kavlo::platform::TccPreflight;

class PermissionHook final : public vsr::PermissionHook {
 public:
  vsr::PermissionCheckResult check(const vsr::Check& c) override {
    auto& p = kavlo::platform::privacy_permissions();
    vsr::PermissionCheckResult r;
    r.session_id = c.session_id;
    auto mic = p.microphone_authorization();
    if (mic == MicrophoneAuthorization::Authorized)
      r.microphone_permission = true;
    else if (mic == MicrophoneAuthorization::NotDetermined && c.request_microphone_permission)
      r.microphone_permission = p.request_microphone_access(std::chrono::seconds(120)).value_or(false);
    auto sys = p.system_audio_preflight();
    if (sys == TccPreflight::Unknown && c.request_system_audio_permission) {
      p.system_audio_request();
      sys = p.system_audio_preflight();
    }
    r.system_audio_permission = sys == TccPreflight::Granted;
    r.accessibility_permission = p.accessibility_trusted();
    if (!r.accessibility_permission && c.request_accessibility_permission) p.accessibility_prompt();
    r.screenshot_permission = p.screen_capture_preflight();
    if (!r.screenshot_permission && c.request_screenshot_permission) r.screenshot_permission = p.screen_capture_request();
    return r;
  }
};

class MicrophoneHook final : public vsr::MicrophoneHook {
 public:
  kavlo::Result<vsr::AudioTrackPtr> microphone_recorder_new(std::optional<std::string>) override {
    return kavlo::fail("No input device available");
  }
  std::vector<vsr::AudioInputDevice> list_input_devices() override { return {}; }
  void warm_up() override {}
};

class SystemAudioHook final : public vsr::SystemAudioHook {
 public:
  kavlo::Result<vsr::AudioTrackPtr> system_recorder_new() override {
    return kavlo::fail("System audio capture is not available in this build");
  }
  void warm_up() override {
    KLOG_INFO("kavlo_desktop::record::system", "System audio recorder warm-up does nothing");
  }
  bool default_output_is_speaker() override { return false; }
};

class MeetingAnalysisHook final : public vsr::MeetingAnalysisHook {
 public:
  kavlo::Result<vsr::MeetingAnalysis> analyze_meeting(std::optional<vsr::MeetingAnalysisMode>) override {
    return kavlo::fail("meeting analysis not available");
  }
  std::optional<vsr::MeetingAppType> current_meeting_app() override { return std::nullopt; }
  std::optional<vsr::MeetingAppInfo> current_meeting_app_info() override { return std::nullopt; }
  void ensure_meeting_monitor() override {}
};

class FocusedTextHook final : public vsr::FocusedTextHook {
 public:
  std::optional<vsr::FocusedTextContext> capture_focused_text() override { return std::nullopt; }
};

// Keeps the sink its power events would go to; this build sees no power
// notifications.
class PowerMonitorHook final : public vsr::PowerMonitorHook {
 public:
  void register_runtime_sink(std::shared_ptr<vsr::RuntimeSink> sink) override {
    std::shared_ptr<vsr::RuntimeSink> previous;
    {
      std::lock_guard lk(mu_);
      previous = std::move(sink_);
      sink_ = std::move(sink);
    }
    KLOG_INFO("kavlo_desktop::system_power", "[system-power] registered runtime sink");
  }
  void ensure_power_monitor() override {}

 private:
  std::mutex mu_;
  std::shared_ptr<vsr::RuntimeSink> sink_;
};

}  // namespace

std::shared_ptr<const PlatformServices> build_platform_services(bool enable_meeting_analysis) {
  // One power monitor per process, whatever the number of runtimes.
  static auto* power = new std::shared_ptr<PowerMonitorHook>(std::make_shared<PowerMonitorHook>());
  auto p = std::make_shared<PlatformServices>();
  p->permissions = std::make_shared<PermissionHook>();
  p->microphone = std::make_shared<MicrophoneHook>();
  p->host_clock_nanos = &kavlo::platform::host_clock_nanos;
  p->model_requirements = [] { return std::vector<vsr::ModelRequirement>{}; };
  p->system_audio = std::make_shared<SystemAudioHook>();
  if (enable_meeting_analysis) p->meeting_analysis = std::make_shared<MeetingAnalysisHook>();
  p->focused_text = std::make_shared<FocusedTextHook>();
  p->power_monitor = *power;
  return p;
}

void shutdown_global_models() {}

}  // namespace kavlo::desktop
