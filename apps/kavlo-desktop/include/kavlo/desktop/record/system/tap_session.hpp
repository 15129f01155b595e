// The CoreAudio objects behind system audio capture, created and destroyed
// as one unit: a stereo process tap of every process (unmuted, private), a
// private aggregate device over the default system output device carrying
// that tap, and (installed by the system audio track) the IOProc.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "kavlo/base/error.hpp"
#include "kavlo/desktop/record/system/ioproc.hpp"

namespace kavlo::desktop::record::system {

inline constexpr const char* kTapTarget = "kavlo_desktop::record::system::tap";
inline constexpr const char* kPrepareErrorCode = "system_audio_prepare_failed";
inline constexpr uint32_t kTapFormatSize = sizeof(ca::AudioStreamBasicDescription);

enum class PrepareStage : uint8_t {
  MacOsVersion = 0,
  CreateProcessTap = 1,
  ReadDefaultSystemOutputDevice = 2,
  ReadDefaultOutputDeviceUID = 3,
  BuildAggregateDescription = 4,
  CreateAggregateDevice = 5,
  ReadTapStreamFormat = 6,
  InstallIoProc = 7,
  StartDevice = 8,
};
// "create aggregate device", ...
const char* prepare_stage_text(PrepareStage s);
// "CreateAggregateDevice", ...
const char* prepare_stage_name(PrepareStage s);

struct PrepareError {
  PrepareStage stage = PrepareStage::MacOsVersion;
  std::optional<int32_t> status;
  std::optional<std::string> detail;

  bool operator==(const PrepareError&) const = default;
  // "Failed to create aggregate device (OSStatus -50)", "...: detail"
  std::string display() const;
  // "PrepareError { stage: CreateAggregateDevice, status: Some(-50), detail: None }"
  std::string debug() const;
  kavlo::Error to_error() const { return kavlo::Error(display(), kPrepareErrorCode); }
};

// A CoreAudio dictionary-key constant (its bytes including the terminating
// NUL) as a string. A constant whose first NUL is not its last byte, or whose
// text is not UTF-8, is a programming error and aborts.
std::string cfstring_from_coreaudio_key(std::span<const char> key);

// The aggregate device description: eight entries, in the order added.
ca::CFDictionary build_aggregate_description(ca::AudioObjectID tap_id, const std::string& aggregate_uid,
                                             const std::string& output_device_uid, const std::string& tap_uuid);

class TapSession {
 public:
  // Creates the tap and the aggregate device and reads the tap's format. On
  // failure every object created so far has been destroyed.
  static std::expected<TapSession, PrepareError> prepare(std::shared_ptr<IoProcShared> shared);

  TapSession(TapSession&& o) noexcept;
  TapSession& operator=(TapSession&& o) noexcept;
  TapSession(const TapSession&) = delete;
  TapSession& operator=(const TapSession&) = delete;
  ~TapSession() { teardown(); }

  // Sets the stop flag, then stops and destroys the IOProc, the aggregate
  // device and the tap; each failure is logged and the next step still runs.
  // A second call finds nothing left.
  void teardown();

  std::shared_ptr<IoProcShared> shared;
  ca::AudioStreamBasicDescription format{};
  std::optional<ca::AudioDeviceIOProcID> io_proc_id;
  // The IOProc's client data (a strong reference handed to CoreAudio).
  std::unique_ptr<std::shared_ptr<IoProcShared>> io_proc_client;
  ca::AudioObjectID tap_id = 0;
  ca::AudioObjectID aggregate_id = 0;
  ca::AudioObjectID output_device_id = 0;

 private:
  TapSession() = default;
};

}  // namespace kavlo::desktop::record::system
