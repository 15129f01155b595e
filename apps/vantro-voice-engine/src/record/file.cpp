#include "vantro/voice_engine/record/file.hpp"

#include <FLAC/stream_decoder.h>

#include <chrono>
#include <cstdio>
#include <deque>

#include <fmt/format.h>

#include "kavlo/base/log.hpp"

namespace vantro::voice_engine::record {

namespace {

// Reads interleaved 32-bit samples from a FLAC file in pieces.
class FlacReader {
 public:
  ~FlacReader() {
    if (dec_) {
      FLAC__stream_decoder_finish(dec_);
      FLAC__stream_decoder_delete(dec_);
    }
    if (file_) std::fclose(file_);
  }

  kavlo::Status open(const std::filesystem::path& path) {
    file_ = std::fopen(path.c_str(), "rb");
    if (!file_) return kavlo::failf("Failed to open FLAC file {}: {}", path.string(), std::strerror(errno));
    std::setvbuf(file_, nullptr, _IOFBF, 8192);
    dec_ = FLAC__stream_decoder_new();
    if (!dec_) return kavlo::fail("Failed to create FLAC decoder");
    auto st = FLAC__stream_decoder_init_FILE(dec_, file_, write_cb, metadata_cb, error_cb, this);
    if (st != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
      return kavlo::failf("Failed to initialise FLAC decoder: {}", FLAC__StreamDecoderInitStatusString[st]);
    }
    file_ = nullptr;  // owned by the decoder now
    if (!FLAC__stream_decoder_process_until_end_of_metadata(dec_) || !have_info_)
      return kavlo::failf("Failed to read FLAC stream header: {}", state_text());
    return {};
  }

  uint32_t sample_rate() const { return rate_; }
  uint32_t channels() const { return channels_; }
  uint32_t bits_per_sample() const { return bps_; }

  // Up to `n` interleaved samples; fewer only at the end of the file.
  kavlo::Result<std::vector<int32_t>> read(size_t n) {
    while (pending_.size() < n && !eof_) {
      if (!FLAC__stream_decoder_process_single(dec_) || error_)
        return kavlo::fail(error_ ? *error_ : state_text());
      auto s = FLAC__stream_decoder_get_state(dec_);
      if (s == FLAC__STREAM_DECODER_END_OF_STREAM) eof_ = true;
      else if (s >= FLAC__STREAM_DECODER_OGG_ERROR) return kavlo::fail(state_text());
    }
    size_t take = std::min(n, pending_.size());
    std::vector<int32_t> out(pending_.begin(), pending_.begin() + take);
    pending_.erase(pending_.begin(), pending_.begin() + take);
    return out;
  }

 private:
  std::string state_text() const {
    return FLAC__StreamDecoderStateString[FLAC__stream_decoder_get_state(dec_)];
  }
  static FLAC__StreamDecoderWriteStatus write_cb(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                 const FLAC__int32* const buffer[], void* user) {
    auto* self = static_cast<FlacReader*>(user);
    unsigned ch = frame->header.channels;
    for (unsigned i = 0; i < frame->header.blocksize; ++i)
      for (unsigned c = 0; c < ch; ++c) self->pending_.push_back(buffer[c][i]);
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }
  static void metadata_cb(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* user) {
    auto* self = static_cast<FlacReader*>(user);
    if (m->type == FLAC__METADATA_TYPE_STREAMINFO) {
      self->have_info_ = true;
      self->rate_ = m->data.stream_info.sample_rate;
      self->channels_ = m->data.stream_info.channels;
      self->bps_ = m->data.stream_info.bits_per_sample;
    }
  }
  static void error_cb(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus s, void* user) {
    static_cast<FlacReader*>(user)->error_ = FLAC__StreamDecoderErrorStatusString[s];
  }

  FILE* file_ = nullptr;
  FLAC__StreamDecoder* dec_ = nullptr;
  bool have_info_ = false, eof_ = false;
  uint32_t rate_ = 0, channels_ = 0, bps_ = 0;
  std::optional<std::string> error_;
  std::deque<int32_t> pending_;
};

uint64_t wall_clock_nanos() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ns < 0 ? 0 : uint64_t(ns);
}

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

}  // namespace

ReplayFileTrack::ReplayFileTrack(std::shared_ptr<const std::vector<StereoReplayChunk>> stereo, Channel channel)
    : stereo_(std::move(stereo)), channel_(channel) {}
ReplayFileTrack::ReplayFileTrack(std::vector<AudioChunk> mono) : mono_(std::move(mono)), channel_(Channel::Mono) {}

size_t ReplayFileTrack::chunk_count() const { return channel_ == Channel::Mono ? mono_.size() : stereo_->size(); }

RecvResult ReplayFileTrack::recv_chunk() {
  if (position_ >= chunk_count()) return std::optional<AudioChunk>();
  size_t i = position_++;
  if (channel_ == Channel::Mono) return std::optional<AudioChunk>(mono_[i]);
  const auto& c = (*stereo_)[i];
  return std::optional<AudioChunk>(
      AudioChunk{channel_ == Channel::Left ? c.left : c.right, c.index, c.timestamp_ns, c.sample_rate});
}

void ReplayFileTrack::stop() { position_ = chunk_count(); }

kavlo::Result<StereoReplayTracks> open_stereo_replay_tracks(const std::filesystem::path& path) {
  return open_stereo_replay_tracks(path, kStereoReplayChunkFrames);
}

kavlo::Result<StereoReplayTracks> open_stereo_replay_tracks(const std::filesystem::path& path,
                                                            size_t frames_per_chunk) {
  KLOG_INFO(kFileTarget, fmt::format("Opening stereo FLAC file for replay: {}", path.string()));
  FlacReader r;
  if (auto s = open_reader(r, path, 2, "Stereo"); !s) return kavlo::fail(std::move(s.error()));
  const uint64_t base = wall_clock_nanos();
  const uint64_t period = 1'000'000'000ull / r.sample_rate();
  const float scale = 1.0f / float(1ull << (r.bits_per_sample() - 1));
  auto chunks = std::make_shared<std::vector<StereoReplayChunk>>();
  // Indexes count from 0 for each file, so a later replay's timestamps start at its own base.
  for (uint64_t i = 0;; ++i) {
    auto samples = r.read(2 * frames_per_chunk);
    if (!samples) {
      KLOG_ERROR(kFileTarget, "Error reading FLAC samples",
                 {{"error_type", "flac_read_failed"}, {"error_message", samples.error().display()}});
      KLOG_ERROR(kFileTarget, "Error reading stereo chunk",
                 {{"error_type", "stereo_chunk_read_failed"}, {"error_message", "Failed to read FLAC samples"}});
      break;
    }
    if (samples->empty()) break;
    StereoReplayChunk c;
    c.left.reserve(samples->size() / 2);
    c.right.reserve(samples->size() / 2);
    for (size_t k = 0; k < samples->size(); ++k) ((k % 2 == 0) ? c.left : c.right).push_back(float((*samples)[k]) * scale);
    c.index = i;
    c.timestamp_ns = base + i * frames_per_chunk * period;
    c.sample_rate = r.sample_rate();
    chunks->push_back(std::move(c));
  }
  KLOG_INFO(kFileTarget, fmt::format("Loaded {} stereo chunks for replay", chunks->size()));
  StereoReplayTracks t;
  t.chunk_count = chunks->size();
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
    auto samples = r.read(kMonoReplayChunkFrames);
    if (!samples) {
      KLOG_ERROR(kFileTarget, "Error reading FLAC samples",
                 {{"error_type", "flac_read_failed"}, {"error_message", samples.error().display()}});
      KLOG_ERROR(kFileTarget, "Error reading mono chunk",
                 {{"error_type", "mono_chunk_read_failed"}, {"error_message", "Failed to read FLAC samples"}});
      break;
    }
    if (samples->empty()) break;
    AudioChunk c;
    c.samples.reserve(samples->size());
    for (int32_t s : *samples) c.samples.push_back(float(s) * scale);
    c.index = i;
    c.timestamp_ns = base + i * kMonoReplayChunkFrames * period;
    c.sample_rate = r.sample_rate();
    chunks.push_back(std::move(c));
  }
  KLOG_INFO(kFileTarget, fmt::format("Loaded {} mono chunks for replay", chunks.size()));
  return std::make_unique<ReplayFileTrack>(std::move(chunks));
}

}  // namespace vantro::voice_engine::record
