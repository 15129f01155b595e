// The session audio output of a local offline replay: the checkpoint's
// stereo audio measured per channel over its voiced blocks (one batched
// Silero call covers both channels of a block), then rewritten with one
// gain per channel by the loudness normaliser.
#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "kavlo/base/log.hpp"
#include "vantro/models/vad/silero.hpp"
#include "vantro/session_runtime/replay_session/replay_session.hpp"
#include "vantro/voice_engine/codec/flac_reader.hpp"
#include "vantro/voice_engine/codec/loudness.hpp"

namespace vantro::session_runtime {

namespace {
namespace codec = voice_engine::codec;
using Clock = std::chrono::steady_clock;
constexpr const char* T = kReplayTarget;
// Counts samples of both channels together. One full read gives 4096 samples per channel, which is
// eight detector frames of 512.
constexpr size_t kReadSamples = 8192;  // 4096 stereo frames

// A size that cannot be read becomes 0 instead of an error, which is enough here because the value
// is only logged.
uint64_t file_size_or_zero(const std::filesystem::path& p) {
  std::error_code ec;
  auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : uint64_t(n);
}

// Drops the fraction: 1.9 ms is reported as 1.
uint64_t whole_ms(Clock::duration d) {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The measurement pass: each channel's integrated loudness over its voiced
// blocks (none when not measured). Its reader, meters and detector are gone
// when it returns.
kavlo::Result<std::pair<std::optional<codec::LoudnessMeasurement>, std::optional<codec::LoudnessMeasurement>>>
measure_channels(const std::filesystem::path& source_path) {
  codec::FlacFileReader reader;
  if (auto st = reader.open(source_path); !st) return kavlo::fail(std::move(st.error()));
  if (auto st = reader.read_metadata(); !st) return kavlo::fail(std::move(st.error()));
  // The loop below relies on this check, since it splits the samples as left and right pairs.
  if (reader.channels() != 2) return kavlo::failf("expected a 2-channel FLAC file, found {} channels", reader.channels());
  auto mic_meter = codec::LoudnessMeter::create();
  if (!mic_meter) return kavlo::failf("failed to create EbuR128: {}", mic_meter.error().display());
  auto sys_meter = codec::LoudnessMeter::create();
  if (!sys_meter) return kavlo::failf("failed to create EbuR128: {}", sys_meter.error().display());
  // One detector instance serves two streams, the microphone and the system audio.
  auto vad = models::vad::SileroVad::create(2);
  if (!vad) return kavlo::fail(std::move(vad.error()));

  // The buffers live outside the loop so that their memory is reused from block to block.
  std::vector<int32_t> samples;
  std::vector<int16_t> mic, sys;
  std::vector<float> batch;
  for (;;) {
    if (auto st = reader.read_into(kReadSamples, samples); !st) return kavlo::fail(std::move(st.error()));
    // An empty read without an error marks the end of the file.
    if (samples.empty()) break;
    const size_t frames = samples.size() / 2;
    mic.resize(frames);
    sys.resize(frames);
    // Both streams padded with zeros to whole 512-sample frames.
    const size_t len = (frames + models::vad::kSileroChunkSamples - 1) / models::vad::kSileroChunkSamples *
                       models::vad::kSileroChunkSamples;
    // Clears the whole batch on every pass, so the padding of a short block holds zeros and not
    // samples of the block before.
    batch.assign(2 * len, 0.0f);
    for (size_t i = 0; i < frames; ++i) {
      mic[i] = int16_t(samples[2 * i]);
      sys[i] = int16_t(samples[2 * i + 1]);
      batch[i] = float(mic[i]) / 32767.0f;
      // The system channel starts at len, right behind the padded microphone channel, so the
      // detector gets two equally long streams one after the other.
      batch[len + i] = float(sys[i]) / 32767.0f;
    }
    auto probs = vad->detect_voice_batch(batch.data(), batch.size());
    if (!probs) return kavlo::fail(std::move(probs.error()));
    // Guards the two index accesses that follow.
    if (probs->size() < 2) return kavlo::fail("voice activity detector returned fewer than 2 probabilities");
    // The meter gets the block without its padding, together with the single probability for this
    // channel. The zeros added for the detector therefore do not enter the loudness.
    if (auto st = (*mic_meter)->add_chunk(mic, (*probs)[0]); !st)
      return kavlo::failf("ebur128 add_frames failed: {}", st.error().display());
    if (auto st = (*sys_meter)->add_chunk(sys, (*probs)[1]); !st)
      return kavlo::failf("ebur128 add_frames failed: {}", st.error().display());
  }
  KLOG_INFO(T, "Mic meter:");
  auto mic_m = (*mic_meter)->finalize();
  KLOG_INFO(T, "Sys meter:");
  auto sys_m = (*sys_meter)->finalize();
  return std::make_pair(mic_m, sys_m);
}
}  // namespace

// Reads the source twice, first to measure and then to rewrite it with the gains found. An error
// in either pass is returned to the caller.
kavlo::Status normalize_stereo_flac(const std::filesystem::path& source_path,
                                    const std::filesystem::path& output_path) {
  KLOG_INFO(T, "Starting stereo FLAC normalization (two-pass with VAD)",
            {{"source_path", source_path.string()}, {"output_path", output_path.string()},
             {"source_size_bytes", file_size_or_zero(source_path)}});
  const auto start = Clock::now();

  auto measured = measure_channels(source_path);
  if (!measured) return kavlo::fail(std::move(measured.error()));
  const auto& [mic_m, sys_m] = *measured;
  // A channel without a measurement gets a gain of 1.0, so its level is left as it is. The two
  // gains are independent: a silent microphone does not change how the system audio is scaled.
  const double mic_gain = mic_m ? mic_m->linear_gain : 1.0;
  const double sys_gain = sys_m ? sys_m->linear_gain : 1.0;
  const uint64_t measure_ms = whole_ms(Clock::now() - start);
  std::vector<kavlo::log::Field> fields;
  // The loudness is logged only for a measured channel, while the gains are always logged, so a
  // gain of 1.0 without a loudness value points to a channel that was not measured.
  if (mic_m) fields.emplace_back("mic_lufs", mic_m->integrated_lufs);
  if (sys_m) fields.emplace_back("sys_lufs", sys_m->integrated_lufs);
  fields.emplace_back("mic_gain", mic_gain);
  fields.emplace_back("sys_gain", sys_gain);
  fields.emplace_back("measure_elapsed_ms", measure_ms);
  KLOG_INFO(T, "LUFS measurement pass complete (VAD-gated)", fields);

  const auto rewrite = Clock::now();
  if (auto st = codec::normalize_audio_file(source_path, output_path, mic_gain, sys_gain); !st) return st;
  // Times the rewrite alone. The total logged below is the sum of both passes, for example 1200 +
  // 800 = 2000 ms.
  const uint64_t normalize_ms = whole_ms(Clock::now() - rewrite);
  KLOG_INFO(T, "Stereo FLAC normalization complete",
            {{"normalize_elapsed_ms", normalize_ms}, {"total_elapsed_ms", measure_ms + normalize_ms},
             {"output_size_bytes", file_size_or_zero(output_path)}});
  return {};
}

}  // namespace vantro::session_runtime
