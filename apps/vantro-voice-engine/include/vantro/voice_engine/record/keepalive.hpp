// Bluetooth microphone keepalive: while the default input is a Bluetooth
// device, a silent input stream is held open until 60 s after the last
// microphone activity so the headset's hands-free link stays up.
//
// One process-wide worker thread ("mic-keepalive") fed by an unbounded
// command channel; the worker's state machine is KeepaliveWorker.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "kavlo/base/channel.hpp"
#include "kavlo/base/error.hpp"
#include "vantro/voice_engine/audio_device/audio_device.hpp"

namespace vantro::voice_engine::record {

inline constexpr const char* kKeepaliveTarget = "vantro_voice_engine::record::keepalive";
inline constexpr std::chrono::seconds kKeepaliveWindow{60};

struct KeepaliveDeviceActivity {
  std::optional<std::string> device_name;
};
struct KeepaliveTopologyChanged {};
struct KeepaliveSetEnabled {
  bool enabled = true;
};
using KeepaliveCommand = std::variant<KeepaliveDeviceActivity, KeepaliveTopologyChanged, KeepaliveSetEnabled>;

// The worker's state, driven by commands and deadline expiries.
class KeepaliveWorker {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  void handle(const KeepaliveCommand& cmd, TimePoint now);
  // The deadline passed.
  void expire();
  // Channel closed: release everything.
  void shut_down();

  std::optional<TimePoint> deadline() const { return deadline_; }
  bool enabled() const { return enabled_; }
  bool stream_open() const { return stream_ != nullptr; }

 private:
  // The device a refresh would hold open: the one named (the first of that
  // name), else the default input.
  struct Choice {
    std::shared_ptr<audio_device::Device> device;
    bool is_default = false;          // it is the system's default input
    std::optional<std::string> name;  // the name it was found by
  };
  static kavlo::Result<Choice> choose_device(const std::optional<std::string>& name);
  // Whether the chosen device's transport is Bluetooth (failures count as not).
  static bool is_bluetooth(const Choice& choice);
  static kavlo::Result<std::unique_ptr<audio_device::Stream>> open_stream(audio_device::Device& device);
  void refresh(const std::optional<std::string>& name);

  bool enabled_ = true;
  std::unique_ptr<audio_device::Stream> stream_;
  std::optional<TimePoint> deadline_;
};

// The worker loop over a receiver; returns when every sender is gone.
void run_microphone_keepalive(kavlo::Receiver<KeepaliveCommand> rx);

// The process-wide sender (starting the worker on first use).
kavlo::Result<kavlo::Sender<KeepaliveCommand>> keepalive_sender();
// Senders: each starts the worker when needed and ignores a failed send.
void notify_mic_keepalive_device(std::optional<std::string> device_name);
void notify_mic_keepalive_topology_changed();
void set_microphone_keepalive_enabled(bool enabled);

void on_keepalive_stream_error(const kavlo::Error& e);

}  // namespace vantro::voice_engine::record
