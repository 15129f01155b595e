// The microphone track and its factory.
#include <chrono>

#include <fmt/format.h>

#include "kavlo/base/log.hpp"
#include "vantro/voice_engine/record/keepalive.hpp"
#include "vantro/voice_engine/record/microphone.hpp"

namespace vantro::voice_engine::record {

// Takes over the open stream and both ends of the channel. The recorder keeps a sender of its own
// so that stop() and the destructor can queue the empty message that marks the end of the track.
MicrophoneRecorder::MicrophoneRecorder(kavlo::Sender<MicrophoneMessage> tx, kavlo::Receiver<MicrophoneMessage> rx,
                                       std::optional<std::string> requested_name,
                                       std::unique_ptr<ad::Stream> stream,
                                       std::shared_ptr<std::atomic<bool>> running, uint32_t sample_rate)
    : tx_(std::move(tx)),
      rx_(std::move(rx)),
      requested_name_(std::move(requested_name)),
      stream_(std::move(stream)),
      running_(std::move(running)),
      sample_rate_(sample_rate) {}

// Clears the shared flag and queues the end marker before releasing the stream. The explicit reset
// destroys the stream while the channel ends and the flag are still alive, whatever order the
// members are declared in.
MicrophoneRecorder::~MicrophoneRecorder() {
  KLOG_INFO(kMicrophoneTarget, "Dropping microphone stream");
  running_->store(false);
  (void)tx_.try_send(MicrophoneMessage(std::nullopt));
  notify_mic_keepalive_device(requested_name_);
  stream_.reset();
}

// Waits for one message and sorts it into three results: an error when nothing arrives in time, an
// empty optional for the end marker, or a chunk that passed the consistency window. A chunk that
// the window rejects is dropped, and the caller gets the error in its place.
RecvResult MicrophoneRecorder::receive(int wait_seconds) {
  auto r = rx_.recv_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds));
  if (!r) {
    KLOG_ERROR(kMicrophoneTarget, "Microphone audio timeout",
               {{"error_type", "microphone_audio_timeout"}, {"timeout_ms", int64_t(wait_seconds) * 1000}});
    return std::unexpected(TrackError(kavlo::Error("Microphone audio timeout", "microphone_audio_timeout")));
  }
  if (!r->has_value()) return std::optional<AudioChunk>();
  AudioChunk chunk = std::move(**r);
  // Measured after this chunk was taken out, so it counts what is still waiting. The warning
  // appears when the length is exactly 100, 200 and so on, which keeps a long backlog from logging
  // on every chunk.
  size_t q = rx_.len();
  if (q >= 100 && q % 100 == 0) KLOG_WARN(kMicrophoneTarget, fmt::format("Microphone audio buffer is backed up: {}", q));
  // Set before the consistency check, so backlog() has a chunk length to work with even if this
  // chunk is rejected.
  last_chunk_len_ = chunk.samples.size();
  if (auto rejected = window_.check(chunk.timestamp_ns, chunk.index, chunk.samples.size(), chunk.sample_rate))
    return std::unexpected(TrackError(*rejected));
  return std::optional<AudioChunk>(std::move(chunk));
}

// Allows five seconds where recv_chunk() allows one, because a device may need time to start
// delivering after it is opened.
RecvResult MicrophoneRecorder::recv_first_chunk() {
  KLOG_INFO(kMicrophoneTarget, "Waiting for microphone device to become ready (timeout: 5s)...");
  return receive(5);
}

RecvResult MicrophoneRecorder::recv_chunk() { return receive(1); }

// Does nothing once the flag is down, so a repeated call neither pauses again nor queues a second
// marker. The stream is paused, not destroyed, and a failed pause is only logged, so the end
// marker is still sent. Chunks queued earlier can be received before it.
void MicrophoneRecorder::stop() {
  if (!running_->load()) return;
  KLOG_INFO(kMicrophoneTarget, "Stopping microphone recorder");
  running_->store(false);
  if (auto p = stream_->pause(); !p)
    KLOG_ERROR(kMicrophoneTarget, fmt::format("Failed to stop microphone stream: {}", p.error().display()));
  (void)tx_.try_send(MicrophoneMessage(std::nullopt));
}

// Estimates the waiting audio by assuming that each queued chunk is as long as the last one
// received. Ten queued chunks of 480 samples at 48000 Hz give 0.1 seconds. Before the first chunk
// arrives, only the count is filled in.
std::optional<AudioTrackBacklog> MicrophoneRecorder::backlog() {
  AudioTrackBacklog b;
  b.queued_chunks = rx_.len();
  if (last_chunk_len_ != 0 && sample_rate_ != 0)
    b.buffered_seconds = double(b.queued_chunks) * double(last_chunk_len_) / double(sample_rate_);
  return b;
}

std::optional<std::string> input_device_name(const ad::Device& device) {
  auto n = device.name();
  if (!n) return std::nullopt;
  return *n;
}

// Returns the first device whose name matches exactly. A null pointer inside a successful result
// means that no device matched, while an error means that the devices could not be listed, so
// callers must check both. Devices without a readable name are passed over.
kavlo::Result<std::shared_ptr<ad::Device>> find_input_device(ad::Host& host, const std::string& name) {
  auto devices = host.input_devices();
  if (!devices) return kavlo::fail(std::move(devices.error()));
  for (auto& d : *devices) {
    auto n = input_device_name(*d);
    if (n && *n == name) return d;
  }
  return std::shared_ptr<ad::Device>();
}

// Chooses a device, opens it through the cascade and hands the stream to a new recorder. The
// channel and the running flag are made first because the stream's callback needs them from the
// moment it starts.
kavlo::Result<std::unique_ptr<AudioTrack>> microphone_recorder_new(std::optional<std::string> device_name) {
  const std::string name_field = device_name ? *device_name : std::string("none");
  KLOG_INFO(kMicrophoneTarget, "Initializing microphone recorder...",
            {{"span", "microphone_recorder_new"}, {"device_name", name_field}});
  auto requested = device_name;
  auto [tx, rx] = kavlo::make_channel<MicrophoneMessage>(kUnbounded);
  auto running = std::make_shared<std::atomic<bool>>(true);

  auto host_ref = ad::shared_host();
  auto& host = *host_ref;
  std::shared_ptr<ad::Device> device;
  if (requested) {
    // An error while listing devices is treated like a missing name: device stays null, and the
    // default device is tried next.
    if (auto found = find_input_device(host, *requested)) device = *found;
    if (device)
      KLOG_INFO(kMicrophoneTarget, "Using selected audio input device", {{"device_name", *requested}});
    else
      KLOG_WARN(kMicrophoneTarget, "Selected audio input device not found, falling back to default",
                {{"device_name", *requested}});
  }
  if (!device) {
    device = host.default_input_device();
    if (!device) {
      KLOG_ERROR(kMicrophoneTarget, "No input device available", {{"error_type", "no_input_device"}});
      return kavlo::fail(no_input_device_error());
    }
  }
  KLOG_INFO(kMicrophoneTarget, fmt::format("Using microphone device: {}", device->description()));
  DeviceSelection selection = requested ? DeviceSelection::Selected : DeviceSelection::SystemDefault;

  auto cached = microphone_config_cache_get();
  auto opened = open_microphone_stream_cascade(*device, selection, tx, running, cached);
  if (!opened) {
    // If even the full cascade failed, the cached config is dropped, so the next attempt starts
    // from the device default.
    if (cached) microphone_config_cache_clear();
    return kavlo::fail(std::move(opened.error()));
  }
  KLOG_INFO(kMicrophoneTarget, fmt::format("Microphone config: {}", opened->config.debug()));
  // Stored after every success, so a config found by fallback replaces the cached one that did not
  // work and is tried first next time.
  microphone_config_cache_store(opened->config);
  notify_mic_keepalive_device(requested);
  return std::unique_ptr<AudioTrack>(new MicrophoneRecorder(std::move(tx), std::move(rx), std::move(requested),
                                                            std::move(opened->stream), std::move(running),
                                                            opened->config.config.sample_rate));
}

// Marks the default by comparing names, so devices that share the default's name are all marked.
// Devices without a readable name are left out, and a failed enumeration gives an empty list with
// a warning.
std::vector<InputDeviceInfo> list_input_devices() {
  auto host_ref = ad::shared_host();
  auto& host = *host_ref;
  std::optional<std::string> default_name;
  if (auto d = host.default_input_device()) default_name = input_device_name(*d);
  auto devices = host.input_devices();
  if (!devices) {
    KLOG_WARN(kMicrophoneTarget, "Failed to enumerate input devices", {{"err", devices.error().display()}});
    return {};
  }
  std::vector<InputDeviceInfo> out;
  for (auto& d : *devices) {
    auto n = input_device_name(*d);
    if (!n) continue;
    out.push_back({*n, default_name && *default_name == *n});
  }
  return out;
}

kavlo::Result<std::unique_ptr<AudioTrack>> DefaultMicrophoneRecorderFactory::microphone_recorder_new(
    std::optional<std::string> device_name) {
  // The namespace qualifier is needed: without it the name would resolve to this member function,
  // which would then call itself.
  return record::microphone_recorder_new(std::move(device_name));
}

std::vector<InputDeviceInfo> DefaultMicrophoneRecorderFactory::list_input_devices() {
  return record::list_input_devices();
}

// Fills the config cache first, then starts the device monitor if a function for it was supplied.
void DefaultMicrophoneRecorderFactory::warmup() {
  warm_up_microphone_device_cache();
  if (start_device_monitor_) start_device_monitor_();
}

}  // namespace vantro::voice_engine::record
