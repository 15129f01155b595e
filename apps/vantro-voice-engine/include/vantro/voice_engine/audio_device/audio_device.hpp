// Audio device facility: devices, their input configurations, and input and
// output streams that call back with interleaved buffers.
//
// One interface, two implementations: PortAudio (the real devices of this
// machine) and FakeAudioHost (scripted, for tests). The process-wide host is
// PortAudio's until set_host() replaces it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kavlo/base/error.hpp"

namespace vantro::voice_engine::audio_device {

enum class SampleFormat : uint8_t {
  I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64, DsdU8, DsdU16, DsdU32
};
// "I8" ... "DsdU32".
std::string_view sample_format_name(SampleFormat f);
// Bytes of one sample in memory (I24/U24 are held in 32-bit words).
size_t sample_format_bytes(SampleFormat f);
bool is_dsd(SampleFormat f);

struct BufferSize {
  bool fixed = false;
  uint32_t frames = 0;
  static BufferSize Default() { return {}; }
  static BufferSize Fixed(uint32_t n) { return {true, n}; }
  bool operator==(const BufferSize&) const = default;
};

struct StreamConfig {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  BufferSize buffer_size;
  bool operator==(const StreamConfig&) const = default;
};

// A device's default configuration for a direction.
struct DeviceConfig {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  SampleFormat sample_format = SampleFormat::F32;
  bool operator==(const DeviceConfig&) const = default;
};

struct SupportedConfigRange {
  uint16_t channels = 0;
  uint32_t min_sample_rate = 0;
  uint32_t max_sample_rate = 0;
  SampleFormat sample_format = SampleFormat::F32;
};

// Error codes of the facility (kavlo::Error::code()).
inline constexpr const char* kStreamConfigNotSupported = "stream_config_not_supported";
inline constexpr const char* kDeviceNotAvailable = "device_not_available";
inline constexpr const char* kBackendSpecific = "backend_specific";

// One device buffer handed to an input callback.
struct InputBuffer {
  const void* data = nullptr;  // interleaved samples of the stream's format
  size_t samples = 0;          // total samples (frames x channels)
  // Capture instant of the buffer's first frame on the host clock
  // (kavlo::platform::host_clock_nanos), in nanoseconds (never below zero).
  uint64_t capture_ns = 0;
};
using InputCallback = std::function<void(const InputBuffer&)>;
// Fills `data` with `samples` interleaved samples of the stream's format.
using OutputCallback = std::function<void(void* data, size_t samples)>;
using ErrorCallback = std::function<void(const kavlo::Error&)>;

// A built stream. Destroying it stops and closes it.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual kavlo::Status play() = 0;
  virtual kavlo::Status pause() = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual kavlo::Result<std::string> name() const = 0;
  // Debug description ("Device { name: ..., index: ... }").
  virtual std::string description() const = 0;
  virtual kavlo::Result<DeviceConfig> default_input_config() const = 0;
  virtual kavlo::Result<std::vector<SupportedConfigRange>> supported_input_configs() const = 0;
  virtual kavlo::Result<DeviceConfig> default_output_config() const = 0;
  virtual kavlo::Result<std::unique_ptr<Stream>> build_input_stream(const StreamConfig& config,
                                                                    SampleFormat format,
                                                                    InputCallback data,
                                                                    ErrorCallback error) = 0;
  virtual kavlo::Result<std::unique_ptr<Stream>> build_output_stream(const StreamConfig& config,
                                                                     SampleFormat format,
                                                                     OutputCallback data,
                                                                     ErrorCallback error) = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  // Every device, in platform order.
  virtual kavlo::Result<std::vector<std::shared_ptr<Device>>> devices() = 0;
  // Devices with at least one supported input configuration, in platform order.
  virtual kavlo::Result<std::vector<std::shared_ptr<Device>>> input_devices();
  // nullptr when there is none (or it cannot be read).
  virtual std::shared_ptr<Device> default_input_device() = 0;
  virtual std::shared_ptr<Device> default_output_device() = 0;
};

Host& host();
std::shared_ptr<Host> shared_host();
// Replaces the process-wide host (nullptr restores PortAudio).
void set_host(std::shared_ptr<Host> h);

// The PortAudio host (initialised on first use).
std::shared_ptr<Host> portaudio_host();

}  // namespace vantro::voice_engine::audio_device
