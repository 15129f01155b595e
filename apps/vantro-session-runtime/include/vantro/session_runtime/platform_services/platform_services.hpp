// The platform hooks the addon lends to the session runtime. The runtime
// never calls audio, permission, accessibility or meeting-detection services
// itself; it reaches them only through this record.
//
// Every hook must be safe to call from any thread at any time; hooks keep
// their own state behind their own locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kavlo/base/error.hpp"
#include "vantro/session_runtime/records/session.hpp"
#include "vantro/session_runtime/types/sinks.hpp"
#include "vantro/session_runtime/types/state.hpp"

namespace vantro::voice_engine {
// A capture source (microphone, system audio, ...); defined with the
// recorders. Consumers hold the only reference to a track they create.
class AudioTrack;
}  // namespace vantro::voice_engine

namespace vantro::session_runtime {

using AudioTrackPtr = std::shared_ptr<voice_engine::AudioTrack>;

// Which permissions the process holds now (true: granted).
struct PermissionCheckResult {
  std::string session_id;  // the Check's session_id
  bool microphone_permission = false;
  bool screenshot_permission = false;
  bool system_audio_permission = false;
  bool accessibility_permission = false;
  bool operator==(const PermissionCheckResult&) const = default;
};
VSR_REFLECT(PermissionCheckResult, session_id, microphone_permission, screenshot_permission,
            system_audio_permission, accessibility_permission)

struct AudioInputDevice {
  std::string name;
  bool is_default = false;  // its name equals the default input device's
  bool operator==(const AudioInputDevice&) const = default;
};
VSR_REFLECT(AudioInputDevice, name, is_default)

// One model the app requires.
struct ModelRequirement {
  std::string model_id;
  std::string min_version;
  std::string category;
  bool operator==(const ModelRequirement&) const = default;
};
VSR_REFLECT(ModelRequirement, model_id, min_version, category)

// The focused text field's context, for dictation cleanup.
struct FocusedTextContext {
  std::optional<std::string> text;
  std::optional<std::string> selected_text;
  std::optional<std::string> window_title;
  bool operator==(const FocusedTextContext&) const = default;
};
VSR_REFLECT(FocusedTextContext, text, selected_text, window_title)

class PermissionHook {
 public:
  virtual ~PermissionHook() = default;
  // Runs the four checks; may block (up to 120 s while a prompt is shown).
  virtual PermissionCheckResult check(const Check& check) = 0;
};

// The microphone recorder factory.
class MicrophoneHook {
 public:
  virtual ~MicrophoneHook() = default;
  // Opens the named input device, or the system default when absent.
  virtual kavlo::Result<AudioTrackPtr> microphone_recorder_new(std::optional<std::string> device_name) = 0;
  virtual std::vector<AudioInputDevice> list_input_devices() = 0;
  virtual void warm_up() = 0;
};

// The system-audio recorder factory.
class SystemAudioHook {
 public:
  virtual ~SystemAudioHook() = default;
  virtual kavlo::Result<AudioTrackPtr> system_recorder_new() = 0;
  virtual void warm_up() = 0;
  // True when the default output device is a speaker (built-in, HDMI,
  // DisplayPort, AirPlay).
  virtual bool default_output_is_speaker() = 0;
};

class MeetingAnalysisHook {
 public:
  virtual ~MeetingAnalysisHook() = default;
  virtual kavlo::Result<MeetingAnalysis> analyze_meeting(std::optional<MeetingAnalysisMode> mode) = 0;
  virtual std::optional<MeetingAppType> current_meeting_app() = 0;
  virtual std::optional<MeetingAppInfo> current_meeting_app_info() = 0;
  virtual void ensure_meeting_monitor() = 0;
};

class FocusedTextHook {
 public:
  virtual ~FocusedTextHook() = default;
  virtual std::optional<FocusedTextContext> capture_focused_text() = 0;
};

class PowerMonitorHook {
 public:
  virtual ~PowerMonitorHook() = default;
  // Hands the monitor the sink its power events go to (replacing any earlier one).
  virtual void register_runtime_sink(std::shared_ptr<RuntimeSink> sink) = 0;
  // Starts the power monitor on first use.
  virtual void ensure_power_monitor() = 0;
};

// Immutable once built; shared by every copy of the server handle.
struct PlatformServices {
  std::shared_ptr<PermissionHook> permissions;
  std::shared_ptr<MicrophoneHook> microphone;
  // The host's monotonic clock in nanoseconds.
  std::function<uint64_t()> host_clock_nanos;
  // The models the app requires.
  std::function<std::vector<ModelRequirement>()> model_requirements;
  std::shared_ptr<SystemAudioHook> system_audio;
  // Absent when meeting analysis is disabled.
  std::shared_ptr<MeetingAnalysisHook> meeting_analysis;
  std::shared_ptr<FocusedTextHook> focused_text;
  std::shared_ptr<PowerMonitorHook> power_monitor;
};

using SharedPlatformServices = std::shared_ptr<const PlatformServices>;

}  // namespace vantro::session_runtime
