/*
 * Holds an input stream open on a Bluetooth microphone for a time window after each reported
 * activity and throws its audio away. The notify and set functions at the end post commands
 * through keepalive_sender, which starts one detached worker thread on first use. That thread
 * waits for a command or for the deadline, then calls handle, expire or shut_down on its
 * KeepaliveWorker. The worker's stream, deadline and enabled flag are local to that thread and
 * need no lock, while the shared sender slot is guarded by a mutex.
 */
#include "vantro/voice_engine/record/keepalive.hpp"

#include <mutex>
#include <vector>

#include "kavlo/base/log.hpp"
#include "kavlo/base/thread.hpp"
#include "kavlo/platform/coreaudio.hpp"
#include "vantro/voice_engine/record/microphone.hpp"

namespace vantro::voice_engine::record {

namespace ca = kavlo::platform::coreaudio;
namespace ad = vantro::voice_engine::audio_device;

namespace {
// Appears only in log fields; the real deadline uses kKeepaliveWindow, so the two have to be
// changed together.
constexpr int64_t kWindowSecs = 60;
}

// Logs and nothing more: the worker keeps holding the stream until expiry, a topology change, a
// disable or shutdown.
void on_keepalive_stream_error(const kavlo::Error& e) {
  KLOG_ERROR(kKeepaliveTarget, "microphone keepalive stream error", {{"error", e.display()}});
}

namespace {

ca::AudioObjectPropertyAddress global(ca::AudioObjectPropertySelector selector) {
  return {selector, ca::kAudioObjectPropertyScopeGlobal, ca::kAudioObjectPropertyElementMain};
}

// The HAL object of the audio device called `name`, among the system's devices.
std::optional<ca::AudioObjectID> hal_device_named(ca::Hal& hal, const std::string& name) {
  // The HAL is asked twice, first for the byte size of the device list and then for the list
  // itself.
  uint32_t size = 0;
  if (hal.get_property_data_size(ca::kAudioObjectSystemObject, global(ca::kAudioHardwarePropertyDevices), size) !=
      ca::kAudioHardwareNoError)
    return std::nullopt;
  std::vector<ca::AudioObjectID> ids(size / sizeof(ca::AudioObjectID));
  uint32_t io_size = uint32_t(ids.size() * sizeof(ca::AudioObjectID));
  if (ids.empty() || hal.get_property_data(ca::kAudioObjectSystemObject, global(ca::kAudioHardwarePropertyDevices),
                                           io_size, ids.data()) != ca::kAudioHardwareNoError)
    return std::nullopt;
  // On return io_size holds the bytes actually written. The list can shrink between the two calls,
  // and the unused tail would otherwise be read as device ids.
  ids.resize(io_size / sizeof(ca::AudioObjectID));
  for (ca::AudioObjectID id : ids) {
    std::optional<std::string> n;
    // A device whose name cannot be read is skipped, and the first match wins when two devices
    // share a name.
    if (hal.get_property_string(id, global(ca::kAudioObjectPropertyName), n) == ca::kAudioHardwareNoError && n &&
        *n == name)
      return id;
  }
  return std::nullopt;
}

}  // namespace

// Without a name the default input is chosen. A name that matches no device also falls back to the
// default, and it is an error if there is no default either. A failed device search is returned as
// an error, without fallback.
kavlo::Result<KeepaliveWorker::Choice> KeepaliveWorker::choose_device(const std::optional<std::string>& name) {
  auto host_ref = ad::shared_host();
  auto& host = *host_ref;
  auto default_device = host.default_input_device();
  std::shared_ptr<ad::Device> device;
  if (name) {
    auto found = find_input_device(host, *name);
    if (!found) return kavlo::fail(std::move(found.error()));
    device = *found;
    if (!device && !default_device) return kavlo::fail("no input device available");
  } else if (!default_device) {
    return kavlo::fail("no default input device available");
  }
  // The name is left empty even if one was requested, because the device chosen is not the one
  // that name refers to.
  if (!device) return Choice{default_device, true, std::nullopt};
  // A device found by name is the default input when it carries the default's name.
  auto default_name = default_device ? input_device_name(*default_device) : std::nullopt;
  // Both sides are optionals, so the first test keeps a missing default name from counting as a
  // match.
  return Choice{device, default_name && default_name == name, name};
}

// Each failed query answers false, so a device whose transport is unknown is not held open.
bool KeepaliveWorker::is_bluetooth(const Choice& choice) {
  auto hal_ref = ca::shared_hal();
  auto& hal = *hal_ref;
  uint32_t device = 0;
  // The default device is looked up through its own HAL property, which avoids matching by name.
  if (choice.is_default || !choice.name) {
    ca::OSStatus st =
        hal.get_property_u32(ca::kAudioObjectSystemObject, global(ca::kAudioHardwarePropertyDefaultInputDevice), device);
    if (st != ca::kAudioHardwareNoError || device == ca::kAudioObjectUnknown) {
      KLOG_DEBUG(kKeepaliveTarget, "keepalive: failed to query default input device", {{"status", int64_t(st)}});
      return false;
    }
  } else if (auto id = hal_device_named(hal, *choice.name)) {
    device = *id;
  } else {
    KLOG_DEBUG(kKeepaliveTarget, "keepalive: input device not found among the audio objects",
               {{"device_name", *choice.name}});
    return false;
  }
  uint32_t transport = 0;
  ca::OSStatus st = hal.get_property_u32(device, global(ca::kAudioDevicePropertyTransportType), transport);
  if (st != ca::kAudioHardwareNoError) {
    KLOG_DEBUG(kKeepaliveTarget, "keepalive: failed to query transport type", {{"status", int64_t(st)}});
    return false;
  }
  return transport == ca::kAudioDeviceTransportTypeBluetooth || transport == ca::kAudioDeviceTransportTypeBluetoothLE;
}

kavlo::Result<std::unique_ptr<ad::Stream>> KeepaliveWorker::open_stream(ad::Device& device) {
  auto cfg = device.default_input_config();
  if (!cfg) return kavlo::fail(std::move(cfg.error()));
  if (ad::is_dsd(cfg->sample_format))
    return kavlo::failf("unsupported sample format for keepalive: {}", ad::sample_format_name(cfg->sample_format));
  // The stream only has to run to keep the device in use, so the data callback discards its
  // buffers.
  auto stream = device.build_input_stream({cfg->channels, cfg->sample_rate, ad::BufferSize::Default()},
                                          cfg->sample_format, [](const ad::InputBuffer&) {},
                                          on_keepalive_stream_error);
  if (!stream) return kavlo::fail(std::move(stream.error()));
  if (auto p = (*stream)->play(); !p) return kavlo::fail(std::move(p.error()));  // released on return
  return std::move(*stream);
}

// The device to hold is chosen first and then judged: what must be
// Bluetooth is the device the stream opens, which is not the default input
// when the recorder asked for another device by name.
void KeepaliveWorker::refresh(const std::optional<std::string>& name) {
  auto choice = choose_device(name);
  if (!choice)
    KLOG_DEBUG(kKeepaliveTarget, "keepalive: no input device to hold open", {{"error", choice.error().display()}});
  // The missing-choice test has to come first, since is_bluetooth dereferences the choice.
  if (!choice || !is_bluetooth(*choice)) {
    KLOG_DEBUG(kKeepaliveTarget, "microphone keepalive refresh: default input is not Bluetooth, skipping");
    return;
  }
  auto s = open_stream(*choice->device);
  if (s) {
    // stream_ is set only on success. After a failure it stays empty, so the next activity tries
    // again.
    stream_ = std::move(*s);
    KLOG_INFO(kKeepaliveTarget, "microphone keepalive opened (Bluetooth input)",
              {{"device_name", name ? *name : std::string("none")}, {"window_secs", kWindowSecs}});
  } else {
    KLOG_WARN(kKeepaliveTarget, "failed to open microphone keepalive stream", {{"error", s.error().display()}});
  }
}

// Topology changes are handled even while disabled, and now is the time from which a new deadline
// counts.
void KeepaliveWorker::handle(const KeepaliveCommand& cmd, TimePoint now) {
  if (std::holds_alternative<KeepaliveTopologyChanged>(cmd)) {
    if (stream_) {
      KLOG_INFO(kKeepaliveTarget, "microphone keepalive closing: audio device topology changed");
      // The device behind the stream may be gone or no longer the right one. The next activity
      // chooses afresh.
      stream_.reset();
    }
    deadline_.reset();
    return;
  }
  if (auto* s = std::get_if<KeepaliveSetEnabled>(&cmd)) {
    // Repeating the current setting changes nothing and logs nothing.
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
      // Enabling opens no stream by itself; that waits for the next device activity.
      enabled_ = true;
    }
    return;
  }
  // The one alternative left. A new command type needs its own branch above, or this std::get
  // throws.
  const auto& activity = std::get<KeepaliveDeviceActivity>(cmd);
  if (!enabled_) {
    KLOG_DEBUG(kKeepaliveTarget, "microphone keepalive refresh ignored: disabled by user");
    return;
  }
  // A stream already held is kept and only its deadline moves, whichever device the activity
  // names.
  if (stream_)
    KLOG_DEBUG(kKeepaliveTarget, "microphone keepalive deadline refreshed", {{"window_secs", kWindowSecs}});
  else
    refresh(activity.device_name);
  // Set even when refresh opened nothing; expire() then just clears it without logging.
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
    // With no deadline the wait is capped at a day, after which the loop simply waits again.
    auto until = w.deadline().value_or(now + std::chrono::seconds(86400));
    auto r = rx.recv_deadline(until);
    if (r) {
      // The clock is read again because the receive may have blocked for a long time; the earlier
      // value would shorten the new window.
      w.handle(*r, std::chrono::steady_clock::now());
      continue;
    }
    if (r.error() == kavlo::RecvError::Disconnected) {
      w.shut_down();
      return;
    }
    // A timeout can also come from the one-day wait, when there is nothing to expire.
    if (w.deadline() && std::chrono::steady_clock::now() >= *w.deadline()) w.expire();
  }
}

namespace {
// The slot is never emptied nor destroyed, so the worker lives as long as the process.
std::mutex& g_slot_mu = *new std::mutex;
std::optional<kavlo::Sender<KeepaliveCommand>>& g_slot = *new std::optional<kavlo::Sender<KeepaliveCommand>>;

void send(KeepaliveCommand cmd) {
  auto tx = keepalive_sender();
  // Notifications are best effort: a missing worker or a failed send is ignored.
  if (tx) (void)tx->try_send(std::move(cmd));
}
}  // namespace

kavlo::Result<kavlo::Sender<KeepaliveCommand>> keepalive_sender() {
  // Held through the spawn, so two first callers at once cannot start two workers.
  std::lock_guard lk(g_slot_mu);
  if (g_slot) return *g_slot;
  auto [tx, rx] = kavlo::make_channel<KeepaliveCommand>(kUnbounded);
  try {
    auto t = kavlo::spawn_named("mic-keepalive", [rx = std::move(rx)]() mutable { run_microphone_keepalive(std::move(rx)); });
    t.detach();
  } catch (const std::exception&) {
    return kavlo::fail("failed to spawn microphone keepalive thread");
  }
  // Stored only after the thread has started, so a failed spawn leaves the slot empty and the next
  // call tries again.
  g_slot = tx;
  return tx;
}

void notify_mic_keepalive_device(std::optional<std::string> device_name) {
  send(KeepaliveDeviceActivity{std::move(device_name)});
}
void notify_mic_keepalive_topology_changed() { send(KeepaliveTopologyChanged{}); }
void set_microphone_keepalive_enabled(bool enabled) { send(KeepaliveSetEnabled{enabled}); }

}  // namespace vantro::voice_engine::record
