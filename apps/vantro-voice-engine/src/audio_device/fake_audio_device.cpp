/*
 * Simulates audio devices in memory so that stream code can run without hardware. A FakeAudioHost
 * lists FakeDevices; building a stream on one records the attempt, applies any scripted failure
 * and creates a FakeStreamState shared by two sides. The caller owns a FakeStream that plays,
 * pauses and finally releases it, while the test drives the same state through deliver(),
 * pull_output() and raise_error(). The device keeps each state it built, so a test can still
 * inspect it after the stream is gone.
 */
#include "vantro/voice_engine/audio_device/fake_audio_device.hpp"

#include <fmt/format.h>

namespace vantro::voice_engine::audio_device {

bool FakeStreamState::deliver(const void* data, size_t samples, uint64_t capture_ns) {
  std::lock_guard lk(mu_);
  // False tells the test that the buffer went nowhere: the stream was released, is not playing or
  // has no input callback.
  if (released_ || !playing_ || !input_cb_) return false;
  // The callback runs with mu_ held, so releasing the stream from another thread waits for it to
  // finish, and no callback starts afterwards.
  input_cb_(InputBuffer{data, samples, capture_ns});
  return true;
}

bool FakeStreamState::pull_output(void* data, size_t samples) {
  std::lock_guard lk(mu_);
  if (released_ || !playing_ || !output_cb_) return false;
  output_cb_(data, samples);
  return true;
}

void FakeStreamState::raise_error(const kavlo::Error& e) {
  std::lock_guard lk(mu_);
  // Unlike data, an error also gets through while the stream is paused or not yet started.
  if (!released_ && error_cb_) error_cb_(e);
}

// The Stream handed to callers; releasing it releases the state's callbacks.
class FakeStream final : public Stream {
 public:
  explicit FakeStream(std::shared_ptr<FakeStreamState> st) : st_(std::move(st)) {}
  ~FakeStream() override {
    std::lock_guard lk(st_->mu_);
    st_->released_ = true;
    st_->playing_ = false;
    // The device's list keeps the state alive, so the callbacks are dropped here; otherwise
    // whatever they captured would live on with it.
    st_->input_cb_ = nullptr;
    st_->output_cb_ = nullptr;
    st_->error_cb_ = nullptr;
  }
  kavlo::Status play() override {
    std::lock_guard lk(st_->mu_);
    if (st_->play_error_) return kavlo::fail(kavlo::Error(*st_->play_error_, kBackendSpecific));
    st_->playing_ = true;
    return {};
  }
  kavlo::Status pause() override {
    std::lock_guard lk(st_->mu_);
    // Counted before the failure check, so pauses_ includes failed attempts. A failed pause leaves
    // the stream playing.
    ++st_->pauses_;
    if (st_->pause_error_) return kavlo::fail(kavlo::Error(*st_->pause_error_, kBackendSpecific));
    st_->playing_ = false;
    return {};
  }

 private:
  std::shared_ptr<FakeStreamState> st_;
};

FakeDevice::FakeDevice(std::string name, DeviceConfig default_input)
    : name_(std::move(name)), default_input_(default_input) {}

kavlo::Result<std::string> FakeDevice::name() const {
  std::lock_guard lk(mu_);
  // Only name() is affected by the flag; description() goes on showing the stored name.
  if (name_unreadable_) return kavlo::fail(kavlo::Error("device name unavailable", kBackendSpecific));
  return name_;
}

std::string FakeDevice::description() const {
  std::lock_guard lk(mu_);
  return fmt::format("FakeDevice {{ name: \"{}\" }}", name_);
}

kavlo::Result<DeviceConfig> FakeDevice::default_input_config() const {
  std::lock_guard lk(mu_);
  if (!default_input_) return kavlo::fail(kavlo::Error("no default input configuration", kBackendSpecific));
  return *default_input_;
}

kavlo::Result<std::vector<SupportedConfigRange>> FakeDevice::supported_input_configs() const {
  std::lock_guard lk(mu_);
  // Ranges set by a test win over the derived one, and a null setting makes the query fail.
  // Otherwise the default input gives a single range whose lowest and highest rate are equal, and
  // without a default input the list is empty, which makes Host::input_devices() skip the device.
  if (ranges_set_) {
    if (!ranges_) return kavlo::fail(kavlo::Error("supported configurations unavailable", kBackendSpecific));
    return *ranges_;
  }
  if (!default_input_) return std::vector<SupportedConfigRange>{};
  return std::vector<SupportedConfigRange>{{default_input_->channels, default_input_->sample_rate,
                                            default_input_->sample_rate, default_input_->sample_format}};
}

kavlo::Result<DeviceConfig> FakeDevice::default_output_config() const {
  std::lock_guard lk(mu_);
  if (!default_output_) return kavlo::fail(kavlo::Error("no default output configuration", kBackendSpecific));
  return *default_output_;
}

// Scripted failures match exactly: a request that differs only in its buffer size has another key
// and is not affected.
FakeDevice::Key FakeDevice::key(const StreamConfig& c, SampleFormat f) {
  return {c.channels, c.sample_rate, c.buffer_size.fixed, c.buffer_size.frames, f};
}

kavlo::Result<std::shared_ptr<FakeStreamState>> FakeDevice::build(const StreamConfig& config, SampleFormat format,
                                                                  bool input) {
  std::lock_guard lk(mu_);
  // Recorded before any check, so attempts() also shows the refused requests, in the order a
  // caller tried them.
  attempts_.push_back({config, format});
  auto k = key(config, format);
  if (refuse_all_ || refused_.count(k))
    return kavlo::fail(kavlo::Error("The requested stream configuration is not supported by the device.",
                                    kStreamConfigNotSupported));
  // Refusal is tested first, so a configuration that is both refused and set to fail reports
  // kStreamConfigNotSupported, not the scripted message.
  if (auto it = build_failures_.find(k); it != build_failures_.end())
    return kavlo::fail(kavlo::Error(it->second, kBackendSpecific));
  auto st = std::make_shared<FakeStreamState>();
  st->config = config;
  st->format = format;
  st->input = input;
  // A play failure lets the build succeed and only shows in play(). It is copied here, so
  // fail_play() and fail_pause() affect streams built later, not those already open.
  if (auto it = play_failures_.find(k); it != play_failures_.end()) st->play_error_ = it->second;
  st->pause_error_ = pause_failure_;
  streams_.push_back(st);
  return st;
}

kavlo::Result<std::unique_ptr<Stream>> FakeDevice::build_input_stream(const StreamConfig& config, SampleFormat format,
                                                                      InputCallback data, ErrorCallback error) {
  auto st = build(config, format, true);
  if (!st) return kavlo::fail(std::move(st.error()));
  (*st)->input_cb_ = std::move(data);
  (*st)->error_cb_ = std::move(error);
  return std::unique_ptr<Stream>(new FakeStream(*st));
}

kavlo::Result<std::unique_ptr<Stream>> FakeDevice::build_output_stream(const StreamConfig& config,
                                                                       SampleFormat format, OutputCallback data,
                                                                       ErrorCallback error) {
  auto st = build(config, format, false);
  if (!st) return kavlo::fail(std::move(st.error()));
  (*st)->output_cb_ = std::move(data);
  (*st)->error_cb_ = std::move(error);
  return std::unique_ptr<Stream>(new FakeStream(*st));
}

void FakeDevice::set_name_unreadable(bool v) { std::lock_guard lk(mu_); name_unreadable_ = v; }
void FakeDevice::set_default_input(std::optional<DeviceConfig> c) { std::lock_guard lk(mu_); default_input_ = c; }
void FakeDevice::set_default_output(std::optional<DeviceConfig> c) { std::lock_guard lk(mu_); default_output_ = c; }
// Passing nullopt means "the query fails", not "back to the derived range", because ranges_set_ is
// set either way.
void FakeDevice::set_supported_ranges(std::optional<std::vector<SupportedConfigRange>> r) {
  std::lock_guard lk(mu_);
  ranges_set_ = true;
  ranges_ = std::move(r);
}
// Only the presence of the key matters to build().
void FakeDevice::refuse(const StreamConfig& c, SampleFormat f) { std::lock_guard lk(mu_); refused_[key(c, f)] = ""; }
// Kept apart from the single refusals, which still apply after this is switched off.
void FakeDevice::refuse_all(bool v) { std::lock_guard lk(mu_); refuse_all_ = v; }
void FakeDevice::fail_build(const StreamConfig& c, SampleFormat f, std::string m) {
  std::lock_guard lk(mu_);
  build_failures_[key(c, f)] = std::move(m);
}
void FakeDevice::fail_play(const StreamConfig& c, SampleFormat f, std::string m) {
  std::lock_guard lk(mu_);
  play_failures_[key(c, f)] = std::move(m);
}
void FakeDevice::fail_pause(std::string m) { std::lock_guard lk(mu_); pause_failure_ = std::move(m); }

std::vector<FakeBuildAttempt> FakeDevice::attempts() const { std::lock_guard lk(mu_); return attempts_; }
// The vector is a copy but the states are shared, so driving one reaches the live stream. Released
// streams stay in the list.
std::vector<std::shared_ptr<FakeStreamState>> FakeDevice::streams() const { std::lock_guard lk(mu_); return streams_; }
std::shared_ptr<FakeStreamState> FakeDevice::last_stream() const {
  std::lock_guard lk(mu_);
  return streams_.empty() ? nullptr : streams_.back();
}

kavlo::Result<std::vector<std::shared_ptr<Device>>> FakeAudioHost::devices() {
  std::lock_guard lk(mu_);
  if (enumeration_fails_) return kavlo::fail(kavlo::Error("device enumeration failed", kBackendSpecific));
  // The list is copied under the lock, so a caller can walk it while devices are added or cleared.
  return std::vector<std::shared_ptr<Device>>(devices_.begin(), devices_.end());
}
std::shared_ptr<Device> FakeAudioHost::default_input_device() { std::lock_guard lk(mu_); return default_input_; }
std::shared_ptr<Device> FakeAudioHost::default_output_device() { std::lock_guard lk(mu_); return default_output_; }

// The new device is listed but does not become the default; that takes set_default_input().
std::shared_ptr<FakeDevice> FakeAudioHost::add_device(std::string name, DeviceConfig default_input) {
  auto d = std::make_shared<FakeDevice>(std::move(name), default_input);
  std::lock_guard lk(mu_);
  devices_.push_back(d);
  return d;
}
std::shared_ptr<FakeDevice> FakeAudioHost::add_output_device(std::string name) {
  auto d = std::make_shared<FakeDevice>(std::move(name));
  // Without a default input the device reports no input ranges and so stays out of
  // Host::input_devices().
  d->set_default_input(std::nullopt);
  std::lock_guard lk(mu_);
  devices_.push_back(d);
  return d;
}
// The device is not added to the list, so a default that devices() does not contain is possible.
void FakeAudioHost::set_default_input(std::shared_ptr<FakeDevice> d) { std::lock_guard lk(mu_); default_input_ = std::move(d); }
void FakeAudioHost::set_default_output(std::shared_ptr<FakeDevice> d) { std::lock_guard lk(mu_); default_output_ = std::move(d); }
void FakeAudioHost::set_enumeration_fails(bool v) { std::lock_guard lk(mu_); enumeration_fails_ = v; }
// enumeration_fails_ keeps its value, and a device that a test or stream user still holds stays
// usable.
void FakeAudioHost::clear() {
  std::lock_guard lk(mu_);
  devices_.clear();
  default_input_.reset();
  default_output_.reset();
}

}  // namespace vantro::voice_engine::audio_device
