// Pairs the microphone track and the system-audio track of a recording into
// blocks of 2048 + 2048 mono samples at 16000 Hz (128 ms), each track
// through its own windowed-sinc converter (256 taps, cut-off 0.95, 128
// tables with linear interpolation, Hann window).
//
// The syncer starts both tracks at their first chunk and pairs equal
// durations of converted audio from then on; the offset between the first
// capture times is only logged (the preprocessor's echo detector handles the
// acoustic delay), and clock drift is not corrected. A chunk a track rejects
// (a consistency error) leaves silence of its length in that track, so the
// two tracks stay on one time line.
//
// A syncer built to continue an earlier one (a rebuilt pipeline) starts
// where that one ended: each track's audio missing between the two (the
// time the rebuild took) is filled with silence, and block timestamps and
// indexes go on from the earlier ones.
//
//   auto syncer = AudioTrackSyncer::create(std::move(mic), std::move(sys));  // waits for both first chunks
//   for (;;) {
//     SyncPullResult r = syncer->pull_resampled_block();
//     if (auto* b = std::get_if<SyncedBlock>(&r)) ... else break;          // end, anomaly or failure
//   }
//
// One thread at a time; it blocks only in the tracks' receives.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "kavlo/base/error.hpp"
#include "vantro/voice_engine/record/audio_track.hpp"
#include "vantro/voice_engine/sync/sinc_resampler.hpp"

namespace vantro::voice_engine::sync {

inline constexpr const char* kSyncTarget = "vantro_voice_engine::sync";
inline constexpr size_t kSyncedBlockSamples = 2048;
inline constexpr uint32_t kPipelineRate = 16000;
inline constexpr uint64_t kSyncedBlockNanos = 128'000'000;

struct SyncedBlock {
  std::vector<float> mic_samples;  // 2048 at 16000 Hz
  std::vector<float> sys_samples;  // 2048 at 16000 Hz
  uint64_t timestamp_ns = 0;       // start + block_index * 128 ms
  uint32_t block_index = 0;
  // Captured samples at the front of each track; the last block of a flushed
  // tail holds fewer and is padded with silence up to 2048.
  size_t real_samples = kSyncedBlockSamples;
};

// Where a syncer's time line ended: what a syncer built after it continues from.
struct SyncContinuation {
  uint64_t timeline_ns = 0;  // timestamp the next block would have had
  uint64_t mic_end_ns = 0;   // capture time just after each track's last sample
  uint64_t sys_end_ns = 0;
  uint32_t block_index = 0;
};

enum class TrackSide { Microphone, System };
// "microphone" or "system".
const char* track_side_name(TrackSide side);

struct SyncEndOfStream {};
struct SyncAnomaly {
  ChunkConsistencyKind kind = ChunkConsistencyKind::IndexOutOfOrder;
  uint64_t dropped_samples = 0;
  uint32_t sample_rate = 0;
  TrackSide side = TrackSide::Microphone;
};
struct SyncFailure {
  kavlo::Error error;
  TrackSide side = TrackSide::Microphone;
};
using SyncPullResult = std::variant<SyncedBlock, SyncEndOfStream, SyncAnomaly, SyncFailure>;

// The code of the error returned when the microphone gives no first chunk.
inline constexpr const char* kInitialMicrophoneChunkUnavailable = "initial_microphone_chunk_unavailable";

// Buffers of received samples not consumed yet, oldest first.
using PendingSamples = std::deque<std::vector<float>>;

// Exactly `count` samples from the pending buffers and then the track; none
// (nullopt) when the track ends first, or the track's error. Either way the
// samples gathered so far go back to the pending buffers.
std::expected<std::optional<std::vector<float>>, TrackError> pull_track_samples(PendingSamples& pending,
                                                                                AudioTrack& track, size_t count);

class AudioTrackSyncer {
 public:
  // Takes both tracks and waits for their first chunks. Fails with the
  // tracks' own errors, kInitialMicrophoneChunkUnavailable ("Failed to get
  // initial microphone chunk for synchronization"), "Failed to get initial
  // system audio chunk for synchronization", or a converter error; the
  // tracks are released on failure.
  static kavlo::Result<std::unique_ptr<AudioTrackSyncer>> create(std::unique_ptr<AudioTrack> mic_track,
                                                                 std::unique_ptr<AudioTrack> sys_track);
  // The same, continuing the time line of an earlier syncer (see above).
  static kavlo::Result<std::unique_ptr<AudioTrackSyncer>> create(std::unique_ptr<AudioTrack> mic_track,
                                                                 std::unique_ptr<AudioTrack> sys_track,
                                                                 const std::optional<SyncContinuation>& after);
  ~AudioTrackSyncer();
  AudioTrackSyncer(const AudioTrackSyncer&) = delete;
  AudioTrackSyncer& operator=(const AudioTrackSyncer&) = delete;

  // The next block pair, or why there is none (callers stop pulling then).
  SyncPullResult pull_resampled_block();
  // Stops both tracks (microphone first). From here a track whose queue
  // stays empty counts as ended, and a receive error ends it too: what it
  // captured before the stop is all it will give.
  void stop_tracks();
  // Once a pull has reported the end of the stream, or after stop_tracks()
  // once the caller stopped pulling: the audio still held (both tracks'
  // pending samples, anything left on the tracks, and what the converters'
  // windows held back) as the last block pairs, the final one padded with
  // silence (its real_samples tell how much is audio). Nothing before that
  // or a second time.
  kavlo::Result<std::vector<SyncedBlock>> flush_tail();
  // Where this syncer's time line stands (after its last block so far).
  SyncContinuation continuation() const;
  // Silence put before a track's first chunk to continue an earlier syncer.
  uint64_t lead_in_ns(TrackSide side) const { return side == TrackSide::Microphone ? mic_lead_ns_ : sys_lead_ns_; }

  // For the recording pipeline's diagnostics.
  AudioTrack& mic_track() { return *mic_track_; }
  AudioTrack& sys_track() { return *sys_track_; }
  size_t mic_pending_len() const { return mic_pending_.size(); }
  size_t sys_pending_len() const { return sys_pending_.size(); }
  uint64_t start_timestamp_ns() const { return start_timestamp_ns_; }
  uint32_t block_index() const { return block_index_; }
  // Input frames the next pull takes from each track.
  size_t mic_frames_needed() const { return mic_converter_->input_frames_next(); }
  size_t sys_frames_needed() const { return sys_converter_->input_frames_next(); }
  // Samples waiting in a track's pending buffers.
  size_t pending_samples(TrackSide side) const;

 private:
  AudioTrackSyncer() = default;

  // One receive of a track, with the ends that stop_tracks() and earlier
  // results imply.
  RecvResult receive(TrackSide side);
  // Silence of a rejected chunk's length in its track, put in before the
  // track's next chunk (a run of rejections yields no block of its own).
  void fill_rejected(TrackSide side, const SyncAnomaly& a);

  std::unique_ptr<SincFixedOutResampler> mic_converter_, sys_converter_;
  PendingSamples mic_pending_, sys_pending_;
  std::unique_ptr<AudioTrack> mic_track_, sys_track_;
  uint64_t start_timestamp_ns_ = 0;
  uint32_t block_index_ = 0;
  uint32_t mic_rate_ = 0, sys_rate_ = 0;
  // Capture time of each track's first output sample, and output samples
  // handed out since (whole blocks and the real part of the tail).
  uint64_t mic_anchor_ns_ = 0, sys_anchor_ns_ = 0, emitted_ = 0;
  uint64_t mic_lead_ns_ = 0, sys_lead_ns_ = 0;
  size_t mic_owed_ = 0, sys_owed_ = 0;  // silence for rejected chunks, at the track's rate
  bool ended_ = false, flushed_ = false, stopped_ = false;
  bool mic_ended_ = false, sys_ended_ = false;
};

// The converter configuration of one track: its first chunk's rate to 16 kHz.
SincResamplerConfig track_converter_config(uint32_t sample_rate);

}  // namespace vantro::voice_engine::sync
