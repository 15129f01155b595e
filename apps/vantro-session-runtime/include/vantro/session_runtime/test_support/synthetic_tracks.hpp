// Synthetic microphone and system-audio tracks for tests: speech-like
// voiced signals (harmonic series under a syllable envelope), the system
// track's echo on the microphone, paced like a device, with scripted
// capture anomalies.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vantro/session_runtime/platform_services/platform_services.hpp"
#include "vantro/voice_engine/record/audio_track.hpp"

namespace vantro::session_runtime::test_support {

// A voice: fundamental f0 with 8 harmonics, amplitude-modulated by
// syllables of `syllable_hz` with pauses between words.
inline float speech_like(double t, double f0, double syllable_hz, double phase) {
  double env = 0.4 + 0.6 * std::max(0.0, std::sin(2 * M_PI * syllable_hz * t + phase));
  env *= std::fmod(t + phase, 2.0) < 1.6 ? 1.0 : 0.0;  // word pauses
  double v = 0;
  for (int h = 1; h <= 8; ++h) v += std::sin(2 * M_PI * f0 * h * t * (1.0 + 0.02 * std::sin(2 * M_PI * 0.5 * t))) / h;
  return float(0.18 * env * v);
}
inline float system_voice(double t) { return speech_like(t, 145.0, 3.3, 0.7); }
// A voice that the voice detector takes for speech: the same syllables and
// word pauses, a pitch contour around f0, and harmonics up to 3.5 kHz
// shaped by two formants that change from syllable to syllable (vowels).
inline float vowel_voice(double t, double f0, double syllable_hz, double phase) {
  double env = 0.4 + 0.6 * std::max(0.0, std::sin(2 * M_PI * syllable_hz * t + phase));
  env *= std::fmod(t + phase, 2.0) < 1.6 ? 1.0 : 0.0;  // word pauses
  static constexpr double kF1[] = {730, 270, 530, 660, 300, 640}, kF2[] = {1090, 2290, 1840, 1720, 870, 1190};
  const auto syllable = static_cast<long>(std::floor(syllable_hz * t + phase / (2 * M_PI)));
  const double f1 = kF1[syllable % 6], f2 = kF2[(syllable * 5 + 1) % 6];
  // The phase of a pitch f0 (1 + 0.1 sin(2 pi 0.7 t)).
  const double cycles = f0 * (t - 0.1 * std::cos(2 * M_PI * 0.7 * t) / (2 * M_PI * 0.7));
  const double pitch = f0 * (1.0 + 0.1 * std::sin(2 * M_PI * 0.7 * t));
  double v = 0;
  for (int h = 1; h * pitch < 3500.0; ++h) {
    const double f = h * pitch;
    const double a = 1.0 / (1.0 + std::pow((f - f1) / 90.0, 2)) + 0.6 / (1.0 + std::pow((f - f2) / 130.0, 2)) + 0.03;
    v += a * std::sin(2 * M_PI * h * cycles);
  }
  return float(0.12 * env * v);
}
// The user's voice plus the system track's echo 30 ms later at -10 dB.
inline float microphone_voice(double t) {
  return vowel_voice(t, 125.0, 3.7, 2.1) + (t >= 0.03 ? 0.32f * system_voice(t - 0.03) : 0.0f);
}

struct TrackScript {
  uint32_t sample_rate = 48000;
  size_t chunk_frames = 480;
  double speed = 1.0;                      // pacing against real time (0: as fast as pulled)
  std::optional<double> length_seconds;    // end of stream after this much audio
  size_t anomaly_at_chunk = SIZE_MAX;      // first chunk replaced by a consistency error
  size_t anomaly_count = 0;                // consecutive errors from there
  float (*signal)(double) = system_voice;
};

class SyntheticTrack final : public voice_engine::AudioTrack {
 public:
  SyntheticTrack(TrackScript s, uint64_t start_ns) : s_(s), start_ns_(start_ns), wall_(std::chrono::steady_clock::now()) {}
  voice_engine::RecvResult recv_first_chunk() override { return recv_chunk(); }
  voice_engine::RecvResult recv_chunk() override {
    if (stopped_.load()) return std::optional<voice_engine::AudioChunk>();
    const double t0 = double(frames_) / s_.sample_rate;
    if (s_.length_seconds && t0 >= *s_.length_seconds) return std::optional<voice_engine::AudioChunk>();
    if (s_.speed > 0) std::this_thread::sleep_until(wall_ + std::chrono::duration<double>(t0 / s_.speed));
    const size_t n = index_++;
    if (n >= s_.anomaly_at_chunk && n < s_.anomaly_at_chunk + s_.anomaly_count) {
      frames_ += s_.chunk_frames;
      return std::unexpected(voice_engine::TrackError(voice_engine::AudioChunkConsistencyError{
          voice_engine::ChunkConsistencyKind::TimestampInconsistency, s_.chunk_frames, s_.sample_rate}));
    }
    voice_engine::AudioChunk c;
    c.samples.resize(s_.chunk_frames);
    for (size_t i = 0; i < s_.chunk_frames; ++i) c.samples[i] = s_.signal(double(frames_ + i) / s_.sample_rate);
    c.index = delivered_++;
    c.timestamp_ns = start_ns_ + uint64_t(t0 * 1e9);
    c.sample_rate = s_.sample_rate;
    frames_ += s_.chunk_frames;
    delivered_frames_ += s_.chunk_frames;
    return std::optional<voice_engine::AudioChunk>(std::move(c));
  }
  // Frames handed out so far, and the capture time of the first.
  uint64_t delivered_frames() const { return delivered_frames_.load(); }
  uint64_t start_ns() const { return start_ns_; }
  void stop() override { stopped_.store(true); }
  std::optional<voice_engine::AudioTrackBacklog> backlog() override {
    return voice_engine::AudioTrackBacklog{0, 0.0};
  }

 private:
  TrackScript s_;
  uint64_t start_ns_;
  std::chrono::steady_clock::time_point wall_;
  std::atomic<bool> stopped_{false};
  std::atomic<uint64_t> delivered_frames_{0};
  uint64_t frames_ = 0, delivered_ = 0;
  size_t index_ = 0;
};

// Hands out synthetic tracks: the n-th call of each factory uses the n-th
// script (the last one repeats); records the device names asked for.
struct SyntheticTrackFactory : MicrophoneHook, SystemAudioHook {
  std::mutex mu;
  std::vector<TrackScript> mic_scripts{TrackScript{48000, 480, 1.0, {}, SIZE_MAX, 0, microphone_voice}};
  std::vector<TrackScript> sys_scripts{TrackScript{}};
  std::vector<std::optional<std::string>> devices;
  size_t mic_calls = 0, sys_calls = 0;
  size_t mic_failures = 0;  // the first this many microphone opens fail
  std::function<uint64_t()> clock;
  std::function<void(size_t)> before_system_open;  // called with the call's number
  std::vector<std::shared_ptr<SyntheticTrack>> mic_tracks, sys_tracks;  // as handed out

  kavlo::Result<AudioTrackPtr> microphone_recorder_new(std::optional<std::string> device) override {
    std::lock_guard lk(mu);
    devices.push_back(device);
    size_t n = mic_calls++;
    if (n < mic_failures) return kavlo::fail("microphone busy");
    auto t = std::make_shared<SyntheticTrack>(mic_scripts[std::min(n - mic_failures, mic_scripts.size() - 1)],
                                              clock ? clock() : 0);
    mic_tracks.push_back(t);
    return AudioTrackPtr(t);
  }
  std::vector<AudioInputDevice> list_input_devices() override { return {}; }
  kavlo::Result<AudioTrackPtr> system_recorder_new() override {
    std::lock_guard lk(mu);
    size_t n = sys_calls++;
    if (before_system_open) before_system_open(n);
    auto t = std::make_shared<SyntheticTrack>(sys_scripts[std::min(n, sys_scripts.size() - 1)], clock ? clock() : 0);
    sys_tracks.push_back(t);
    return AudioTrackPtr(t);
  }
  void warm_up() override {}
  bool default_output_is_speaker() override { return true; }
};

}  // namespace vantro::session_runtime::test_support
