// Microphone capture: the per-format input callbacks, the stream-opening
// cascade, the process-wide config cache, the recorder track and its factory.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kavlo/base/channel.hpp"
#include "kavlo/base/error.hpp"
#include "vantro/voice_engine/audio_device/audio_device.hpp"
#include "vantro/voice_engine/record/audio_track.hpp"

namespace vantro::voice_engine::record {

inline constexpr const char* kMicrophoneTarget = "vantro_voice_engine::record::microphone";

namespace ad = vantro::voice_engine::audio_device;

// ---- input callbacks ------------------------------------------------------

// A chunk, or the end marker (nullopt).
using MicrophoneMessage = std::optional<AudioChunk>;
inline constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

// Averages interleaved frames into mono; an incomplete last frame is dropped.
std::vector<float> downmix_to_mono(const std::vector<float>& interleaved, uint16_t channels);

// Converts `samples` device samples of format `f` to floats (appending to `out`).
// DSD formats are not convertible and leave `out` unchanged.
void convert_samples(ad::SampleFormat f, const void* data, size_t samples, std::vector<float>& out);

struct MicrophoneCallbackState {
  kavlo::Sender<MicrophoneMessage> tx;
  std::shared_ptr<std::atomic<bool>> running;
  uint16_t channels = 1;
  uint32_t sample_rate = 0;
  uint64_t next_index = 0;
  bool end_marker_sent = false;
};

// One call of the data callback for a stream of format `f`.
void microphone_input_callback(ad::SampleFormat f, MicrophoneCallbackState& st, const ad::InputBuffer& buf);
// The data callback of format `f` over its own state (nullptr for DSD formats).
ad::InputCallback make_microphone_input_callback(ad::SampleFormat f, MicrophoneCallbackState st);
void on_microphone_stream_error(const kavlo::Error& e);

// ---- configurations -------------------------------------------------------

struct CachedMicrophoneConfig {
  ad::StreamConfig config;
  ad::SampleFormat sample_format = ad::SampleFormat::F32;
  bool operator==(const CachedMicrophoneConfig&) const = default;
  std::string debug() const;
};

struct MicrophoneStreamConfig {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  std::string buffer_size;  // "Default" or "Fixed(n)"
  std::string sample_format;
  static MicrophoneStreamConfig from(const CachedMicrophoneConfig& c);
  std::string debug() const;
  bool operator==(const MicrophoneStreamConfig&) const = default;
};

enum class DeviceSelection : uint8_t { SystemDefault, Selected };
const char* device_selection_text(DeviceSelection s);  // "system_default" / "selected"

inline constexpr const char* kUnsupportedStreamConfigurationCode = "unsupported_stream_configuration";
inline constexpr const char* kNoInputDeviceCode = "no_input_device";

struct UnsupportedStreamConfiguration {
  DeviceSelection device_selection = DeviceSelection::SystemDefault;
  std::optional<MicrophoneStreamConfig> attempted_config;
  std::vector<MicrophoneStreamConfig> attempted_configs;

  std::string message() const;
  std::string debug() const;
  kavlo::Error to_error() const { return kavlo::Error(message(), kUnsupportedStreamConfigurationCode); }
};
// True when `e` or any error of its cause chain is an UnsupportedStreamConfiguration.
bool is_unsupported_stream_configuration(const kavlo::Error& e);

// NoInputDeviceError: "No input device available", code kNoInputDeviceCode.
kavlo::Error no_input_device_error();

// Reads the device's default input configuration (buffer size default).
kavlo::Result<CachedMicrophoneConfig> query_default_input_config(const ad::Device& device);

struct OpenedMicrophoneStream {
  std::unique_ptr<ad::Stream> stream;
  CachedMicrophoneConfig config;
};

// The configuration cascade: cached, device default, supported enumeration.
kavlo::Result<OpenedMicrophoneStream> open_microphone_stream_cascade(
    ad::Device& device, DeviceSelection selection, const kavlo::Sender<MicrophoneMessage>& tx,
    const std::shared_ptr<std::atomic<bool>>& running, const std::optional<CachedMicrophoneConfig>& cached);

// ---- the process-wide config cache ----------------------------------------

std::optional<CachedMicrophoneConfig> microphone_config_cache_get();
void microphone_config_cache_store(const CachedMicrophoneConfig& c);
void microphone_config_cache_clear();
// Replaces the cache with the default input device's default configuration
// (empty when it cannot be read). Never fails.
void warm_up_microphone_device_cache();

// ---- the recorder ---------------------------------------------------------

struct InputDeviceInfo {
  std::string name;
  bool is_default = false;
  bool operator==(const InputDeviceInfo&) const = default;
};

class MicrophoneRecorder final : public AudioTrack {
 public:
  MicrophoneRecorder(kavlo::Sender<MicrophoneMessage> tx, kavlo::Receiver<MicrophoneMessage> rx,
                     std::optional<std::string> requested_name, std::unique_ptr<ad::Stream> stream,
                     std::shared_ptr<std::atomic<bool>> running, uint32_t sample_rate);
  ~MicrophoneRecorder() override;

  RecvResult recv_first_chunk() override;
  RecvResult recv_chunk() override;
  void stop() override;
  std::optional<AudioTrackBacklog> backlog() override;

  uint32_t sample_rate() const { return sample_rate_; }

 private:
  RecvResult receive(int wait_seconds);

  kavlo::Sender<MicrophoneMessage> tx_;
  kavlo::Receiver<MicrophoneMessage> rx_;
  ChunkConsistencyWindow window_;
  std::optional<std::string> requested_name_;
  std::unique_ptr<ad::Stream> stream_;
  std::shared_ptr<std::atomic<bool>> running_;
  uint64_t last_chunk_len_ = 0;
  uint32_t sample_rate_;
};

// Opens the named input device (or the system default) and returns a running recorder.
kavlo::Result<std::unique_ptr<AudioTrack>> microphone_recorder_new(std::optional<std::string> device_name);
// Input devices in platform order, marked default by name; empty when enumeration fails.
std::vector<InputDeviceInfo> list_input_devices();
// The device's name, or nullopt when it cannot be read.
std::optional<std::string> input_device_name(const ad::Device& device);
// The first input device called `name`, in platform order (nullptr when none
// is; devices whose name cannot be read are skipped). Fails when the devices
// cannot be enumerated.
kavlo::Result<std::shared_ptr<ad::Device>> find_input_device(ad::Host& host, const std::string& name);

// The microphone hook lent to the session runtime.
class MicrophoneRecorderFactory {
 public:
  virtual ~MicrophoneRecorderFactory() = default;
  virtual kavlo::Result<std::unique_ptr<AudioTrack>> microphone_recorder_new(
      std::optional<std::string> device_name) = 0;
  virtual std::vector<InputDeviceInfo> list_input_devices() = 0;
  virtual void warmup() = 0;
};

// The factory over this module; `start_device_monitor` (once-guarded by its
// owner) is called after every cache warm-up.
class DefaultMicrophoneRecorderFactory final : public MicrophoneRecorderFactory {
 public:
  explicit DefaultMicrophoneRecorderFactory(std::function<void()> start_device_monitor = {})
      : start_device_monitor_(std::move(start_device_monitor)) {}
  kavlo::Result<std::unique_ptr<AudioTrack>> microphone_recorder_new(std::optional<std::string> device_name) override;
  std::vector<InputDeviceInfo> list_input_devices() override;
  void warmup() override;

 private:
  std::function<void()> start_device_monitor_;
};

}  // namespace vantro::voice_engine::record
