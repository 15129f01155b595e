#include "vantro/voice_engine/record/keepalive.hpp"

#include <mutex>

#include "kavlo/base/log.hpp"
#include "kavlo/base/thread.hpp"
#include "kavlo/platform/coreaudio.hpp"
#include "vantro/voice_engine/record/microphone.hpp"

namespace vantro::voice_engine::record {

namespace ca = kavlo::platform::coreaudio;
namespace ad = vantro::voice_engine::audio_device;

namespace {
constexpr int64_t kWindowSecs = 60;
}

void on_keepalive_stream_error(const kavlo::Error& e) {
  KLOG_ERROR(kKeepaliveTarget, "microphone keepalive stream error", {{"error", e.display()}});
}

kavlo::Result<std::unique_ptr<ad::Stream>> KeepaliveWorker::open_stream(const std::optional<std::string>& name) {
  auto host_ref = ad::shared_host();
  auto& host = *host_ref;
  std::shared_ptr<ad::Device> device;
  if (name) {
    auto devices = host.input_devices();
    if (!devices) return kavlo::fail(std::move(devices.error()));
    for (auto& d : *devices) {
      auto n = input_device_name(*d);
      if (n && *n == *name) {
        device = d;
        break;
      }
    }
    if (!device) device = host.default_input_device();
    if (!device) return kavlo::fail("no input device available");
  } else {
    device = host.default_input_device();
    if (!device) return kavlo::fail("no default input device available");
  }
  auto cfg = device->default_input_config();
  if (!cfg) return kavlo::fail(std::move(cfg.error()));
  if (ad::is_dsd(cfg->sample_format))
    return kavlo::failf("unsupported sample format for keepalive: {}", ad::sample_format_name(cfg->sample_format));
  auto stream = device->build_input_stream({cfg->channels, cfg->sample_rate, ad::BufferSize::Default()},
                                           cfg->sample_format, [](const ad::InputBuffer&) {},
                                           on_keepalive_stream_error);
  if (!stream) return kavlo::fail(std::move(stream.error()));
  if (auto p = (*stream)->play(); !p) return kavlo::fail(std::move(p.error()));  // released on return
  return std::move(*stream);
}

void KeepaliveWorker::refresh(const std::optional<std::string>& name) {
  auto hal_ref = ca::shared_hal();
  auto& hal = *hal_ref;
  bool bluetooth = false;
  uint32_t device = 0;
  ca::OSStatus st = hal.get_property_u32(
      ca::kAudioObjectSystemObject,
      {ca::kAudioHardwarePropertyDefaultInputDevice, ca::kAudioObjectPropertyScopeGlobal,
       ca::kAudioObjectPropertyElementMain},
      device);
  if (st != ca::kAudioHardwareNoError || device == ca::kAudioObjectUnknown) {
    KLOG_DEBUG(kKeepaliveTarget, "keepalive: failed to query default input device", {{"status", int64_t(st)}});
  } else {
    uint32_t transport = 0;
    st = hal.get_property_u32(device,
                              {ca::kAudioDevicePropertyTransportType, ca::kAudioObjectPropertyScopeGlobal,
                               ca::kAudioObjectPropertyElementMain},
                              transport);
    if (st != ca::kAudioHardwareNoError)
      KLOG_DEBUG(kKeepaliveTarget, "keepalive: failed to query transport type", {{"status", int64_t(st)}});
    else
      bluetooth = transport == ca::kAudioDeviceTransportTypeBluetooth ||
                  transport == ca::kAudioDeviceTransportTypeBluetoothLE;
  }
  if (!bluetooth) {
    KLOG_DEBUG(kKeepaliveTarget, "microphone keepalive refresh: default input is not Bluetooth, skipping");
    return;
  }
  auto s = open_stream(name);
  if (s) {
    stream_ = std::move(*s);
    KLOG_INFO(kKeepaliveTarget, "microphone keepalive opened (Bluetooth input)",
              {{"device_name", name ? *name : std::string("none")}, {"window_secs", kWindowSecs}});
  } else {
    KLOG_WARN(kKeepaliveTarget, "failed to open microphone keepalive stream", {{"error", s.error().display()}});
  }
}

void KeepaliveWorker::handle(const KeepaliveCommand& cmd, TimePoint now) {
  if (std::holds_alternative<KeepaliveTopologyChanged>(cmd)) {
    if (stream_) {
      KLOG_INFO(kKeepaliveTarget, "microphone keepalive closing: audio device topology changed");
      stream_.reset();
    }
    deadline_.reset();
    return;
  }
  if (auto* s = std::get_if<KeepaliveSetEnabled>(&cmd)) {
    if (s->enabled == enabled_) return;
    if (!s->enabled) {
      enabled_ = false;
      if (stream_) {
        KLOG_INFO(kKeepaliveTarget, "microphone keepalive disabled by user, releasing SCO");
        stream_.reset();
        deadline_.reset();
      }
    } else {
      KLOG_INFO(kKeepaliveTarget, "microphone keepalive enabled by user");
      enabled_ = true;
    }
    return;
  }
  const auto& activity = std::get<KeepaliveDeviceActivity>(cmd);
  if (!enabled_) {
    KLOG_DEBUG(kKeepaliveTarget, "microphone keepalive refresh ignored: disabled by user");
    return;
  }
  if (stream_)
    KLOG_DEBUG(kKeepaliveTarget, "microphone keepalive deadline refreshed", {{"window_secs", kWindowSecs}});
  else
    refresh(activity.device_name);
  deadline_ = now + kKeepaliveWindow;
}

void KeepaliveWorker::expire() {
  if (stream_) {
    KLOG_INFO(kKeepaliveTarget, "microphone keepalive expired, releasing SCO", {{"window_secs", kWindowSecs}});
    stream_.reset();
  }
  deadline_.reset();
}

void KeepaliveWorker::shut_down() {
  KLOG_INFO(kKeepaliveTarget, "microphone keepalive worker shutting down");
  stream_.reset();
  deadline_.reset();
}

void run_microphone_keepalive(kavlo::Receiver<KeepaliveCommand> rx) {
  KeepaliveWorker w;
  while (true) {
    auto now = std::chrono::steady_clock::now();
    auto until = w.deadline().value_or(now + std::chrono::seconds(86400));
    auto r = rx.recv_deadline(until);
    if (r) {
      w.handle(*r, std::chrono::steady_clock::now());
      continue;
    }
    if (r.error() == kavlo::RecvError::Disconnected) {
      w.shut_down();
      return;
    }
    if (w.deadline() && std::chrono::steady_clock::now() >= *w.deadline()) w.expire();
  }
}

namespace {
// The slot is never emptied nor destroyed, so the worker lives as long as the process.
std::mutex& g_slot_mu = *new std::mutex;
std::optional<kavlo::Sender<KeepaliveCommand>>& g_slot = *new std::optional<kavlo::Sender<KeepaliveCommand>>;

void send(KeepaliveCommand cmd) {
  auto tx = keepalive_sender();
  if (tx) (void)tx->try_send(std::move(cmd));
}
}  // namespace

kavlo::Result<kavlo::Sender<KeepaliveCommand>> keepalive_sender() {
  std::lock_guard lk(g_slot_mu);
  if (g_slot) return *g_slot;
  auto [tx, rx] = kavlo::make_channel<KeepaliveCommand>(kUnbounded);
  try {
    auto t = kavlo::spawn_named("mic-keepalive", [rx = std::move(rx)]() mutable { run_microphone_keepalive(std::move(rx)); });
    t.detach();
  } catch (const std::exception&) {
    return kavlo::fail("failed to spawn microphone keepalive thread");
  }
  g_slot = tx;
  return tx;
}

void notify_mic_keepalive_device(std::optional<std::string> device_name) {
  send(KeepaliveDeviceActivity{std::move(device_name)});
}
void notify_mic_keepalive_topology_changed() { send(KeepaliveTopologyChanged{}); }
void set_microphone_keepalive_enabled(bool enabled) { send(KeepaliveSetEnabled{enabled}); }

}  // namespace vantro::voice_engine::record
