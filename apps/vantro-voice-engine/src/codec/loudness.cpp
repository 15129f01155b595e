/*
 * Measures the integrated loudness of voiced audio with libebur128, turns it into a linear gain
 * towards a target, and applies such gains while mixing a FLAC file down to mono. A LoudnessMeter
 * takes chunks one by one, and its finalize gives a measurement only if voiced audio arrived and
 * its loudness is finite and not below the floor. Normalizing is a separate pass: the caller
 * supplies the gains, and the source is read, mixed and written piece by piece.
 */
#include "vantro/voice_engine/codec/loudness.hpp"

#include <ebur128.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kavlo/base/log.hpp"
#include "vantro/voice_engine/codec/audio_output.hpp"
#include "vantro/voice_engine/codec/flac_reader.hpp"
#include "vantro/voice_engine/codec/flac_writer.hpp"

namespace vantro::voice_engine::codec {

namespace {

const char* ebur128_error_text(int code) {
  switch (code) {
    case EBUR128_ERROR_NOMEM: return "out of memory";
    case EBUR128_ERROR_INVALID_MODE: return "invalid mode";
    case EBUR128_ERROR_INVALID_CHANNEL_INDEX: return "invalid channel index";
    case EBUR128_ERROR_NO_CHANGE: return "no change";
    default: return "unknown error";
  }
}

}  // namespace

kavlo::Result<std::unique_ptr<LoudnessMeter>> LoudnessMeter::create() {
  // One channel, so the frame count that add_chunk passes equals its sample count.
  ebur128_state* st = ebur128_init(1, kFlacSampleRate, EBUR128_MODE_I);
  if (!st) return kavlo::fail("ebur128_init failed");
  return std::unique_ptr<LoudnessMeter>(new LoudnessMeter(st));
}

namespace {
ebur128_state* state(void* p) { return static_cast<ebur128_state*>(p); }
}  // namespace

LoudnessMeter::~LoudnessMeter() {
  ebur128_state* st = state(st_);
  if (st) ebur128_destroy(&st);
}

kavlo::Status LoudnessMeter::add_chunk(std::span<const int16_t> samples, float voice_probability) {
  ++total_chunks_;
  // Written as a negation so that a NaN probability is skipped too. A skipped chunk still counts
  // in total_chunks_ and so lowers the logged ratio.
  if (!(voice_probability >= kLoudnessVoiceGate)) return {};
  if (!samples.empty()) {
    int rc = ebur128_add_frames_short(state(st_), samples.data(), samples.size());
    if (rc != EBUR128_SUCCESS) return kavlo::fail(ebur128_error_text(rc));
  }
  has_voiced_ = true;
  ++voiced_chunks_;
  return {};
}

std::optional<LoudnessMeasurement> loudness_measurement(double lufs) {
  // Silence measures as minus infinity, and a very low level would ask for a huge gain; neither
  // gives a measurement.
  if (!std::isfinite(lufs) || lufs < kLoudnessFloorLufs) return std::nullopt;
  const double gain_db = kTargetLufs - lufs;
  // Decibels become an amplitude factor: audio 6 dB under the target gets 10^(6/20), about 1.995,
  // and audio 20 dB under it gets 10.
  return LoudnessMeasurement{lufs, std::pow(10.0, gain_db / 20.0)};
}

std::optional<LoudnessMeasurement> LoudnessMeter::finalize() {
  const double ratio = total_chunks_ == 0 ? 0.0 : double(voiced_chunks_) / double(total_chunks_);
  KLOG_DEBUG(kCodecTarget, "LoudnessMeter finalize",
             {{"total_chunks", total_chunks_}, {"voiced_chunks", voiced_chunks_}, {"voiced_ratio", ratio}});
  if (!has_voiced_) {
    KLOG_DEBUG(kCodecTarget, "No voiced frames received, skipping LUFS measurement");
    return std::nullopt;
  }
  double lufs = -std::numeric_limits<double>::infinity();
  // A library failure becomes NaN, which loudness_measurement rejects, so it ends like any other
  // unusable level: no measurement.
  if (ebur128_loudness_global(state(st_), &lufs) != EBUR128_SUCCESS) lufs = std::numeric_limits<double>::quiet_NaN();
  auto m = loudness_measurement(lufs);
  if (!m) {
    KLOG_DEBUG(kCodecTarget, "LUFS below threshold or not finite, skipping normalization", {{"lufs", lufs}});
    return std::nullopt;
  }
  KLOG_DEBUG(kCodecTarget, "LUFS measurement complete",
             {{"integrated_lufs", m->integrated_lufs},
              {"linear_gain", m->linear_gain},
              {"gain_db", kTargetLufs - m->integrated_lufs}});
  return m;
}

int16_t mix_normalized_frame(int32_t left, int32_t right, double mic_gain, double sys_gain) {
  // std::round rounds halves away from zero; non-finite gains give 0.
  auto part = [](double v) {
    if (!std::isfinite(v)) return 0.0;
    return std::round(v);
  };
  // Each side is rounded before the sum: 1 and 1 with gains of 0.5 give 1 + 1 = 2, where rounding
  // the sum would give 1. The sum stays a double until it is clamped, so 30000 + 10000 becomes
  // 32767 and does not wrap.
  double sum = part(mic_gain * double(left)) + part(sys_gain * double(right));
  if (sum > 32767.0) return 32767;
  if (sum < -32768.0) return -32768;
  return int16_t(sum);
}

kavlo::Status normalize_audio_file(const std::filesystem::path& source, const std::filesystem::path& output,
                                   double mic_gain, double sys_gain) {
  FlacFileReader reader;
  if (auto s = reader.open(source); !s) return s;
  if (auto s = reader.read_metadata(); !s) return s;
  const size_t channels = reader.channels() == 1 ? 1 : 2;
  auto writer = open_audio_output_writer(output);
  if (!writer) return kavlo::fail(std::move(writer.error()));
  constexpr size_t kPieceSamples = 8192;  // 4096 stereo frames
  std::vector<int32_t> piece;
  piece.reserve(kPieceSamples);
  uint64_t frames = 0;
  for (;;) {
    if (auto s = reader.read_into(kPieceSamples, piece); !s)
      return kavlo::failf("FLAC read error: {}", s.error().display());
    if (piece.empty()) break;
    // One output sample per input frame: a full piece of 8192 values gives 4096 samples from
    // stereo and 8192 from mono. A mono source uses mic_gain alone.
    std::vector<int16_t> mono(piece.size() / channels);
    for (size_t i = 0; i < mono.size(); ++i)
      mono[i] = channels == 1 ? mix_normalized_frame(piece[i], 0, mic_gain, 0.0)
                              : mix_normalized_frame(piece[2 * i], piece[2 * i + 1], mic_gain, sys_gain);
    if (auto s = (*writer)->write_samples(mono); !s) return s;
    // Counted per channel, the unit of the header's total, so the two can be compared after the
    // loop. A total of 0 means the header gives none, and the check is skipped.
    frames += mono.size();
  }
  // A stream that ends early without a decoder error (a lost tail) has not
  // been copied whole: the caller must keep its source.
  if (reader.total_samples() != 0 && frames != reader.total_samples())
    return kavlo::failf("FLAC read error: the stream ended after {} of its {} samples", frames,
                        reader.total_samples());
  // Finalized explicitly so that a failure to complete the output reaches the caller.
  return (*writer)->finalize();
}

}  // namespace vantro::voice_engine::codec
