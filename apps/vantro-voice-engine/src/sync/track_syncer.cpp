/*
 * Joins two separately captured tracks into a stream of paired 16 kHz blocks of 2048 samples.
 * create() takes the first chunk of each track to learn its rate and start time;
 * pull_resampled_block() then gathers just the input its two converters need, microphone first,
 * and emits a block once both sides have it. Input waits in a pending queue per track, and a pull
 * cut short by a track's end or error puts what it gathered back at the front. After an end or
 * stop_tracks(), flush_tail() drains the rest once, and continuation() then gives the point where
 * a successor starts.
 */
#include "vantro/voice_engine/sync/track_syncer.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "kavlo/base/log.hpp"
#include "kavlo/base/trace.hpp"

namespace vantro::voice_engine::sync {

namespace {

// A consistency error concerns one rejected chunk and becomes an anomaly, after which pulling can
// go on; other errors become a failure that carries the track's own error.
SyncPullResult classify(const TrackError& e, TrackSide side) {
  if (const auto* c = e.consistency()) return SyncAnomaly{c->kind, c->dropped_samples, c->sample_rate, side};
  return SyncFailure{e.to_error(), side};
}

}  // namespace

const char* track_side_name(TrackSide side) { return side == TrackSide::Microphone ? "microphone" : "system"; }

// The output size is fixed at one block and the input need varies instead, which is what lets
// tracks of different rates yield equally long blocks.
SincResamplerConfig track_converter_config(uint32_t sample_rate) {
  return SincResamplerConfig{.in_rate = sample_rate,
                             .out_rate = kPipelineRate,
                             .chunk_size = kSyncedBlockSamples,
                             .sinc_len = 256,
                             .f_cutoff = 0.95,
                             .oversampling = 128};
}

namespace {

// Returns exactly `count` samples in capture order, or none: an empty optional at the track's end,
// an error if receiving fails. `recv` is called only when the queue is empty, so nothing is read
// ahead of need. An empty chunk is harmless, as it is taken off the queue and the loop asks again.
template <typename Recv>
std::expected<std::optional<std::vector<float>>, TrackError> gather(PendingSamples& pending, size_t count,
                                                                    Recv&& recv) {
  std::vector<float> out;
  out.reserve(count);
  // What was gathered stays pending: the end of a stream, and the samples
  // before an error, are still audio.
  auto keep = [&] {
    if (!out.empty()) pending.push_front(std::move(out));
  };
  while (out.size() < count) {
    if (pending.empty()) {
      RecvResult r = recv();
      if (!r) {
        keep();
        return std::unexpected(std::move(r.error()));
      }
      if (!r->has_value()) {
        KLOG_INFO(kSyncTarget, "No more audio data available");
        keep();
        return std::optional<std::vector<float>>();
      }
      pending.push_back(std::move((*r)->samples));
      continue;
    }
    std::vector<float>& front = pending.front();
    const size_t room = count - out.size();
    if (front.size() <= room) {
      out.insert(out.end(), front.begin(), front.end());
      pending.pop_front();
    } else {
      out.insert(out.end(), front.begin(), front.begin() + ptrdiff_t(room));
      // Copied out before pop_front(), which destroys the buffer that `front` refers to. With 2048
      // wanted from 37824 samples, 35776 go back to the front.
      std::vector<float> rest(front.begin() + ptrdiff_t(room), front.end());
      pending.pop_front();
      pending.push_front(std::move(rest));
    }
  }
  return std::optional<std::vector<float>>(std::move(out));
}

// Samples of `ns` at `rate`, at most a minute of them.
size_t samples_for(uint64_t ns, uint32_t rate) {
  constexpr uint64_t kMaxFillNs = 60'000'000'000ull;
  return size_t((unsigned __int128)std::min(ns, kMaxFillNs) * rate / 1'000'000'000u);
}

// At 16 kHz a sample lasts exactly 62500 ns, so a block is 128 ms and no rounding error builds up.
// An output rate that does not divide a second evenly would make timestamps drift.
uint64_t output_ns(uint64_t samples) { return samples * (1'000'000'000ull / kPipelineRate); }

}  // namespace

// Reads the track directly, without the remembered end and the owed silence that receive() adds.
std::expected<std::optional<std::vector<float>>, TrackError> pull_track_samples(PendingSamples& pending,
                                                                                AudioTrack& track, size_t count) {
  return gather(pending, count, [&] { return track.recv_chunk(); });
}

kavlo::Result<std::unique_ptr<AudioTrackSyncer>> AudioTrackSyncer::create(std::unique_ptr<AudioTrack> mic_track,
                                                                           std::unique_ptr<AudioTrack> sys_track) {
  return create(std::move(mic_track), std::move(sys_track), std::nullopt);
}

kavlo::Result<std::unique_ptr<AudioTrackSyncer>> AudioTrackSyncer::create(
    std::unique_ptr<AudioTrack> mic_track, std::unique_ptr<AudioTrack> sys_track,
    const std::optional<SyncContinuation>& after) {
  auto span = kavlo::trace::start_span(kavlo::log::Level::Info, kSyncTarget, "new", {});
  auto scope = span.enter();
  KLOG_INFO(kSyncTarget, "Initializing AudioTrackSyncer");
  auto mic_first = mic_track->recv_first_chunk();
  if (!mic_first) return kavlo::fail(mic_first.error().to_error());
  if (!mic_first->has_value())
    return kavlo::fail(kavlo::Error("Failed to get initial microphone chunk for synchronization",
                                    kInitialMicrophoneChunkUnavailable));
  auto sys_first = sys_track->recv_first_chunk();
  if (!sys_first) return kavlo::fail(sys_first.error().to_error());
  if (!sys_first->has_value()) return kavlo::fail("Failed to get initial system audio chunk for synchronization");
  AudioChunk& mic = **mic_first;
  AudioChunk& sys = **sys_first;
  KLOG_INFO(kSyncTarget, fmt::format("Mic sample rate: {}", mic.sample_rate));
  KLOG_INFO(kSyncTarget, fmt::format("Sys sample rate: {}", sys.sample_rate));
  // The unsigned difference wraps when the system track starts later, and the cast turns it back
  // into a negative offset. It is only logged.
  const float offset = float(int64_t(mic.timestamp_ns - sys.timestamp_ns)) / 1e9f;
  KLOG_INFO(kSyncTarget,
            fmt::format("Initial timestamp offset (mic - sys): {:.3f} s (alignment is handled downstream by AudioPreprocessor)",
                        offset));

  std::unique_ptr<AudioTrackSyncer> s(new AudioTrackSyncer());
  // The earlier start dates block 0, yet neither track is shifted: the first samples of both go
  // into that block even when their capture times differ.
  s->start_timestamp_ns_ = std::min(mic.timestamp_ns, sys.timestamp_ns);
  auto mc = SincFixedOutResampler::create(track_converter_config(mic.sample_rate));
  if (!mc) return kavlo::fail(std::move(mc.error()).context("failed to create microphone resampler"));
  auto sc = SincFixedOutResampler::create(track_converter_config(sys.sample_rate));
  if (!sc) return kavlo::fail(std::move(sc.error()).context("failed to create system audio resampler"));
  s->mic_converter_ = std::move(*mc);
  s->sys_converter_ = std::move(*sc);
  s->mic_rate_ = mic.sample_rate;
  s->sys_rate_ = sys.sample_rate;
  s->mic_anchor_ns_ = mic.timestamp_ns;
  s->sys_anchor_ns_ = sys.timestamp_ns;
  if (after) {
    // Each track starts at the end of its earlier time line; what it missed
    // in between becomes silence.
    s->start_timestamp_ns_ = after->timeline_ns;
    s->block_index_ = after->block_index;
    // The comparison guards the unsigned subtraction: a chunk that starts before the earlier end
    // gets no lead-in instead of a huge one.
    s->mic_lead_ns_ = mic.timestamp_ns > after->mic_end_ns ? mic.timestamp_ns - after->mic_end_ns : 0;
    s->sys_lead_ns_ = sys.timestamp_ns > after->sys_end_ns ? sys.timestamp_ns - after->sys_end_ns : 0;
    // The anchor is the earlier end and not the chunk's time, because the lead-in silence already
    // fills the time between them.
    s->mic_anchor_ns_ = after->mic_end_ns;
    s->sys_anchor_ns_ = after->sys_end_ns;
    // Has to be queued before the first chunk's samples below. A gap of 100 ms at 16 kHz puts 1600
    // zeros ahead of them.
    if (size_t n = samples_for(s->mic_lead_ns_, mic.sample_rate)) s->mic_pending_.emplace_back(n, 0.0f);
    if (size_t n = samples_for(s->sys_lead_ns_, sys.sample_rate)) s->sys_pending_.emplace_back(n, 0.0f);
    KLOG_INFO(kSyncTarget, "Continuing the time line of the previous pipeline",
              {{"mic_gap_ms", double(s->mic_lead_ns_) / 1e6}, {"sys_gap_ms", double(s->sys_lead_ns_) / 1e6}});
  }
  s->mic_pending_.push_back(std::move(mic.samples));
  s->sys_pending_.push_back(std::move(sys.samples));
  // The tracks move in last, so a syncer given up after a converter failure holds none and its
  // destructor logs nothing.
  s->mic_track_ = std::move(mic_track);
  s->sys_track_ = std::move(sys_track);
  return s;
}

AudioTrackSyncer::~AudioTrackSyncer() {
  if (mic_track_ || sys_track_) KLOG_INFO(kSyncTarget, "Dropping AudioTrackSyncer");
}

size_t AudioTrackSyncer::pending_samples(TrackSide side) const {
  size_t n = 0;
  for (const auto& b : side == TrackSide::Microphone ? mic_pending_ : sys_pending_) n += b.size();
  return n;
}

RecvResult AudioTrackSyncer::receive(TrackSide side) {
  const bool mic = side == TrackSide::Microphone;
  bool& ended = mic ? mic_ended_ : sys_ended_;
  AudioTrack& track = mic ? *mic_track_ : *sys_track_;
  if (ended) return std::optional<AudioChunk>();
  if (stopped_) {
    // A stopped track with nothing queued has given all it captured (a
    // stopped system track queues no end of its own): a short grace for a
    // buffer still on its way, then its end.
    for (int i = 0;; ++i) {
      // Polls seven times with six waits of 5 ms, so about 30 ms pass before an empty queue counts
      // as the end. A track that reports no backlog goes straight to recv_chunk().
      auto b = track.backlog();
      if (!b || b->queued_chunks > 0) break;
      if (i == 6) {
        ended = true;
        return std::optional<AudioChunk>();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  RecvResult r = track.recv_chunk();
  if (r && !r->has_value()) ended = true;
  // The silence owed for rejected chunks goes in before the next captured one.
  size_t& owed = mic ? mic_owed_ : sys_owed_;
  if (r && r->has_value() && owed > 0) {
    auto& samples = (*r)->samples;
    samples.insert(samples.begin(), owed, 0.0f);
    owed = 0;
  }
  // After a stop, a time-out or device error just means there is no more to come. Consistency
  // errors still go to the caller.
  if (!r && stopped_ && !r.error().consistency()) {
    KLOG_INFO(kSyncTarget, "A stopped track failed; taking it as ended",
              {{"source", track_side_name(side)}, {"error", r.error().to_error().display()}});
    ended = true;
    return std::optional<AudioChunk>();
  }
  return r;
}

// Goes through nanoseconds because the rejected chunk may have another rate than the track: 480
// samples at 48 kHz are 10 ms, hence 160 at 16 kHz. The debt adds up over several rejections until
// receive() pays it with the next chunk.
void AudioTrackSyncer::fill_rejected(TrackSide side, const SyncAnomaly& a) {
  const uint32_t rate = side == TrackSide::Microphone ? mic_rate_ : sys_rate_;
  if (a.sample_rate == 0 || a.dropped_samples == 0) return;
  const uint64_t ns = uint64_t((unsigned __int128)a.dropped_samples * 1'000'000'000u / a.sample_rate);
  (side == TrackSide::Microphone ? mic_owed_ : sys_owed_) += samples_for(ns, rate);
}

SyncPullResult AudioTrackSyncer::pull_resampled_block() {
  const size_t n_mic = mic_converter_->input_frames_next();
  auto mic = gather(mic_pending_, n_mic, [&] { return receive(TrackSide::Microphone); });
  if (!mic) {
    auto r = classify(mic.error(), TrackSide::Microphone);
    if (auto* a = std::get_if<SyncAnomaly>(&r)) fill_rejected(TrackSide::Microphone, *a);
    return r;
  }
  // Returns before the system track is touched, so its samples stay queued for flush_tail().
  if (!mic->has_value()) {
    ended_ = true;
    return SyncEndOfStream{};
  }

  const size_t n_sys = sys_converter_->input_frames_next();
  auto sys = gather(sys_pending_, n_sys, [&] { return receive(TrackSide::System); });
  if (!sys || !sys->has_value()) {
    // Nothing of the microphone is lost.
    if (!(*mic)->empty()) mic_pending_.push_front(std::move(**mic));
    if (!sys) {
      auto r = classify(sys.error(), TrackSide::System);
      if (auto* a = std::get_if<SyncAnomaly>(&r)) fill_rejected(TrackSide::System, *a);
      return r;
    }
    ended_ = true;
    return SyncEndOfStream{};
  }

  // Neither converter runs until both inputs are complete; feeding one alone would put the two
  // tracks out of step.
  SyncedBlock block;
  auto m = mic_converter_->process(**mic);
  if (!m) return SyncFailure{std::move(m.error()), TrackSide::Microphone};
  auto s = sys_converter_->process(**sys);
  if (!s) return SyncFailure{std::move(s.error()), TrackSide::System};
  block.mic_samples = std::move(*m);
  block.sys_samples = std::move(*s);
  block.timestamp_ns = start_timestamp_ns_ + output_ns(emitted_);
  block.block_index = block_index_;
  ++block_index_;
  emitted_ += kSyncedBlockSamples;
  return block;
}

void AudioTrackSyncer::stop_tracks() {
  // Changes how receive() reads: from here on an empty queue or a failure ends a track, which lets
  // flush_tail() finish.
  stopped_ = true;
  mic_track_->stop();
  sys_track_->stop();
}

// Meant to be read after flush_tail(), whose samples still move the end. The three times advance
// by the same emitted length, since both tracks give equally many samples.
SyncContinuation AudioTrackSyncer::continuation() const {
  return SyncContinuation{start_timestamp_ns_ + output_ns(emitted_), mic_anchor_ns_ + output_ns(emitted_),
                          sys_anchor_ns_ + output_ns(emitted_), block_index_};
}

namespace {

// Everything a track still holds (its pending buffers, then its chunks up to
// its end) through its converter, the converter's look-ahead included.
template <typename Recv>
kavlo::Result<std::vector<float>> drain_track(PendingSamples& pending, SincFixedOutResampler& converter, Recv&& recv) {
  std::vector<float> rest;
  for (auto& b : pending) rest.insert(rest.end(), b.begin(), b.end());
  pending.clear();
  for (;;) {
    auto r = recv();
    if (!r || !r->has_value()) break;  // its end (or an error: what came before still counts)
    rest.insert(rest.end(), (*r)->samples.begin(), (*r)->samples.end());
  }
  std::vector<float> out;
  size_t pos = 0;
  // A need of zero would satisfy the size check without moving `pos`, and the loop would not end,
  // hence the first condition.
  while (converter.input_frames_next() > 0 && rest.size() - pos >= converter.input_frames_next()) {
    const size_t n = converter.input_frames_next();
    auto o = converter.process(std::span<const float>(rest).subspan(pos, n));
    if (!o) return kavlo::fail(std::move(o.error()));
    out.insert(out.end(), o->begin(), o->end());
    pos += n;
  }
  // Takes the remainder too short for a full piece, possibly empty, and brings out what the
  // converter still holds back.
  auto tail = converter.finish(std::span<const float>(rest).subspan(pos));
  if (!tail) return kavlo::fail(std::move(tail.error()));
  out.insert(out.end(), tail->begin(), tail->end());
  return out;
}

}  // namespace

kavlo::Result<std::vector<SyncedBlock>> AudioTrackSyncer::flush_tail() {
  std::vector<SyncedBlock> blocks;
  if (!(ended_ || stopped_) || flushed_) return blocks;
  // Set before draining, because the queues and converters are used up by it and a second run
  // could not repeat the work, even after an error.
  flushed_ = true;
  auto mic = drain_track(mic_pending_, *mic_converter_, [&] { return receive(TrackSide::Microphone); });
  if (!mic) return kavlo::fail(std::move(mic.error()).context("failed to flush the microphone resampler"));
  auto sys = drain_track(sys_pending_, *sys_converter_, [&] { return receive(TrackSide::System); });
  if (!sys) return kavlo::fail(std::move(sys.error()).context("failed to flush the system audio resampler"));
  // The shorter track is filled with silence up to the longer one, so the
  // next time line (a rebuilt pipeline) starts at the same point for both.
  const size_t n = std::max(mic->size(), sys->size());
  // Rounds up to whole blocks: with 11297 and 1884 samples left, n is 11297 and both tracks grow
  // to 12288, six blocks. Nothing left means no blocks.
  const size_t padded = (n + kSyncedBlockSamples - 1) / kSyncedBlockSamples * kSyncedBlockSamples;
  mic->resize(padded, 0.0f);
  sys->resize(padded, 0.0f);
  for (size_t at = 0; at < padded; at += kSyncedBlockSamples) {
    SyncedBlock block;
    block.mic_samples.assign(mic->begin() + ptrdiff_t(at), mic->begin() + ptrdiff_t(at + kSyncedBlockSamples));
    block.sys_samples.assign(sys->begin() + ptrdiff_t(at), sys->begin() + ptrdiff_t(at + kSyncedBlockSamples));
    block.timestamp_ns = start_timestamp_ns_ + output_ns(emitted_);
    block.block_index = block_index_;
    // Only the last block can fall short, here with 11297 - 10240 = 1057 samples.
    block.real_samples = std::min(kSyncedBlockSamples, n - at);
    ++block_index_;
    // Counts audio without padding, so that continuation() points to the end of the longer track
    // and not to the end of the block.
    emitted_ += block.real_samples;
    blocks.push_back(std::move(block));
  }
  return blocks;
}

}  // namespace vantro::voice_engine::sync
