// Replay of checkpoint FLAC files: the file is decoded completely in advance
// into timestamped chunks that a track hands out without pacing. A stereo
// file (microphone left, system audio right) gives two tracks, a mono file one.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "kavlo/base/error.hpp"
#include "vantro/voice_engine/record/audio_track.hpp"

namespace vantro::voice_engine::record {

inline constexpr const char* kFileTarget = "vantro_voice_engine::record::file";

struct StereoReplayChunk {
  std::vector<float> left;
  std::vector<float> right;
  uint64_t index = 0;
  uint64_t timestamp_ns = 0;
  uint32_t sample_rate = 0;
};

class ReplayFileTrack final : public AudioTrack {
 public:
  enum class Channel { Mono, Left, Right };
  ReplayFileTrack(std::shared_ptr<const std::vector<StereoReplayChunk>> stereo, Channel channel);
  explicit ReplayFileTrack(std::vector<AudioChunk> mono);

  RecvResult recv_first_chunk() override { return recv_chunk(); }
  RecvResult recv_chunk() override;
  void stop() override;
  std::optional<AudioTrackBacklog> backlog() override { return std::nullopt; }
  size_t chunk_count() const;

 private:
  std::shared_ptr<const std::vector<StereoReplayChunk>> stereo_;
  std::vector<AudioChunk> mono_;
  Channel channel_;
  size_t position_ = 0;
};

struct StereoReplayTracks {
  std::unique_ptr<ReplayFileTrack> microphone;
  std::unique_ptr<ReplayFileTrack> system;
  size_t chunk_count = 0;
};

// Chunk sizes in frames.
inline constexpr size_t kStereoReplayChunkFrames = 2048;
inline constexpr size_t kMonoReplayChunkFrames = 1024;

kavlo::Result<StereoReplayTracks> open_stereo_replay_tracks(const std::filesystem::path& path);
// `frames_per_chunk` other than 2048 serves offline processing.
kavlo::Result<StereoReplayTracks> open_stereo_replay_tracks(const std::filesystem::path& path,
                                                            size_t frames_per_chunk);
kavlo::Result<std::unique_ptr<ReplayFileTrack>> open_mono_replay_track(const std::filesystem::path& path);

}  // namespace vantro::voice_engine::record
