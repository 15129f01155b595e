// Records that start, steer and stop sessions, as the front end sends them.
// Reading them from JS checks types, presence and integer ranges only; the
// session server judges combinations of fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "vantro/session_runtime/records/dictation.hpp"
#include "vantro/session_runtime/records/enums.hpp"
#include "vantro/session_runtime/records/meeting.hpp"

namespace vantro::session_runtime {

// Trace context entries from the caller ("traceparent", "tracestate", ...).
using TextMap = std::unordered_map<std::string, std::string>;

// A local process that serves dictation audio on 127.0.0.1:`port`.
struct PluginAudioInput {
  uint16_t port = 0;
  std::string token;  // presented in the handshake
  uint32_t sample_rate = 0;
  bool operator==(const PluginAudioInput&) const = default;
};

// Argument of start_session: a dictation session when dictation_config is
// present, else a recording (meeting) session.
struct Start {
  std::string session_id;
  RecorderAuthContext auth_context;
  std::optional<DictationConfig> dictation_config;
  std::optional<MeetingConfig> meeting_config;
  std::optional<std::string> audio_output;  // path of the audio file written at the end
  std::optional<std::string> checkpoint;    // checkpoint folder
  std::optional<bool> enable_meeting_analysis;  // only an explicit true turns it on
  std::optional<MeetingAnalysisMode> meeting_analysis_mode;  // absent: as Ocr
  uint64_t num_bands = 0;  // spectrum bands per audio stream
  TextMap otel_carrier;
  std::optional<std::string> audio_input_device_name;  // absent: default input device
  std::optional<PluginAudioInput> plugin_audio_input;
  bool operator==(const Start&) const = default;
};

// Argument of replay: a new session over an existing checkpoint's audio.
struct Replay {
  std::string session_id;
  RecorderAuthContext auth_context;
  ReplayWorkflowIntent workflow_intent = ReplayWorkflowIntent::ManualRerun;
  std::string checkpoint;
  uint64_t num_bands = 0;
  std::optional<MeetingConfig> meeting_config;
  std::optional<DictationConfig> dictation_config;
  std::optional<std::string> audio_output;
  std::optional<uint32_t> rate_limit_hz;  // absent or 0: unpaced
  TextMap otel_carrier;
  bool operator==(const Replay&) const = default;
};

struct Pause {
  std::string session_id;
  bool operator==(const Pause&) const = default;
};

struct Resume {
  std::string session_id;
  bool operator==(const Resume&) const = default;
};

struct Stop {
  std::string session_id;
  StopReason reason = StopReason::ManualStop;
  std::optional<StopWaitFor> wait_for;
  bool operator==(const Stop&) const = default;
};

struct SetAudioInputDevice {
  std::string session_id;
  std::optional<std::string> audio_input_device_name;  // absent: default input device
  bool operator==(const SetAudioInputDevice&) const = default;
};

// Permission check: for each permission, whether the check may ask the user.
struct Check {
  std::string session_id;  // returned unchanged in the result
  bool request_microphone_permission = false;
  bool request_screenshot_permission = false;
  bool request_system_audio_permission = false;
  bool request_accessibility_permission = false;
  bool operator==(const Check&) const = default;
};

}  // namespace vantro::session_runtime
