#include "kavlo/desktop/record/system/system_recorder.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include "kavlo/base/log.hpp"
#include "kavlo/base/trace.hpp"
#include "kavlo/desktop/record/system/decode.hpp"
#include "kavlo/desktop/sound/white_noise.hpp"

namespace kavlo::desktop::record::system {

namespace ve = vantro::voice_engine;

namespace {

constexpr double kAgreeTolerance = 0.06;
constexpr double kSnapTolerance = 0.03;

ca::AudioObjectPropertyAddress address(ca::AudioObjectPropertySelector sel,
                                       uint32_t scope = ca::kAudioObjectPropertyScopeGlobal) {
  return {sel, scope, ca::kAudioObjectPropertyElementMain};
}

void correct_rate(ca::AudioStreamBasicDescription& f, uint32_t rate) {
  f.mSampleRate = rate;
  f.mBytesPerFrame = f.mChannelsPerFrame * (f.mBitsPerChannel / 8);
  f.mBytesPerPacket = f.mFramesPerPacket * f.mBytesPerFrame;
}

uint32_t truncated_rate(double r) {
  if (!(r > 0)) return 0;
  if (r >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(r);
}

// Strategy A: the aggregate device's actual sample rate against the tap's.
void strategy_a(ca::AudioObjectID aggregate_id, ca::AudioStreamBasicDescription& format) {
  double actual = 0;
  uint32_t size = sizeof actual;
  ca::OSStatus st =
      ca::shared_hal()->get_property_data(aggregate_id, address(ca::kAudioDevicePropertyActualSampleRate), size, &actual);
  if (st != ca::kAudioHardwareNoError) {
    KLOG_WARN(kTapTarget,
              "kAudioDevicePropertyActualSampleRate read failed; will fall back to IOProc-timestamp measurement",
              {{"status", st}, {"aggregate_id", aggregate_id}});
    return;
  }
  if (!(std::isfinite(actual) && actual > 0)) return;
  const double declared = format.mSampleRate;
  const double rel = std::fabs(actual - declared) / std::max(declared, 1.0);
  if (rel <= kAgreeTolerance) {
    KLOG_INFO(kSystemTarget,
              "ActualSampleRate agrees with declared rate (strategy B will still confirm from IOProc timestamps)",
              {{"actual_sample_rate", actual}, {"declared_sample_rate", declared}});
    return;
  }
  if (auto snapped = snap_to_standard_rate(actual)) {
    KLOG_WARN(kSystemTarget,
              "kAudioDevicePropertyActualSampleRate disagrees with kAudioTapPropertyFormat — correcting stream "
              "description (strategy A)",
              {{"actual_sample_rate", actual},
               {"snapped_sample_rate", *snapped},
               {"declared_sample_rate", declared},
               {"rel_error", rel}});
    correct_rate(format, *snapped);
    return;
  }
  KLOG_WARN(kSystemTarget,
            "ActualSampleRate returned an off-grid value; leaving correction to strategy B (timestamp measurement)",
            {{"actual_sample_rate", actual}, {"declared_sample_rate", declared}, {"rel_error", rel}});
}

ve::RecvResult track_error(const char* message, const char* code) {
  return std::unexpected(ve::TrackError(kavlo::Error(message, code)));
}

}  // namespace

std::optional<uint32_t> snap_to_standard_rate(double rate) {
  std::optional<uint32_t> best;
  double best_distance = 0;
  for (uint32_t r : kStandardSampleRates) {
    const double distance = std::fabs(double(r) - rate) / double(r);
    if (distance > kSnapTolerance) continue;
    if (!best || distance < best_distance) {
      best = r;
      best_distance = distance;
    }
  }
  return best;
}

// ---- creation -----------------------------------------------------------------

std::expected<std::unique_ptr<SystemRecorder>, PrepareError> system_recorder_new(const SystemRecorderOptions& options) {
  auto span = kavlo::trace::start_span(kavlo::log::Level::Info, kSystemTarget, "system_recorder_new");
  auto in_span = span.enter();  // every record below belongs to it
  KLOG_INFO(kSystemTarget, "Initializing system recorder");

  auto [tx, rx] = kavlo::make_channel<IoProcMessage>(kChunkChannelUnbounded);
  uint32_t numer = 1, denom = 1;
  ca::shared_hal()->host_timebase(numer, denom);
  auto shared = std::make_shared<IoProcShared>(std::move(tx), numer, denom);

  // From here on the noise plays whatever happens below.
  auto white_noise_running = std::make_shared<std::atomic<bool>>(true);
  if (options.start_white_noise)
    options.start_white_noise(white_noise_running, kWhiteNoiseMs);
  else
    sound::start_white_noise(white_noise_running, kWhiteNoiseMs);

  std::vector<ListenerRegistration> listeners;
  std::optional<TapSession> tap;
  auto fail = [&](PrepareError e) {
    std::vector<kavlo::log::Field> fields{{"stage", prepare_stage_name(e.stage)}};
    if (e.status) fields.emplace_back("status", *e.status);
    fields.emplace_back("detail", e.detail.value_or(""));
    KLOG_ERROR(kSystemTarget, "TapSession prepare failed", std::move(fields));
    for (auto& l : listeners) remove_property_listener(l);
    if (tap) tap->teardown();
    return std::unexpected(std::move(e));
  };

  auto prepared = TapSession::prepare(shared);
  if (!prepared) return fail(std::move(prepared.error()));
  tap.emplace(std::move(*prepared));

  struct Watched {
    const char* label;
    ca::AudioObjectID object;
    ca::AudioObjectPropertyAddress address;
  };
  const Watched watched[] = {
      {"tap_format", tap->tap_id, address(ca::kAudioTapPropertyFormat)},
      {"default_output_device", ca::kAudioObjectSystemObject, address(ca::kAudioHardwarePropertyDefaultOutputDevice)},
      {"stream_format_input", tap->output_device_id,
       address(ca::kAudioStreamPropertyVirtualFormat, ca::kAudioObjectPropertyScopeInput)},
      {"nominal_sample_rate", tap->output_device_id, address(ca::kAudioDevicePropertyNominalSampleRate)},
  };
  for (const auto& w : watched)
    if (auto reg = install_property_listener(w.object, w.address, shared, w.label)) listeners.push_back(std::move(*reg));

  auto client = std::make_unique<std::shared_ptr<IoProcShared>>(shared);
  ca::AudioDeviceIOProcID io_proc_id = 0;
  if (ca::OSStatus st = ca::shared_hal()->create_io_proc_id(tap->aggregate_id, system_audio_ioproc, client.get(), io_proc_id)) {
    client.reset();
    return fail({PrepareStage::InstallIoProc, st, std::nullopt});
  }
  tap->io_proc_id = io_proc_id;
  tap->io_proc_client = std::move(client);
  if (ca::OSStatus st = ca::shared_hal()->device_start(tap->aggregate_id, io_proc_id))
    return fail({PrepareStage::StartDevice, st, std::nullopt});
  KLOG_INFO(kTapTarget, "AudioDeviceStart succeeded", {{"aggregate_id", tap->aggregate_id}});

  strategy_a(tap->aggregate_id, tap->format);
  KLOG_INFO(kSystemTarget, "System recorder ready (strategy B will finalize on first chunk pair)",
            {{"sample_rate", tap->format.mSampleRate}, {"channels", tap->format.mChannelsPerFrame}});

  auto& clock = options.clock ? *options.clock : kavlo::Clock::real();
  return std::unique_ptr<SystemRecorder>(new SystemRecorder(clock, std::move(rx), std::move(listeners),
                                                            std::move(*tap), std::move(white_noise_running),
                                                            std::move(shared)));
}

SystemRecorder::SystemRecorder(kavlo::Clock& clock, kavlo::Receiver<IoProcMessage> rx,
                               std::vector<ListenerRegistration> listeners, TapSession tap,
                               std::shared_ptr<std::atomic<bool>> white_noise_running,
                               std::shared_ptr<IoProcShared> shared)
    : validator_(clock),
      receiver_(std::move(rx)),
      listeners_(std::move(listeners)),
      tap_session_(std::move(tap)),
      white_noise_running_(std::move(white_noise_running)),
      shared_(std::move(shared)),
      format_(tap_session_.format) {
  declared_rate_.store(format_.mSampleRate);
}

SystemRecorder::~SystemRecorder() {
  for (auto& l : listeners_) remove_property_listener(l);
  listeners_.clear();
  tap_session_.teardown();
  tap_session_.shared.reset();
  white_noise_running_->store(false, std::memory_order_relaxed);  // the noise stops at its next poll
  white_noise_running_.reset();
  shared_.reset();
  receiver_ = kavlo::Receiver<IoProcMessage>();  // later sends drop their items
  pending_packet_.reset();
}

// ---- reading ------------------------------------------------------------------

std::expected<IoProcPacket, ve::RecvResult> SystemRecorder::receive_packet(uint64_t timeout_seconds) {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  const auto room = duration_cast<seconds>(steady_clock::time_point::max() - now).count();
  std::expected<IoProcMessage, kavlo::RecvError> msg =
      timeout_seconds >= uint64_t(room) ? receiver_.recv()
                                        : receiver_.recv_deadline(now + seconds(int64_t(timeout_seconds)));
  if (!msg) {
    if (msg.error() == kavlo::RecvError::Disconnected) {
      KLOG_ERROR(kSystemTarget, "System audio channel disconnected",
                 {{"error_type", "system_audio_channel_disconnected"}});
      return std::unexpected(track_error("System audio channel disconnected", "system_audio_channel_disconnected"));
    }
    uint64_t ms;
    if (__builtin_mul_overflow(timeout_seconds, uint64_t(1000), &ms)) ms = std::numeric_limits<uint64_t>::max();
    KLOG_ERROR(kSystemTarget, "System audio timeout", {{"error_type", "system_audio_timeout"}, {"timeout_ms", ms}});
    return std::unexpected(track_error("System audio timeout", "system_audio_timeout"));
  }
  if (std::holds_alternative<EndOfStream>(*msg)) {
    KLOG_INFO(kSystemTarget, "System audio EOF (format change or shutdown)");
    return std::unexpected(ve::RecvResult(std::optional<ve::AudioChunk>()));
  }
  const size_t q = receiver_.len();
  if (q >= 100 && q % 100 == 0) KLOG_WARN(kSystemTarget, "System audio channel is backlogged", {{"backlog", q}});
  return std::get<IoProcPacket>(std::move(*msg));
}

ve::RecvResult SystemRecorder::deliver(IoProcPacket packet, const char* source, bool log_drift) {
  auto frames = decode_system_buffers(format_.mFormatFlags, format_.mBitsPerChannel, packet.bytes, packet.geometry);
  if (!frames) return std::unexpected(ve::TrackError(frames.error().to_error()));
  last_pcm_len_.store(frames->size());
  const uint32_t rate = truncated_rate(format_.mSampleRate);
  kavlo::Status ok;
  {
    std::lock_guard lk(validator_mu_);
    ok = validate_system_chunk_timing(validator_, packet, frames->size(), rate, source);
  }
  if (!ok && log_drift)
    KLOG_WARN(kSystemTarget,
              "System audio timing validation reported a drift — retaining the declared stream description",
              {{"sample_rate", format_.mSampleRate}, {"channels", format_.mChannelsPerFrame}});
  if (!log_drift)
    KLOG_INFO(kSystemTarget, "System audio buffer layout resolved",
              {{"buffers", packet.buffer_count}, {"decoded_frames", frames->size()}, {"sample_rate", rate}});
  ve::AudioChunk chunk;
  chunk.samples = std::move(*frames);
  chunk.index = packet.index;
  chunk.timestamp_ns = packet.host_time_ns;
  chunk.sample_rate = rate;
  return std::optional<ve::AudioChunk>(std::move(chunk));
}

// Strategy B: the rate implied by the first pair's time stamps.
void SystemRecorder::run_strategy_b(const IoProcPacket& p0, const IoProcPacket& p1) {
  const double declared = format_.mSampleRate;
  constexpr uint32_t need = ca::kAudioTimeStampSampleTimeValid | ca::kAudioTimeStampHostTimeValid;
  const double d = p1.input_sample_time - p0.input_sample_time;
  if ((p0.input_flags & need) != need || (p1.input_flags & need) != need || !(std::isfinite(d) && d > 0) ||
      p1.host_time_ns <= p0.host_time_ns) {
    KLOG_INFO(kSystemTarget, "Strategy B: insufficient timestamp info on first chunk pair; retaining declared rate",
              {{"declared_sample_rate", declared}});
    return;
  }
  const double observed = d / double(p1.host_time_ns - p0.host_time_ns) * 1e9;
  if (declared < 1) return;
  const double rel = std::fabs(observed - declared) / declared;
  if (rel <= kAgreeTolerance) {
    KLOG_INFO(kSystemTarget, "Strategy B confirmed declared rate from IOProc timestamps",
              {{"observed_rate", observed}, {"declared_sample_rate", declared}, {"rel_error", rel}});
    return;
  }
  if (auto snapped = snap_to_standard_rate(observed)) {
    KLOG_WARN(kSystemTarget,
              "Strategy B: kAudioTapPropertyFormat / ActualSampleRate disagree with IOProc timestamps — correcting "
              "stream description (likely Bluetooth A2DP↔HFP)",
              {{"observed_rate", observed},
               {"snapped_sample_rate", *snapped},
               {"declared_sample_rate", declared},
               {"rel_error", rel}});
    correct_rate(format_, *snapped);
    declared_rate_.store(format_.mSampleRate);
    return;
  }
  KLOG_WARN(kSystemTarget,
            "IOProc timestamps imply a sample rate that does not match any common value; retaining the declared rate "
            "(expect pitch-shifted audio)",
            {{"observed_rate", observed}, {"declared_rate", declared}, {"rel_error", rel}});
}

ve::RecvResult SystemRecorder::recv_chunk_within(uint64_t timeout_seconds) {
  for (;;) {
    auto packet = receive_packet(timeout_seconds);
    if (!packet) return std::move(packet.error());
    if (rate_confirmed_) return deliver(std::move(*packet), "System audio", true);
    if (!pending_packet_) {
      pending_packet_ = std::move(*packet);
      continue;  // a new deadline of the same length
    }
    // The first delivery only serves the rate measurement and is never handed out.
    IoProcPacket p0 = std::move(*pending_packet_);
    pending_packet_.reset();
    run_strategy_b(p0, *packet);
    rate_confirmed_ = true;
    return deliver(std::move(*packet), "System audio (first chunk)", false);
  }
}

ve::RecvResult SystemRecorder::recv_first_chunk() {
  KLOG_INFO(kSystemTarget, "Waiting for system audio device to become ready (timeout: 5s)...");
  return recv_chunk_within(kFirstChunkTimeoutSeconds);
}

ve::RecvResult SystemRecorder::recv_chunk() { return recv_chunk_within(kChunkTimeoutSeconds); }

void SystemRecorder::stop() {
  KLOG_INFO(kSystemTarget, "Stopping system recorder");
  shared_->stopped.store(true, std::memory_order_release);
  std::lock_guard lk(validator_mu_);
  flush_timing_burst(validator_.burst, "System audio");
  report_frame_rate_dilation(validator_.dilation, "System audio");
}

std::optional<ve::AudioTrackBacklog> SystemRecorder::backlog() {
  ve::AudioTrackBacklog b;
  b.queued_chunks = receiver_.len();
  const uint64_t last = last_pcm_len_.load();
  const uint32_t rate = truncated_rate(declared_rate_.load());
  if (last != 0 && rate != 0) b.buffered_seconds = double(b.queued_chunks) * double(last) / double(rate);
  return b;
}

// ---- the factory ----------------------------------------------------------------

bool default_output_transport_matches() {
  uint32_t device = 0, transport = 0;
  if (ca::shared_hal()->get_property_u32(ca::kAudioObjectSystemObject, address(ca::kAudioHardwarePropertyDefaultOutputDevice),
                                 device) != ca::kAudioHardwareNoError)
    return false;
  if (ca::shared_hal()->get_property_u32(device, address(ca::kAudioDevicePropertyTransportType), transport) !=
      ca::kAudioHardwareNoError)
    return false;
  return transport == ca::kAudioDeviceTransportTypeBuiltIn || transport == ca::kAudioDeviceTransportTypeHDMI ||
         transport == ca::kAudioDeviceTransportTypeDisplayPort || transport == ca::kAudioDeviceTransportTypeAirPlay;
}

kavlo::Result<std::unique_ptr<ve::AudioTrack>> SystemRecorderFactory::system_recorder_new() {
  auto r = system::system_recorder_new(options_);
  if (!r) return kavlo::fail(r.error().to_error());
  return std::unique_ptr<ve::AudioTrack>(std::move(*r));
}

void SystemRecorderFactory::warmup() {
  KLOG_INFO(kSystemTarget, "System recorder warm-up: nothing to prepare (the tap is created per recording)");
}

bool SystemRecorderFactory::default_output_transport_matches() { return system::default_output_transport_matches(); }

}  // namespace kavlo::desktop::record::system
