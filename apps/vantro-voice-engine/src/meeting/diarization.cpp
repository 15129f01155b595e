// The live meeting diarizer: both tracks in one batched Sortformer session
// (or one stream per track) pushed in lock step, per-track frame probabilities, speech chunks released once covered,
// and the grouping of chunks into single-speaker utterances.
#include <algorithm>
#include <cmath>
#include <exception>
#include <thread>

#include "kavlo/base/log.hpp"
#include "vantro/voice_engine/meeting/stream.hpp"

namespace vantro::voice_engine::meeting {

namespace {

// Sample counts at 16 kHz: half a second, 3 s and 30 s. Half a second is both the shortest chunk
// that may replace a speaker already set and the least length an utterance needs before a gap or a
// new speaker closes it.
constexpr uint64_t kHalfSecond = 8000;
constexpr uint64_t kGapSplit = 48000;
constexpr uint64_t kMaxUtterance = 480000;

// Joins a held surplus and a new result of one track.
SpeakerFrameProbs join_rows(SpeakerFrameProbs& held, SpeakerFrameProbs fresh, const char* side) {
  if (held.n_frames == 0) return fresh;
  // Leaves the held field empty; take_aligned_output fills it again once the length common to both
  // tracks is known.
  SpeakerFrameProbs out = std::move(held);
  held = {};
  if (fresh.n_frames == 0) return out;
  // The matrix is flat, row after row, so rows of two widths cannot share it.
  if (fresh.n_speakers != out.n_speakers) {
    KLOG_WARN(kDiarizationTarget, "BatchDiarizer speaker count changed; dropping held frames",
              {{"side", side}, {"held_frames", out.n_frames}});
    return fresh;
  }
  out.probs.insert(out.probs.end(), fresh.probs.begin(), fresh.probs.end());
  out.n_frames += fresh.n_frames;
  return out;
}

// Moves the first n rows of `from` to `into` and the others to `rest`; n must not exceed
// from.n_frames. With 5 rows of 4 speakers and n = 3, cut is 12: 12 values are appended and 8
// values, 2 rows, become the rest.
void append_rows(DiarizationFrames& into, SpeakerFrameProbs& from, uint64_t n, SpeakerFrameProbs& rest) {
  const size_t w = size_t(std::max<int64_t>(from.n_speakers, 0));
  const size_t cut = size_t(n) * w;
  into.probs.insert(into.probs.end(), from.probs.begin(), from.probs.begin() + std::ptrdiff_t(cut));
  into.n_speakers = w;
  into.n_frames += n;
  rest = {};
  if (uint64_t(from.n_frames) > n) {
    rest.probs.assign(from.probs.begin() + std::ptrdiff_t(cut), from.probs.end());
    rest.n_frames = from.n_frames - int64_t(n);
    rest.n_speakers = from.n_speakers;
  }
}

// A result whose matrix does not hold frames x speakers values is no result.
void sanitize(SpeakerFrameProbs& r) {
  // Later index arithmetic relies on this product. The sign tests come first, since a negative
  // count would wrap in the casts to size_t.
  if (r.n_frames <= 0 || r.n_speakers <= 0 || r.probs.size() != size_t(r.n_frames) * size_t(r.n_speakers)) r = {};
}

}  // namespace

kavlo::Status BatchDiarizer::push(std::span<const float> mic_block, std::span<const float> sys_block) {
  if (streams_.both) return push_both(mic_block, sys_block);
  SpeakerFrameProbs rm, rs;
  bool ok_m = false, ok_s = false;
  // An exception leaving a thread function would end the process, so it becomes a flag here. A
  // track without a stream counts as a success with no rows.
  auto run = [](LiveDiarizerStream* s, std::span<const float> b, SpeakerFrameProbs& out, bool& ok) {
    try {
      if (s) out = s->push(b);
      ok = true;
    } catch (...) {
      ok = false;
    }
  };
  std::thread tm, ts;
  try {
    tm = std::thread(run, streams_.mic.get(), mic_block, std::ref(rm), std::ref(ok_m));
  } catch (...) {
    return kavlo::fail("mic diarizer push panic");
  }
  try {
    ts = std::thread(run, streams_.sys.get(), sys_block, std::ref(rs), std::ref(ok_s));
  } catch (...) {
    // The mic thread writes to locals of this call, and destroying a joinable std::thread
    // terminates, so it has to be joined before returning.
    tm.join();
    return kavlo::fail("sys diarizer push panic");
  }
  tm.join();
  ts.join();
  if (!ok_m) return kavlo::fail("mic diarizer push panic");
  if (!ok_s) return kavlo::fail("sys diarizer push panic");
  mic.pushed_samples += mic_block.size();
  sys.pushed_samples += sys_block.size();
  stream_samples_ += std::max(mic_block.size(), sys_block.size());
  take_aligned_output(std::move(rm), std::move(rs), "push", false);
  return {};
}

void BatchDiarizer::skip(size_t n_samples) {
  skipped_samples_ += n_samples;
  regular_from_ = stream_samples_;
  // The frames of all audio so far less those the streams are given: the
  // rows the gaps must hold in all, whole frames on both time lines.
  const uint64_t want = (stream_samples_ + skipped_samples_) / kDiarFrameSamples - stream_samples_ / kDiarFrameSamples;
  // Working from totals keeps part frames: with nothing pushed, two skips of 0.6 frame give want =
  // 0, then 1, so the second adds a row. As pushes shift the rounding, want can also fall below
  // gap_frames_; returning here keeps the unsigned subtraction from wrapping.
  if (want <= gap_frames_) return;
  const uint64_t at = stream_samples_ / kDiarFrameSamples;
  // A gap may grow in place just while neither track has written it out; otherwise the track that
  // has would miss the added rows, so a further gap is queued at the same row.
  if (!gaps_.empty() && gaps_.back().at == at && next_gap_[0] < gaps_.size() && next_gap_[1] < gaps_.size())
    gaps_.back().frames += want - gap_frames_;
  else
    gaps_.push_back({at, want - gap_frames_});
  gap_frames_ = want;
}

// Inserts rows of zeros where audio was skipped. Gap positions and `seen` both count rows that
// came from the stream, without inserted ones. Each track has its own cursor into the gaps because
// its rows may arrive at a different pace.
SpeakerFrameProbs BatchDiarizer::with_skipped(SpeakerFrameProbs r, int track, bool end) {
  uint64_t& seen = stream_rows_[track];
  size_t& g = next_gap_[track];
  const uint64_t n = uint64_t(r.n_frames);
  // Rows of nobody need the speaker count; until one is known the gaps wait.
  const uint64_t w = r.n_speakers > 0 ? uint64_t(r.n_speakers) : (track == 0 ? mic : sys).n_speakers;
  if (g == gaps_.size() || w == 0) {
    seen += n;
    return r;
  }
  SpeakerFrameProbs out;
  out.n_speakers = int64_t(w);
  uint64_t used = 0;
  auto copy = [&](uint64_t k) {
    out.probs.insert(out.probs.end(), r.probs.begin() + std::ptrdiff_t(used * w),
                     r.probs.begin() + std::ptrdiff_t((used + k) * w));
    out.n_frames += int64_t(k);
    used += k;
    seen += k;
  };
  // With seen = 10, 6 new rows and a gap of 3 at row 12, 2 rows are copied, 3 zero rows follow,
  // then the last 4 rows: 9 rows out, seen = 16. A gap at row 20 would wait for more rows unless
  // `end` is set.
  while (g < gaps_.size() && (end || gaps_[g].at <= seen + (n - used))) {
    if (gaps_[g].at > seen) copy(std::min(gaps_[g].at - seen, n - used));
    out.probs.insert(out.probs.end(), size_t(gaps_[g].frames * w), 0.0f);
    out.n_frames += int64_t(gaps_[g].frames);
    ++g;
  }
  copy(n - used);
  // Gaps both tracks have placed are done with.
  while (!gaps_.empty() && next_gap_[0] > 0 && next_gap_[1] > 0) {
    // Both cursors step back with each removal so that they still point at the same gap.
    gaps_.pop_front();
    --next_gap_[0];
    --next_gap_[1];
  }
  if (out.n_frames == 0) return {};
  return out;
}

kavlo::Status BatchDiarizer::push_both(std::span<const float> mic_block, std::span<const float> sys_block) {
  // The session takes one length for both tracks: the shorter block is
  // padded with zeros.
  const size_t n = std::max(mic_block.size(), sys_block.size());
  std::vector<float> padded;
  const float* m = mic_block.data();
  const float* s = sys_block.data();
  if (mic_block.size() != sys_block.size()) {
    const auto& shorter = mic_block.size() < n ? mic_block : sys_block;
    padded.assign(shorter.begin(), shorter.end());
    padded.resize(n, 0.0f);
    (mic_block.size() < n ? m : s) = padded.data();
  }
  std::array<SpeakerFrameProbs, 2> r;
  try {
    if (n > 0) r = streams_.both->push(m, s, n);
  } catch (...) {
    return kavlo::fail("mic diarizer push panic");
  }
  mic.pushed_samples += mic_block.size();
  sys.pushed_samples += sys_block.size();
  stream_samples_ += n;
  if (mic_block.size() != sys_block.size()) {
    // Blocks of 1000 mic and 1600 sys samples add 600 to the mic's padding and 0 to the system's.
    padded_[0] += n - mic_block.size();
    padded_[1] += n - sys_block.size();
    regular_from_ = stream_samples_;
  }
  take_aligned_output(std::move(r[0]), std::move(r[1]), "push", false);
  return {};
}

void BatchDiarizer::note_quiet(int track, uint64_t quiet_from, uint64_t heard_until) {
  if (!streams_.both || track < 0 || track > 1) return;
  // From the track's own count to the streams': the zeros its blocks were
  // padded with are in the streams, skipped blocks are not. Only since the
  // last such block is that offset the same everywhere.
  const auto on_streams = [&](uint64_t at) {
    // With 600 padded and 2000 skipped samples, position 5000 of the track is 3600 in the streams.
    // Positions that fall before the start become 0.
    const uint64_t a = at + padded_[track];
    return a > skipped_samples_ ? a - skipped_samples_ : 0;
  };
  try {
    streams_.both->set_quiet(track, std::max(on_streams(quiet_from), regular_from_), on_streams(heard_until));
  } catch (...) {
    KLOG_WARN(kDiarizationTarget, "BatchDiarizer quiet note failed");
  }
}

// Takes the remaining rows. A failed flush counts as an empty result, so surplus rows and waiting
// gaps still go through take_aligned_output, and one track's failure does not stop the other's
// flush.
void BatchDiarizer::flush() {
  if (streams_.both) {
    std::array<SpeakerFrameProbs, 2> r;
    try {
      r = streams_.both->flush();
    } catch (...) {
      KLOG_WARN(kDiarizationTarget, "BatchDiarizer flush failed");
    }
    take_aligned_output(std::move(r[0]), std::move(r[1]), "flush", true);
    return;
  }
  SpeakerFrameProbs rm, rs;
  try {
    if (streams_.mic) rm = streams_.mic->flush();
  } catch (...) {
    KLOG_WARN(kDiarizationTarget, "BatchDiarizer mic flush failed");
  }
  try {
    if (streams_.sys) rs = streams_.sys->flush();
  } catch (...) {
    KLOG_WARN(kDiarizationTarget, "BatchDiarizer sys flush failed");
  }
  take_aligned_output(std::move(rm), std::move(rs), "flush", true);
}

// Adds the same number of rows to both tracks and holds back what one has in excess. Gaps go in
// before the join because held rows already contain theirs. With 2 mic rows held, 5 new mic and 6
// new sys rows, 6 are added to each and 1 mic row is held.
void BatchDiarizer::take_aligned_output(SpeakerFrameProbs rm, SpeakerFrameProbs rs, const char* site, bool end) {
  sanitize(rm);
  sanitize(rs);
  rm = with_skipped(std::move(rm), 0, end);
  rs = with_skipped(std::move(rs), 1, end);
  const int64_t new_m = rm.n_frames, new_s = rs.n_frames;
  SpeakerFrameProbs m = join_rows(mic_surplus_, std::move(rm), "mic");
  SpeakerFrameProbs s = join_rows(sys_surplus_, std::move(rs), "sys");
  if (m.n_frames != s.n_frames)
    KLOG_WARN(kDiarizationTarget, "BatchDiarizer mic/sys output desync; holding the surplus frames for the next step",
              {{"site", site}, {"mic_frames", new_m}, {"sys_frames", new_s},
               {"mic_held", m.n_frames}, {"sys_held", s.n_frames}});
  const uint64_t n = uint64_t(std::min(m.n_frames, s.n_frames));
  if (n == 0) {
    mic_surplus_ = std::move(m);
    sys_surplus_ = std::move(s);
    return;
  }
  append_rows(mic, m, n, mic_surplus_);
  append_rows(sys, s, n, sys_surplus_);
}

// ---- utterances ----

namespace {

std::optional<uint64_t> dominant_speaker(const SpeechChunk& c, const DiarizationFrames& f) {
  if (c.end <= c.start || f.n_frames == 0 || f.n_speakers == 0) return std::nullopt;
  // The start rounds down and the end up, so a chunk from 2.5 to 4.2 frames is judged on frames 2,
  // 3 and 4, as far as they exist.
  const uint64_t a = c.start / kDiarFrameSamples;
  const uint64_t b = std::min<uint64_t>((c.end + kDiarFrameSamples - 1) / kDiarFrameSamples, f.n_frames);
  std::vector<uint64_t> count(f.n_speakers, 0);
  for (uint64_t fr = a; fr < b; ++fr)
    for (uint64_t s = 0; s < f.n_speakers; ++s)
      if (f.probs[fr * f.n_speakers + s] > 0.5f) ++count[s];
  uint64_t best = 0, best_count = 0;
  // On a tie the higher index wins: counts 4, 7, 7 give speaker 2. The test against zero keeps a
  // silent speaker from matching the initial best_count.
  for (uint64_t s = 0; s < f.n_speakers; ++s)
    if (count[s] >= best_count && count[s] > 0) best = s, best_count = count[s];
  if (best_count == 0) return std::nullopt;
  return best;
}

// keep_speaker serves the cut at maximum length, where the same person may go on talking;
// otherwise the next chunk decides the speaker afresh.
void close(UtteranceBuilder& b, std::vector<SpeakerUtterance>& out, bool keep_speaker) {
  SpeakerUtterance u;
  u.speaker = b.current.speaker;
  u.chunks = std::move(b.current.chunks);
  out.push_back(std::move(u));
  b.current.chunks.clear();
  if (!keep_speaker) b.current.speaker.reset();
  b.total_samples = 0;
}

// An utterance of at least half a second closes when the next chunk starts
// 3 s or more after its last one.
bool gap_splits(const UtteranceBuilder& b, uint64_t next_start) {
  // With the last chunk ending at 100000, a start at 148000 splits and one at 147999 does not. A
  // shorter utterance stays open across a gap of whatever length.
  return !b.current.chunks.empty() && b.total_samples >= kHalfSecond &&
         next_start >= b.current.chunks.back().end + kGapSplit;
}

}  // namespace

// Adds a chunk and returns what that closed: at most two utterances, one ended by the gap before
// the chunk and one by the chunk's own length.
std::vector<SpeakerUtterance> add_chunk(UtteranceBuilder& b, SpeechChunk chunk, const DiarizationFrames& frames) {
  std::vector<SpeakerUtterance> out;
  if (gap_splits(b, chunk.start)) close(b, out, false);
  const auto dom = dominant_speaker(chunk, frames);
  const uint64_t len = chunk.audio.size();
  // A shorter chunk, or one without a dominant speaker, joins the running utterance without
  // changing a speaker already set.
  if (dom && len >= kHalfSecond) {
    if (b.current.speaker && *b.current.speaker != *dom) {
      // An utterance under half a second is not closed but passes to the new speaker: 3000 samples
      // of speaker 0, then 10000 of speaker 1, become 13000 samples of speaker 1.
      if (b.total_samples >= kHalfSecond) close(b, out, false);
      b.current.speaker = dom;
      b.current.chunks.push_back(std::move(chunk));
      b.total_samples += len;
      return out;
    }
    b.current.speaker = dom;
  } else if (!b.current.speaker && dom) {
    b.current.speaker = dom;
  }
  b.current.chunks.push_back(std::move(chunk));
  b.total_samples += len;
  // Tested after the chunk is added, since chunks are not divided: 470000 plus 20000 samples close
  // at 490000.
  if (b.total_samples >= kMaxUtterance) close(b, out, true);
  return out;
}

// Stops at the first chunk whose end the frames do not reach yet, so chunks leave in queue order
// and are judged on all their frames.
std::vector<SpeakerUtterance> drain_ready(std::deque<SpeechChunk>& q, const DiarizationFrames& f, UtteranceBuilder& b) {
  std::vector<SpeakerUtterance> out;
  while (!q.empty() && q.front().end <= f.n_frames * kDiarFrameSamples) {
    auto u = add_chunk(b, std::move(q.front()), f);
    q.pop_front();
    for (auto& x : u) out.push_back(std::move(x));
  }
  return out;
}

// Lets a pause end the utterance before another chunk arrives. gap_splits is false for an empty
// builder, so close adds exactly one utterance to take.
std::optional<SpeakerUtterance> close_if_quiet(UtteranceBuilder& b, uint64_t next_start) {
  if (!gap_splits(b, next_start)) return std::nullopt;
  std::vector<SpeakerUtterance> out;
  close(b, out, false);
  return std::move(out.front());
}

// For the end of the input: chunks no longer wait for frames, and the last utterance is closed
// however short it is.
std::vector<SpeakerUtterance> drain_all(std::deque<SpeechChunk>& q, const DiarizationFrames& f, UtteranceBuilder& b) {
  std::vector<SpeakerUtterance> out;
  while (!q.empty()) {
    auto u = add_chunk(b, std::move(q.front()), f);
    q.pop_front();
    for (auto& x : u) out.push_back(std::move(x));
  }
  if (!b.current.chunks.empty()) close(b, out, false);
  return out;
}

std::vector<DiarSpan> speaker_segments_from_probabilities(std::span<const float> probs, uint64_t n_frames,
                                                          uint64_t n_speakers, uint64_t total_samples) {
  std::vector<DiarSpan> out;
  if (n_frames == 0 || n_speakers == 0 || probs.size() < n_frames * n_speakers) return out;
  auto emit = [&](uint64_t j, uint64_t a, uint64_t b) {
    // The last frame can reach past the audio, so both ends are clamped first; a span left with
    // under 4000 samples, a quarter of a second, is dropped.
    const uint64_t s = std::min(total_samples, a * kDiarFrameSamples), e = std::min(total_samples, b * kDiarFrameSamples);
    if (e > s && e - s >= 4000) out.push_back({j, s, e});
  };
  for (uint64_t j = 0; j < n_speakers; ++j) {
    std::optional<uint64_t> open;
    for (uint64_t f = 0; f < n_frames; ++f) {
      const bool on = probs[f * n_speakers + j] >= 0.5f;
      if (on && !open) open = f;
      if (!on && open) {
        emit(j, *open, f);
        open.reset();
      }
    }
    if (open) emit(j, *open, n_frames);
  }
  // Spans were gathered speaker by speaker; at equal starts the stable sort keeps the lower
  // speaker index first.
  std::stable_sort(out.begin(), out.end(), [](const DiarSpan& x, const DiarSpan& y) { return x.start < y.start; });
  return out;
}

}  // namespace vantro::voice_engine::meeting
