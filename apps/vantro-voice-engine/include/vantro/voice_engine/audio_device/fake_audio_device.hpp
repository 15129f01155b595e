// Scripted audio devices for tests: configurations, refusals and failures are
// set per device, and tests push buffers into the streams that were built.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>

#include "vantro/voice_engine/audio_device/audio_device.hpp"

namespace vantro::voice_engine::audio_device {

// The state of one stream built by a FakeDevice; it outlives the stream so
// tests can see that it was released.
class FakeStreamState {
 public:
  StreamConfig config;
  SampleFormat format = SampleFormat::F32;
  bool input = true;

  // Calls the stream's data callback with `samples` interleaved samples (when
  // the stream is playing and not released). Returns whether it was called.
  bool deliver(const void* data, size_t samples, uint64_t capture_ns);
  template <typename T>
  bool deliver(const std::vector<T>& interleaved, uint64_t capture_ns) {
    return deliver(interleaved.data(), interleaved.size(), capture_ns);
  }
  // Fills an output buffer of `samples` through the data callback.
  bool pull_output(void* data, size_t samples);
  // Calls the error callback.
  void raise_error(const kavlo::Error& e);

  bool playing() const { return playing_; }
  bool released() const { return released_; }
  int pauses() const { return pauses_; }

 private:
  friend class FakeDevice;
  friend class FakeStream;
  std::mutex mu_;
  InputCallback input_cb_;
  OutputCallback output_cb_;
  ErrorCallback error_cb_;
  std::atomic<bool> playing_{false};
  std::atomic<bool> released_{false};
  std::atomic<int> pauses_{0};
  std::optional<std::string> play_error_;
  std::optional<std::string> pause_error_;
};

struct FakeBuildAttempt {
  StreamConfig config;
  SampleFormat format;
};

class FakeDevice : public Device, public std::enable_shared_from_this<FakeDevice> {
 public:
  explicit FakeDevice(std::string name, DeviceConfig default_input = {1, 48000, SampleFormat::F32});

  kavlo::Result<std::string> name() const override;
  std::string description() const override;
  kavlo::Result<DeviceConfig> default_input_config() const override;
  kavlo::Result<std::vector<SupportedConfigRange>> supported_input_configs() const override;
  kavlo::Result<DeviceConfig> default_output_config() const override;
  kavlo::Result<std::unique_ptr<Stream>> build_input_stream(const StreamConfig& config, SampleFormat format,
                                                            InputCallback data, ErrorCallback error) override;
  kavlo::Result<std::unique_ptr<Stream>> build_output_stream(const StreamConfig& config, SampleFormat format,
                                                             OutputCallback data, ErrorCallback error) override;

  // --- scripting ---
  void set_name_unreadable(bool v);
  void set_default_input(std::optional<DeviceConfig> c);  // nullopt: the query fails
  void set_default_output(std::optional<DeviceConfig> c);
  // Supported input ranges; nullopt makes the query fail. By default one
  // range covering the default input configuration (none without one).
  void set_supported_ranges(std::optional<std::vector<SupportedConfigRange>> r);
  // Builds of this configuration fail with kStreamConfigNotSupported.
  void refuse(const StreamConfig& c, SampleFormat f);
  // Every build fails with kStreamConfigNotSupported.
  void refuse_all(bool v);
  // Builds of this configuration fail with another error.
  void fail_build(const StreamConfig& c, SampleFormat f, std::string message);
  // Streams of this configuration fail to start.
  void fail_play(const StreamConfig& c, SampleFormat f, std::string message);
  void fail_pause(std::string message);

  // --- observation ---
  std::vector<FakeBuildAttempt> attempts() const;
  std::vector<std::shared_ptr<FakeStreamState>> streams() const;
  std::shared_ptr<FakeStreamState> last_stream() const;

 private:
  using Key = std::tuple<uint16_t, uint32_t, bool, uint32_t, SampleFormat>;
  static Key key(const StreamConfig& c, SampleFormat f);
  kavlo::Result<std::shared_ptr<FakeStreamState>> build(const StreamConfig& config, SampleFormat format, bool input);

  mutable std::mutex mu_;
  std::string name_;
  bool name_unreadable_ = false;
  std::optional<DeviceConfig> default_input_;
  std::optional<DeviceConfig> default_output_{DeviceConfig{2, 48000, SampleFormat::F32}};
  bool ranges_set_ = false;
  std::optional<std::vector<SupportedConfigRange>> ranges_;
  std::map<Key, std::string> refused_;
  bool refuse_all_ = false;
  std::map<Key, std::string> build_failures_;
  std::map<Key, std::string> play_failures_;
  std::optional<std::string> pause_failure_;
  std::vector<FakeBuildAttempt> attempts_;
  std::vector<std::shared_ptr<FakeStreamState>> streams_;
};

class FakeAudioHost : public Host {
 public:
  kavlo::Result<std::vector<std::shared_ptr<Device>>> devices() override;
  std::shared_ptr<Device> default_input_device() override;
  std::shared_ptr<Device> default_output_device() override;

  std::shared_ptr<FakeDevice> add_device(std::string name,
                                         DeviceConfig default_input = {1, 48000, SampleFormat::F32});
  // An output-only device (no input configuration).
  std::shared_ptr<FakeDevice> add_output_device(std::string name);
  void set_default_input(std::shared_ptr<FakeDevice> d);  // nullptr: none
  void set_default_output(std::shared_ptr<FakeDevice> d);
  void set_enumeration_fails(bool v);
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<FakeDevice>> devices_;
  std::shared_ptr<FakeDevice> default_input_;
  std::shared_ptr<FakeDevice> default_output_;
  bool enumeration_fails_ = false;
};

}  // namespace vantro::voice_engine::audio_device
