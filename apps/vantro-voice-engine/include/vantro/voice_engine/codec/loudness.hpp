// Loudness of session audio (EBU R128 integrated loudness, on libebur128)
// and the normalisation of a recording to -16 LUFS.
//
// A LoudnessMeter measures one track; only blocks whose voice probability
// is at least 0.5 reach the EBU meter, so pauses do not dilute the
// measurement. At the end it yields the gain that brings the track's speech
// to -16 LUFS:
//
//   auto meter = LoudnessMeter::create();               // 1 channel, 16000 Hz
//   meter->add_chunk(samples, vad_probability);         // per block
//   std::optional<LoudnessMeasurement> m = meter->finalize();
//   normalize_audio_file(intermediate, output, mic_gain, sys_gain);
//
// A meter belongs to one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "kavlo/base/error.hpp"

namespace vantro::voice_engine::codec {

inline constexpr double kTargetLufs = -16.0;
inline constexpr float kLoudnessVoiceGate = 0.5f;
inline constexpr double kLoudnessFloorLufs = -70.0;

struct LoudnessMeasurement {
  double integrated_lufs = 0.0;
  double linear_gain = 1.0;  // 10^((-16 - integrated_lufs) / 20), not limited
};

class LoudnessMeter {
 public:
  // Fails with the library's reason (callers add "failed to create EbuR128: ").
  static kavlo::Result<std::unique_ptr<LoudnessMeter>> create();
  ~LoudnessMeter();
  LoudnessMeter(const LoudnessMeter&) = delete;
  LoudnessMeter& operator=(const LoudnessMeter&) = delete;

  // Counts the block; feeds it to the meter when the probability is at least
  // 0.5 (NaN counts as below). Fails with the library's reason (callers add
  // "ebur128 add_frames failed: ").
  kavlo::Status add_chunk(std::span<const int16_t> samples, float voice_probability);
  // The measurement of everything fed so far; none without voiced blocks,
  // or when the loudness is below -70 LUFS or not finite.
  std::optional<LoudnessMeasurement> finalize();

  uint64_t total_chunks() const { return total_chunks_; }
  uint64_t voiced_chunks() const { return voiced_chunks_; }
  bool has_voiced() const { return has_voiced_; }

 private:
  explicit LoudnessMeter(void* st) : st_(st) {}
  void* st_;  // the libebur128 state (its type cannot be declared ahead)
  uint64_t total_chunks_ = 0;
  uint64_t voiced_chunks_ = 0;
  bool has_voiced_ = false;
};

// The measurement for an integrated loudness (none below -70 or not finite).
std::optional<LoudnessMeasurement> loudness_measurement(double integrated_lufs);

// One output sample from a stereo frame: round(mic_gain * left) +
// round(sys_gain * right), halves away from zero, saturated to 16 bits.
int16_t mix_normalized_frame(int32_t left, int32_t right, double mic_gain, double sys_gain);

// Reads a 2-channel FLAC file (microphone left, system right; not checked)
// and writes its gain-weighted mono mix through open_audio_output_writer
// (writer chosen by the output's extension), in pieces of 4096 frames. A
// 1-channel file (a dictation's intermediate) is written scaled by
// mic_gain alone. Decoding errors, and a stream that yields fewer samples
// than its STREAMINFO states, end it with "FLAC read error: {}"; the output
// is then left as far as it was written. Success means the output holds
// every sample of the source.
kavlo::Status normalize_audio_file(const std::filesystem::path& source, const std::filesystem::path& output,
                                   double mic_gain, double sys_gain);

}  // namespace vantro::voice_engine::codec
