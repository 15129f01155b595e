// The system audio track: the audio other processes play, captured through
// a process tap and a private aggregate device, as AudioChunks.
//
// Creating one plays a near-silent white noise on the default output device
// (at most 5 s), prepares the tap session, watches four properties whose
// change ends the stream, installs and starts the IOProc, and checks the
// tap's declared sample rate twice: against the aggregate device's actual
// rate at creation (strategy A) and against the IOProc's time stamps on the
// first pair of deliveries (strategy B).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kavlo/base/clock.hpp"
#include "kavlo/desktop/record/system/ioproc.hpp"
#include "kavlo/desktop/record/system/tap_session.hpp"
#include "kavlo/desktop/record/system/validation.hpp"
#include "vantro/voice_engine/record/audio_track.hpp"

namespace kavlo::desktop::record::system {

inline constexpr const char* kSystemTarget = "kavlo_desktop::record::system";
inline constexpr const char* kListenerTarget = "kavlo_desktop::record::system::listener";

// Both strategies snap to these, in this order.
inline constexpr std::array<uint32_t, 12> kStandardSampleRates{8000,  11025, 16000, 22050, 24000,  32000,
                                                               44100, 48000, 88200, 96000, 176400, 192000};
// The standard rate within 3 % of `rate` (relative to the standard rate)
// with the smallest such distance, the earlier on a tie.
std::optional<uint32_t> snap_to_standard_rate(double rate);

// ---- property listeners -----------------------------------------------------

struct ListenerRegistration {
  std::string label;
  ca::AudioObjectPropertyListenerProc proc = nullptr;
  // The listener's own strong reference, handed to CoreAudio as client data.
  std::unique_ptr<std::shared_ptr<IoProcShared>> client_data;
  ca::AudioObjectID object_id = 0;
  ca::AudioObjectPropertyAddress address;
};

// nullopt (after a warning) when CoreAudio refuses the listener.
std::optional<ListenerRegistration> install_property_listener(ca::AudioObjectID object,
                                                              const ca::AudioObjectPropertyAddress& address,
                                                              std::shared_ptr<IoProcShared> shared, std::string label);
// Sends the end-of-stream marker once, whichever property changed. Returns 0.
ca::OSStatus on_property_changed(ca::AudioObjectID object, uint32_t number_addresses,
                                 const ca::AudioObjectPropertyAddress* addresses, void* client_data);
// When removal fails the reference is kept for the life of the process, so a
// late listener call never touches freed memory.
void remove_property_listener(ListenerRegistration& registration);

// ---- the track --------------------------------------------------------------

// Starts the white noise with the shared flag and a duration in ms.
using WhiteNoiseStarter = std::function<void(std::shared_ptr<std::atomic<bool>>, uint64_t)>;

struct SystemRecorderOptions {
  // Time base of the timing validator (its burst window).
  kavlo::Clock* clock = &kavlo::Clock::real();
  // Empty: the detached white-noise thread of the sound module.
  WhiteNoiseStarter start_white_noise;
};

inline constexpr uint64_t kWhiteNoiseMs = 5000;
inline constexpr uint64_t kFirstChunkTimeoutSeconds = 5;
inline constexpr uint64_t kChunkTimeoutSeconds = 1;

class SystemRecorder final : public vantro::voice_engine::AudioTrack {
 public:
  ~SystemRecorder() override;

  vantro::voice_engine::RecvResult recv_first_chunk() override;
  vantro::voice_engine::RecvResult recv_chunk() override;
  void stop() override;
  std::optional<vantro::voice_engine::AudioTrackBacklog> backlog() override;

  // One receive with a deadline of `timeout_seconds`.
  vantro::voice_engine::RecvResult recv_chunk_within(uint64_t timeout_seconds);

  const ca::AudioStreamBasicDescription& format() const { return format_; }
  const TapSession& tap_session() const { return tap_session_; }
  size_t listener_count() const { return listeners_.size(); }

 private:
  friend std::expected<std::unique_ptr<SystemRecorder>, PrepareError> system_recorder_new(
      const SystemRecorderOptions& options);
  SystemRecorder(kavlo::Clock& clock, kavlo::Receiver<IoProcMessage> rx, std::vector<ListenerRegistration> listeners,
                 TapSession tap, std::shared_ptr<std::atomic<bool>> white_noise_running,
                 std::shared_ptr<IoProcShared> shared);

  // A message, or the receive's final result (end, time-out, disconnect).
  std::expected<IoProcPacket, vantro::voice_engine::RecvResult> receive_packet(uint64_t timeout_seconds);
  vantro::voice_engine::RecvResult deliver(IoProcPacket packet, const char* source, bool log_drift);
  void run_strategy_b(const IoProcPacket& p0, const IoProcPacket& p1);

  std::mutex validator_mu_;  // reads and stop may come from different threads
  SystemTimingValidator validator_;
  kavlo::Receiver<IoProcMessage> receiver_;
  std::vector<ListenerRegistration> listeners_;
  std::optional<IoProcPacket> pending_packet_;
  TapSession tap_session_;
  std::shared_ptr<std::atomic<bool>> white_noise_running_;
  std::shared_ptr<IoProcShared> shared_;
  ca::AudioStreamBasicDescription format_{};
  std::atomic<uint64_t> last_pcm_len_{0};
  std::atomic<double> declared_rate_{0};
  bool rate_confirmed_ = false;
};

std::expected<std::unique_ptr<SystemRecorder>, PrepareError> system_recorder_new(
    const SystemRecorderOptions& options = {});

// True when the default output device's transport is built-in, HDMI,
// DisplayPort or AirPlay; false for any other and when a read fails.
bool default_output_transport_matches();

// The system-audio hook the addon lends to the session runtime. Stateless
// apart from its options.
class SystemRecorderFactory {
 public:
  explicit SystemRecorderFactory(SystemRecorderOptions options = {}) : options_(options) {}
  // A PrepareError becomes an error whose message is its display form
  // (code kPrepareErrorCode).
  kavlo::Result<std::unique_ptr<vantro::voice_engine::AudioTrack>> system_recorder_new();
  // Logs that there is nothing to warm up; prepares nothing.
  void warmup();
  bool default_output_transport_matches();

 private:
  SystemRecorderOptions options_;
};

}  // namespace kavlo::desktop::record::system
