// Per-track segmentation of the live meeting stream: voice activity on every
// 1024-sample frame, end-of-turn checks in pauses, speech chunks on absolute
// sample positions, each handed on as soon as its segment ends (a monologue
// is cut at the best pause before 30 s).
#include <algorithm>
#include <cmath>

#include "kavlo/base/log.hpp"
#include "vantro/voice_engine/meeting/stream.hpp"

namespace vantro::voice_engine::meeting {

namespace {
// Eight seconds at 16 kHz: both the window scored at a candidate cut and the audio kept behind the
// emitted position, so that such a window can still be filled.
constexpr uint64_t kTurnWindowSamples = 128000;
constexpr uint64_t kRingExtra = 128000;
constexpr uint64_t kTurnCheckIntervalNs = 400'000'000;
constexpr uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
}  // namespace

// The voice activity that keeps a segment open.
constexpr float kVoiceLevel = 0.35f;

// The lower release threshold gives hysteresis: a segment opens at 0.5 but is held open down to
// kVoiceLevel, so a speaker hovering around 0.5 does not break it up.
SegmenterConfig vad_segmenter_config(uint32_t silence_end_ms) {
  SegmenterConfig c;
  c.min_speech_ms = 50;
  c.end_silence_ms = silence_end_ms;
  c.speech_pad_ms = 200;  // the trailing silence kept at a segment's end
  c.pre_roll_samples = 480;
  c.min_segment_samples = 4000;
  c.threshold = 0.5f;
  c.release_threshold = kVoiceLevel;
  return c;
}

// The silence limit is clamped before the cast; a setting above 32 bits would otherwise wrap to a
// short silence.
MeetingChannelSegmenter::MeetingChannelSegmenter(const MeetingSegmenterSettings& s, const MeetingEngineParts& parts)
    : settings_(s),
      turn_factory_(parts.end_of_turn),
      vad_(vad_segmenter_config(static_cast<uint32_t>(std::min<uint64_t>(s.turn_check_max_silence_ms, UINT32_MAX)))) {}

// The end-of-turn model is optional, and without it segments end by silence alone. Voice activity
// is required, so its absence or failure fails the creation.
kavlo::Result<std::unique_ptr<MeetingChannelSegmenter>> MeetingChannelSegmenter::create(
    const MeetingSegmenterSettings& settings, const MeetingEngineParts& parts) {
  std::unique_ptr<MeetingChannelSegmenter> s(new MeetingChannelSegmenter(settings, parts));
  if (parts.end_of_turn) {
    auto t = parts.end_of_turn();
    if (t) s->turn_ = std::move(*t);
    else KLOG_DEBUG(kStreamTarget, "End-of-turn model unavailable; segmenting by silence", {{"error", t.error().display()}});
  }
  if (!parts.voice_activity) return kavlo::fail("voice activity model not available");
  auto v = parts.voice_activity();
  if (!v) return kavlo::fail(std::move(v.error()));
  s->voice_ = std::move(*v);
  return s;
}

// Places the audio on absolute positions. Without a known start it counts back from the current
// total, so the total and the frame's record must be up to date before the call.
SpeechChunk MeetingChannelSegmenter::make_chunk(std::vector<float> audio) {
  const uint64_t n = audio.size();
  SpeechChunk c;
  c.start = open_known_ ? open_start_ : (total_samples_ > n ? total_samples_ - n : 0);
  c.end = c.start + n;
  uint64_t covered = 0, voiced = 0;
  for (const auto& r : records_) {
    const uint64_t a = std::max(r.start, c.start), b = std::min(r.end, c.end);
    if (b <= a) continue;
    covered += b - a;
    if (r.prob >= 0.5f) voiced += b - a;
  }
  // Records do not overlap, so their shares add up to n exactly when every sample has one. If some
  // were already trimmed, the voiced count is only partial.
  c.fully_covered = covered == n;
  c.voiced_samples = voiced;
  c.audio = std::move(audio);
  c.start_time = double(c.start) / 16000.0;
  c.end_time = double(c.end) / 16000.0;
  return c;
}

// Keeps eight seconds before the emitted position: at 200000, audio before 72000 is dropped.
// ring_start_ is the absolute position of the ring's first sample and must advance with each pop.
// Records go once their audio has gone.
void MeetingChannelSegmenter::trim() {
  const uint64_t keep_from = emitted_until_ > kTurnWindowSamples ? emitted_until_ - kTurnWindowSamples : 0;
  while (ring_start_ < keep_from && !ring_.empty()) {
    ring_.pop_front();
    ++ring_start_;
  }
  while (!records_.empty() && records_.front().end <= ring_start_) records_.pop_front();
}

// The earliest position a coming chunk can start from: the oldest pending chunk, else the open
// segment, else the lead-in audio the segmenter holds in case speech begins.
uint64_t MeetingChannelSegmenter::next_chunk_start() const {
  if (!pending_.empty()) return pending_.front().start;
  if (vad_.in_speech()) {
    if (open_known_) return open_start_;
    return total_samples_ > vad_.segment_len() ? total_samples_ - vad_.segment_len() : 0;
  }
  return total_samples_ > vad_.lead_samples() ? total_samples_ - vad_.lead_samples() : 0;
}

std::optional<ChunkBatch> MeetingChannelSegmenter::take_pending() {
  if (pending_.empty()) return std::nullopt;
  ChunkBatch b;
  // The batch carries the emitted position from before its own chunks, so it has to be read before
  // the loop advances it.
  b.emitted_until = emitted_until_;
  for (const auto& c : pending_) emitted_until_ = std::max(emitted_until_, c.end);
  b.chunks = std::move(pending_);
  pending_.clear();
  pending_samples_ = 0;
  trim();
  return b;
}

// Runs one frame through the voice model, the turn check and the segmenter, in that order, because
// the turn verdict is an input to the segmenter's step.
kavlo::Result<std::vector<ChunkBatch>> MeetingChannelSegmenter::process_frame(std::span<const float> frame) {
  auto p = voice_->probability(frame);
  if (!p) return kavlo::fail(std::move(p.error()));
  const float prob = *p;
  bool end_of_turn = false;
  if (turn_) {
    if (prob >= 0.5f || !vad_.in_speech()) {
      turn_silence_ms_ = 0;
      last_turn_check_ns_.reset();
    } else {
      // One frame of 1024 samples lasts 64 ms at 16 kHz.
      turn_silence_ms_ = sat_add(turn_silence_ms_, 64);
    }
    turn_->push_audio(frame);
    // Shorter pauses are not worth a check, and from the upper limit on the segmenter ends the
    // segment by silence, having been given the same value.
    if (turn_silence_ms_ >= settings_.split_silence_ms && turn_silence_ms_ < settings_.turn_check_max_silence_ms) {
      // In 64 bits the product would overflow after about 18.4 billion samples, so it is formed in
      // 128 bits and then clamped.
      const unsigned __int128 ns128 = (unsigned __int128)total_samples_ * 1'000'000'000u / kSampleRate;
      const uint64_t now = ns128 > UINT64_MAX ? UINT64_MAX : uint64_t(ns128);
      // The first check in a pause runs at once. Later ones wait 400 ms, which with 64 ms frames
      // means every seventh frame, 448 ms apart.
      const bool run = !last_turn_check_ns_ || (now >= *last_turn_check_ns_ && now - *last_turn_check_ns_ >= kTurnCheckIntervalNs);
      if (run) {
        last_turn_check_ns_ = now;
        auto verdict = turn_->predict();
        if (!verdict) {
          KLOG_WARN(kStreamTarget, "Turn detector inference failed; disabling turn detector",
                    {{"error", verdict.error().display()}});
          // The detector stays off for the rest of this track, and forced_split, which tests the
          // same pointer, then stops scoring cuts too.
          turn_.reset();
          turn_silence_ms_ = 0;
          last_turn_check_ns_.reset();
        } else if (*verdict >= 0.5f) {
          end_of_turn = true;
        }
      }
    }
  }
  // Advanced before the segmenter steps, since the segment starts and chunk positions below are
  // counted back from the end of this frame.
  total_samples_ = sat_add(total_samples_, frame.size());
  ring_.insert(ring_.end(), frame.begin(), frame.end());
  const uint64_t ring_limit = settings_.max_pending_samples + kRingExtra;
  while (ring_.size() > ring_limit) {
    ring_.pop_front();
    ++ring_start_;
  }
  records_.push_back({total_samples_ >= frame.size() ? total_samples_ - frame.size() : 0, total_samples_, prob});
  trim();

  std::vector<ChunkBatch> out;
  auto ev = vad_.step(frame, end_of_turn, prob);
  if (prob >= kVoiceLevel || vad_.in_speech() || ev.kind == SegmenterEvent::Kind::SegmentEnded)
    voice_until_ = total_samples_;
  if (ev.kind == SegmenterEvent::Kind::SpeechStarted) {
    open_known_ = true;
    // Speech is recognised late, so the start is set back by everything the segment already holds.
    open_start_ = total_samples_ > vad_.segment_len() ? total_samples_ - vad_.segment_len() : 0;
  } else if (ev.kind == SegmenterEvent::Kind::SegmentEnded) {
    pending_.push_back(make_chunk(std::move(ev.segment.samples)));
    open_known_ = false;
    pending_samples_ += pending_.back().audio.size();
    // Handed on at once: the utterance it ends may be final before the
    // track's next speech.
    if (auto b = take_pending()) out.push_back(std::move(*b));
    return out;
  }
  // The open segment counts as well, so one long monologue reaches the limit without any finished
  // chunk.
  if (pending_samples_ >= settings_.max_pending_samples ||
      (vad_.in_speech() && pending_samples_ + vad_.segment_len() >= settings_.max_pending_samples)) {
    if (auto b = forced_split()) out.push_back(std::move(*b));
  }
  return out;
}

// Tries the best pause first and hands on the pending chunks that end by it. If there are none, it
// cuts the open segment at the remaining room, and failing that releases all pending audio once
// the limit is reached.
std::optional<ChunkBatch> MeetingChannelSegmenter::forced_split() {
  // A separate detector, so that scoring old windows does not disturb the audio the live one has
  // gathered.
  std::unique_ptr<EndOfTurnDetector> scorer;
  if (turn_ && turn_factory_) {
    auto t = turn_factory_();
    if (t) scorer = std::move(*t);
  }
  struct Candidate {
    uint64_t position, gap;
  };
  std::vector<Candidate> candidates;
  const uint64_t min_gap = settings_.split_silence_ms * kSampleRate / 1000;
  const uint64_t limit = sat_add(emitted_until_, settings_.max_pending_samples);
  std::optional<uint64_t> run_start;
  bool seen_speech = false;
  uint64_t last_end = 0;
  bool any = false;
  for (const auto& r : records_) {
    if (r.end <= emitted_until_) continue;
    if (r.start >= limit) break;
    any = true;
    last_end = r.end;
    if (r.prob < 0.5f) {
      // Silence before the first speech is no pause, so it never becomes a candidate.
      if (!run_start && seen_speech) run_start = r.start;
    } else {
      seen_speech = true;
      if (run_start) {
        if (r.start - *run_start >= min_gap) candidates.push_back({r.start, r.start - *run_start});
        run_start.reset();
      }
    }
  }
  // A pause still running at the last record counts too, capped at the limit.
  if (any && run_start) {
    const uint64_t pos = std::min(limit, last_end);
    if (pos >= *run_start && pos - *run_start >= min_gap) candidates.push_back({pos, pos - *run_start});
  }
  if (!candidates.empty()) {
    size_t best = 0;
    // On equal gaps the later pause wins, which lets more audio go out.
    for (size_t i = 1; i < candidates.size(); ++i)
      if (candidates[i].gap >= candidates[best].gap) best = i;
    uint64_t cut = candidates[best].position;
    if (scorer) {
      std::optional<float> best_score;
      uint64_t scored_cut = cut;
      for (const auto& c : candidates) {
        std::vector<float> window(kTurnWindowSamples, 0.0f);
        const uint64_t from = c.position > kTurnWindowSamples ? c.position - kTurnWindowSamples : 0;
        // Aligns the audio to the window's end and leaves zeros in front: for position 28000 the
        // offset is 100000, so samples 0-28000 fill the last 28000 places.
        const uint64_t offset = kTurnWindowSamples - (c.position - from);
        for (uint64_t pos = from; pos < c.position; ++pos)
          if (pos >= ring_start_ && pos - ring_start_ < ring_.size()) window[offset + (pos - from)] = ring_[pos - ring_start_];
        scorer->push_audio(window);
        auto score = scorer->predict();
        // Pauses that cannot be scored are passed over; if none can, the longest pause stays the
        // cut.
        if (!score) continue;
        if (!best_score || *score > *best_score) best_score = *score, scored_cut = c.position;
      }
      if (best_score) cut = scored_cut;
    }
    // Only whole chunks go out; one that reaches beyond the cut stays pending.
    size_t n = 0;
    while (n < pending_.size() && pending_[n].end <= cut) ++n;
    if (n > 0) {
      ChunkBatch b;
      b.emitted_until = emitted_until_;
      b.chunks.assign(std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.begin() + n));
      pending_.erase(pending_.begin(), pending_.begin() + n);
      for (const auto& c : b.chunks) emitted_until_ = std::max(emitted_until_, c.end);
      pending_samples_ = 0;
      for (const auto& c : pending_) pending_samples_ += c.audio.size();
      trim();
      return b;
    }
  }
  if (vad_.in_speech()) {
    const uint64_t room = settings_.max_pending_samples > pending_samples_ ? settings_.max_pending_samples - pending_samples_ : 0;
    if (auto part = vad_.force_cut(room); part && !part->samples.empty()) {
      pending_.push_back(make_chunk(std::move(part->samples)));
      // The rest of the segment goes on exactly where the cut chunk ended, so the two join without
      // gap or overlap. This must follow make_chunk, which still needs the old start.
      open_known_ = true;
      open_start_ = pending_.back().end;
      pending_samples_ += pending_.back().audio.size();
      return take_pending();
    }
  }
  if (pending_samples_ >= settings_.max_pending_samples) return take_pending();
  return std::nullopt;
}

// Closes the open segment at the end of the stream, without waiting for silence, and hands on
// everything left.
std::optional<ChunkBatch> MeetingChannelSegmenter::flush() {
  if (vad_.in_speech() && vad_.segment_len() > 0) {
    if (auto seg = vad_.take(); seg && !seg->samples.empty()) {
      pending_.push_back(make_chunk(std::move(seg->samples)));
      open_known_ = false;
      pending_samples_ += pending_.back().audio.size();
    }
  }
  return take_pending();
}

}  // namespace vantro::voice_engine::meeting
