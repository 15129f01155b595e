/*
 * Decodes a whole FLAC file into timestamped AudioChunks and plays them back through
 * ReplayFileTrack. Both open functions check the header with open_reader, read block by block,
 * scale to float, stamp each chunk and compare the decoded length with the header before any track
 * is built. A stereo file yields two tracks over one shared chunk vector, left as microphone and
 * right as system, each with its own position; a mono track owns its chunks. Decoding is finished
 * before a track exists, so recv_chunk does no file work.
 */
#include "vantro/voice_engine/record/file.hpp"

#include <chrono>
#include <cstdio>
#include <deque>

#include <fmt/format.h>

#include "kavlo/base/log.hpp"
#include "vantro/voice_engine/codec/flac_reader.hpp"

namespace vantro::voice_engine::record {

namespace {

constexpr const char* kReadFailed = "Failed to read FLAC samples";

// Opens the file and reads its stream header.
class FlacReader : public codec::FlacFileReader {
 public:
  kavlo::Status open(const std::filesystem::path& path) {
    if (auto s = FlacFileReader::open(path); !s) return s;
    if (auto s = read_metadata(); !s) return kavlo::failf("Failed to read FLAC stream header: {}", s.error().display());
    return {};
  }
};

uint64_t wall_clock_nanos() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A clock set before 1970 gives a negative count, which would turn into a huge unsigned value
  // without this clamp.
  return ns < 0 ? 0 : uint64_t(ns);
}

// The error wording covers only 2 and 1 as expected_channels. Channel count and rate are settled
// here, before any samples are decoded, because the loaders rely on both.
kavlo::Status open_reader(FlacReader& r, const std::filesystem::path& path, uint32_t expected_channels,
                          const char* kind) {
  if (auto s = r.open(path); !s) return s;
  if (r.channels() != expected_channels) {
    std::string msg = expected_channels == 2 ? "Only stereo (2-channel) FLAC files are supported for replay"
                                             : "Only mono (1-channel) FLAC files are supported for dictation replay";
    KLOG_ERROR(kFileTarget, msg,
               {{"error_type", "unsupported_channel_count"},
                {"channels", r.channels()},
                {"expected_channels", expected_channels}});
    return kavlo::fail(msg);
  }
  KLOG_INFO(kFileTarget, fmt::format("{} FLAC file info - Sample rate: {} Hz, Channels: {}, Bits per sample: {}", kind,
                                     r.sample_rate(), r.channels(), r.bits_per_sample()));
  // Chunk timestamps divide by the rate.
  if (r.sample_rate() == 0) return kavlo::fail("FLAC stream header has a sample rate of 0");
  return {};
}

// A stream that knows its length must decode to its end: fewer samples mean
// a damaged or cut file, which a replay must not pass off as the recording.
kavlo::Status check_decoded_length(const FlacReader& r, uint64_t frames) {
  // A FLAC header total of 0 means the length is unknown, so there is nothing to compare. With a
  // total of 48000, 47000 decoded frames fail, while 48000 or more pass.
  if (r.total_samples() == 0 || frames >= r.total_samples()) return {};
  auto e = kavlo::Error::fmt("the stream ended after {} of its {} frames", frames, r.total_samples());
  KLOG_ERROR(kFileTarget, "Error reading FLAC samples", {{"error_type", "flac_read_failed"}, {"error_message", e.display()}});
  return kavlo::fail(kavlo::Error(kReadFailed).caused_by(std::move(e)));
}

}  // namespace

// The channel has to be Left or Right here: with Mono, chunk_count() would look at the empty mono_
// and the track would end at once.
ReplayFileTrack::ReplayFileTrack(std::shared_ptr<const std::vector<StereoReplayChunk>> stereo, Channel channel)
    : stereo_(std::move(stereo)), channel_(channel) {}
ReplayFileTrack::ReplayFileTrack(std::vector<AudioChunk> mono) : mono_(std::move(mono)), channel_(Channel::Mono) {}

// stereo_ is null in a mono track, so channel_ has to be tested before it is dereferenced.
size_t ReplayFileTrack::chunk_count() const { return channel_ == Channel::Mono ? mono_.size() : stereo_->size(); }

RecvResult ReplayFileTrack::recv_chunk() {
  // An empty optional marks the end of the track, not an error, and further calls keep returning
  // it.
  if (position_ >= chunk_count()) return std::optional<AudioChunk>();
  size_t i = position_++;
  // The chunk is copied out, leaving the stored one in place; for stereo, the other track still
  // needs the same entry.
  if (channel_ == Channel::Mono) return std::optional<AudioChunk>(mono_[i]);
  const auto& c = (*stereo_)[i];
  return std::optional<AudioChunk>(
      AudioChunk{channel_ == Channel::Left ? c.left : c.right, c.index, c.timestamp_ns, c.sample_rate});
}

// Jumps to the end, so the next recv_chunk reports the end of the track. The samples stay in
// memory until the track is destroyed.
void ReplayFileTrack::stop() { position_ = chunk_count(); }

kavlo::Result<StereoReplayTracks> open_stereo_replay_tracks(const std::filesystem::path& path) {
  return open_stereo_replay_tracks(path, kStereoReplayChunkFrames);
}

kavlo::Result<StereoReplayTracks> open_stereo_replay_tracks(const std::filesystem::path& path,
                                                            size_t frames_per_chunk) {
  KLOG_INFO(kFileTarget, fmt::format("Opening stereo FLAC file for replay: {}", path.string()));
  FlacReader r;
  if (auto s = open_reader(r, path, 2, "Stereo"); !s) return kavlo::fail(std::move(s.error()));
  // Taken once per file, so chunk spacing depends on frame counts and not on how long decoding
  // takes.
  const uint64_t base = wall_clock_nanos();
  // Whole nanoseconds per frame, rounded down: 48000 Hz gives 20833.
  const uint64_t period = 1'000'000'000ull / r.sample_rate();
  // Maps full-scale integers onto -1 up to just under 1. For 16 bits the factor is 1/32768, so
  // -32768 becomes -1.0 and 16384 becomes 0.5.
  const float scale = 1.0f / float(1ull << (r.bits_per_sample() - 1));
  auto chunks = std::make_shared<std::vector<StereoReplayChunk>>();
  // Indexes count from 0 for each file, so a later replay's timestamps start at its own base.
  for (uint64_t i = 0;; ++i) {
    // The count is in interleaved samples, hence two per frame.
    auto samples = r.read(2 * frames_per_chunk);
    if (!samples) {
      KLOG_ERROR(kFileTarget, "Error reading FLAC samples",
                 {{"error_type", "flac_read_failed"}, {"error_message", samples.error().display()}});
      KLOG_ERROR(kFileTarget, "Error reading stereo chunk",
                 {{"error_type", "stereo_chunk_read_failed"}, {"error_message", kReadFailed}});
      return kavlo::fail(kavlo::Error(kReadFailed).caused_by(std::move(samples.error())));
    }
    // An empty block is the end of the stream; check_decoded_length later decides whether it came
    // too early.
    if (samples->empty()) break;
    StereoReplayChunk c;
    c.left.reserve(samples->size() / 2);
    c.right.reserve(samples->size() / 2);
    // Interleaved order is left, right, left, right, so even positions go left and odd ones right.
    for (size_t k = 0; k < samples->size(); ++k) ((k % 2 == 0) ? c.left : c.right).push_back(float((*samples)[k]) * scale);
    c.index = i;
    // Assumes that all earlier chunks were full. At 48 kHz with 480 frames per chunk, chunk 3 is
    // stamped base + 3 * 480 * 20833 = base + 29,999,520 ns.
    c.timestamp_ns = base + i * frames_per_chunk * period;
    c.sample_rate = r.sample_rate();
    chunks->push_back(std::move(c));
  }
  uint64_t frames = 0;
  // Adds up real sizes instead of multiplying by frames_per_chunk, since the last chunk may be
  // short.
  for (const auto& c : *chunks) frames += c.left.size();
  if (auto st = check_decoded_length(r, frames); !st) return kavlo::fail(std::move(st.error()));
  KLOG_INFO(kFileTarget, fmt::format("Loaded {} stereo chunks for replay", chunks->size()));
  StereoReplayTracks t;
  t.chunk_count = chunks->size();
  // Both tracks receive the same shared_ptr, so the samples exist once and live until the second
  // track is gone.
  t.microphone = std::make_unique<ReplayFileTrack>(chunks, ReplayFileTrack::Channel::Left);
  t.system = std::make_unique<ReplayFileTrack>(chunks, ReplayFileTrack::Channel::Right);
  return t;
}

kavlo::Result<std::unique_ptr<ReplayFileTrack>> open_mono_replay_track(const std::filesystem::path& path) {
  KLOG_INFO(kFileTarget, fmt::format("Opening mono FLAC file for replay: {}", path.string()));
  FlacReader r;
  if (auto s = open_reader(r, path, 1, "Mono"); !s) return kavlo::fail(std::move(s.error()));
  const uint64_t base = wall_clock_nanos();
  const uint64_t period = 1'000'000'000ull / r.sample_rate();
  const float scale = 1.0f / float(1ull << (r.bits_per_sample() - 1));
  std::vector<AudioChunk> chunks;
  for (uint64_t i = 0;; ++i) {
    // With one channel a sample is a frame, so the chunk size needs no factor.
    auto samples = r.read(kMonoReplayChunkFrames);
    if (!samples) {
      KLOG_ERROR(kFileTarget, "Error reading FLAC samples",
                 {{"error_type", "flac_read_failed"}, {"error_message", samples.error().display()}});
      KLOG_ERROR(kFileTarget, "Error reading mono chunk",
                 {{"error_type", "mono_chunk_read_failed"}, {"error_message", kReadFailed}});
      return kavlo::fail(kavlo::Error(kReadFailed).caused_by(std::move(samples.error())));
    }
    // A file without samples leaves the loop with no chunks; if its header also declares none, the
    // result is a track that ends on the first recv_chunk.
    if (samples->empty()) break;
    AudioChunk c;
    c.samples.reserve(samples->size());
    for (int32_t s : *samples) c.samples.push_back(float(s) * scale);
    c.index = i;
    c.timestamp_ns = base + i * kMonoReplayChunkFrames * period;
    c.sample_rate = r.sample_rate();
    chunks.push_back(std::move(c));
  }
  uint64_t frames = 0;
  for (const auto& c : chunks) frames += c.samples.size();
  if (auto st = check_decoded_length(r, frames); !st) return kavlo::fail(std::move(st.error()));
  KLOG_INFO(kFileTarget, fmt::format("Loaded {} mono chunks for replay", chunks.size()));
  return std::make_unique<ReplayFileTrack>(std::move(chunks));
}

}  // namespace vantro::voice_engine::record
