// Offline transcript assembly: one track's diarization outcome cut into
// recognition units (speaker turns, long turns split at quiet blocks),
// language identification and recognition in batches of 16, and segments on
// the track's own time line; plus the mapping of system-track speakers to
// meeting attendees from the meeting-analysis snapshots.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>

#include "kavlo/base/log.hpp"
#include "kavlo/base/utf8.hpp"
#include "vantro/voice_engine/meeting/offline.hpp"

namespace vantro::voice_engine::meeting {

namespace {

constexpr size_t kBatch = 16;
// Lengths from here on are in samples at 16000 per second: 5 s for this window, then 3 s, 30 s and
// 64 ms.
constexpr size_t kLangWindow = 80000;
constexpr uint64_t kPieceGap = 48000;
constexpr uint64_t kMaxUnit = 480000;
constexpr uint64_t kBlock = 1024;

const char* track_text(TranscriptTrack t) {
  switch (t) {
    case TranscriptTrack::Microphone: return "Microphone";
    case TranscriptTrack::System: return "System";
    default: return "Unspecified";
  }
}

// Language-identification inputs with the track's rolling 5 s of earlier speech.
std::vector<std::vector<float>> language_inputs(const std::vector<std::span<const float>>& units) {
  std::vector<std::vector<float>> out;
  std::vector<float> buffer;
  for (const auto& u : units) {
    std::vector<float> in(buffer.begin(), buffer.end());
    in.insert(in.end(), u.begin(), u.end());
    // Trims from the front, so the newest audio survives. With 60000 samples buffered and a unit
    // of 50000, the first 30000 go and the unit stays whole.
    if (in.size() > kLangWindow) in.erase(in.begin(), in.end() - std::ptrdiff_t(kLangWindow));
    out.push_back(std::move(in));
    // The unit joins the buffer only after its own input is built, otherwise it would appear there
    // twice. Units must therefore come in speaking order.
    buffer.insert(buffer.end(), u.begin(), u.end());
    if (buffer.size() > kLangWindow) buffer.erase(buffer.begin(), buffer.end() - std::ptrdiff_t(kLangWindow));
  }
  return out;
}

std::vector<std::optional<std::string>> identify(const MeetingAsrEngine& asr,
                                                 const std::vector<std::span<const float>>& units) {
  auto inputs = language_inputs(units);
  // These are views into inputs, which has to live until the back end returns.
  std::vector<std::span<const float>> slices(inputs.begin(), inputs.end());
  auto allowed = normalize_language_codes(asr.engine.languages);
  auto r = asr.engine.backend->detect_language_batch(slices, kBatch, allowed ? &*allowed : nullptr);
  // Pads a short answer with empty entries, so callers can index the result by unit.
  r.resize(units.size());
  return r;
}

// Recognises one batch; a failed unit or a short answer fails the whole call.
kavlo::Result<std::vector<std::string>> recognise(const MeetingAsrEngine& asr,
                                                  const std::vector<std::span<const float>>& slices) {
  std::optional<std::string> language;
  // Only mode 1 fixes the language for the back end; in other modes it is passed as empty.
  if (asr.asr_language_mode == 1) language = resolve_asr_language(asr.engine.languages, asr.engine.model_kind, std::nullopt);
  auto results = asr.engine.backend->transcribe_batch(slices, asr.engine.model_kind, language, kBatch);
  // Texts are matched to units by position alone, so a differing count cannot be used.
  if (results.size() != slices.size())
    return kavlo::fail(AsrError{AsrError::Kind::CountMismatch, {}, results.size(), slices.size()}.display());
  std::vector<std::string> out;
  for (auto& r : results) {
    if (!r) return kavlo::fail(std::move(r.error()));
    // Trimming turns a text of nothing but spaces into an empty one, which the callers skip.
    out.emplace_back(kavlo::trim_unicode_space(*r));
  }
  return out;
}

void report(AssemblyProgress& counter, ProgressThrottle& progress) {
  // Without this a total of zero would be a division by zero.
  if (counter.total == 0) return;
  progress.report(OfflineStage::Transcribing, double(counter.done) / double(counter.total));
}

double rms(std::span<const float> x) {
  double s = 0;
  for (float v : x) s += double(v) * double(v);
  return x.empty() ? 0.0 : std::sqrt(s / double(x.size()));
}

// One stretch to recognise: start and end are positions in the concatenated speech, end exclusive,
// and span is the index of the diarization span it came from, used for progress.
struct Unit {
  std::string label;
  std::optional<std::string> language;
  uint64_t start = 0, end = 0;
  size_t span = 0;
};

// Track position of a concatenation position p inside entry e.
uint64_t at_entry(const OffsetEntry& e, uint64_t p) { return e.start + (p - e.offset); }

// Finds the first entry that ends after p, which relies on the entries being in ascending order.
// With entries covering 0 to 100 and 100 to 150, p = 100 gives the second one, because ends are
// exclusive.
const OffsetEntry* entry_containing(const ConcatenatedSpeech& c, uint64_t p) {
  auto it = std::upper_bound(c.map.begin(), c.map.end(), p,
                             [](uint64_t v, const OffsetEntry& e) { return v < e.offset + e.length; });
  return it == c.map.end() ? nullptr : &*it;
}

// Maps a range of the concatenation back to the track. A start beyond the last sample is clamped
// to it, and an end at or past the total length becomes the end of the last entry.
std::pair<uint64_t, uint64_t> track_times(const ConcatenatedSpeech& c, uint64_t start, uint64_t end) {
  const uint64_t n = c.samples.size();
  if (c.map.empty() || n == 0) return {0, 0};
  uint64_t a = 0, b = 0;
  const auto* ea = entry_containing(c, std::min(start, n - 1));
  a = ea ? at_entry(*ea, std::min(start, n - 1)) : 0;
  // There is no sample before position 0 to look up, so this case is handled apart.
  if (end == 0) {
    b = c.map.front().start;
  } else if (end < n) {
    // The last sample inside the range picks the entry, not the end itself. If one entry covers 0
    // to 100 from track position 1000 and the next starts at 5000, an end of 100 maps to 1100;
    // looking up 100 would give 5000 and take in the pause.
    const auto* eb = entry_containing(c, end - 1);
    b = eb ? at_entry(*eb, end) : 0;
  } else {
    b = c.map.back().start + c.map.back().length;
  }
  return {a, b};
}

}  // namespace

// Returns the whole track or an error: a cancel or a failed batch drops the segments gathered so
// far. Without diarization the speech segments themselves are the units and carry no speaker;
// otherwise spans are cut into pieces, and pieces into units.
kavlo::Result<std::vector<OfflineSegment>> assemble_offline_transcript(
    const MeetingAsrEngine& asr, const ConcatenatedSpeech& speech, const std::vector<SpeechSegment>& segments,
    const TrackDiarization& diarization, const std::string& stream_id, TranscriptTrack track, const char* prefix,
    AssemblyProgress& counter, ProgressThrottle& progress, const std::atomic<bool>& cancel) {
  std::vector<OfflineSegment> out;
  if (diarization.kind == TrackDiarization::Kind::NoAudio) return out;
  if (!asr.engine.backend) return kavlo::fail("ASR back end missing");

  if (diarization.kind == TrackDiarization::Kind::Undiarized) {
    // Remembers each unit's place in segments once empty ones are left out. With segment 1 empty,
    // the second unit still takes its times and its identifier from segment 2.
    std::vector<size_t> index;
    std::vector<std::span<const float>> units;
    for (size_t i = 0; i < segments.size(); ++i)
      if (!segments[i].samples.empty()) index.push_back(i), units.emplace_back(segments[i].samples);
    // Done for the whole track before batching, because the rolling window must run across batch
    // borders.
    const auto languages = identify(asr, units);
    for (size_t at = 0; at < units.size(); at += kBatch) {
      // Cancelling is checked between batches, so a batch that has begun runs to its end.
      if (cancel.load(std::memory_order_acquire)) return kavlo::fail(offline_meeting_cancelled());
      const size_t n = std::min(kBatch, units.size() - at);
      std::vector<std::span<const float>> slices(units.begin() + std::ptrdiff_t(at),
                                                 units.begin() + std::ptrdiff_t(at + n));
      auto texts = recognise(asr, slices);
      if (!texts) return kavlo::fail(std::move(texts.error()));
      counter.done = std::min(counter.total, counter.done + n);
      report(counter, progress);
      for (size_t i = 0; i < n; ++i) {
        if ((*texts)[i].empty()) continue;
        const auto& seg = segments[index[at + i]];
        OfflineSegment s;
        s.uuid = fmt::format("local-{}-{}-{}-fallback", stream_id, track_text(track), index[at + i]);
        s.text = std::move((*texts)[i]);
        s.detected_language = languages[at + i];
        s.start_time = seg.start_seconds;
        s.end_time = seg.end_seconds;
        s.track = track;
        out.push_back(std::move(s));
      }
    }
    return out;
  }

  // Pieces: the parts of each span's speech not more than 3 s apart on the track.
  struct Piece {
    size_t span;
    uint64_t start, end;
  };
  std::vector<Piece> pieces;
  for (size_t k = 0; k < diarization.spans.size(); ++k) {
    const auto& sp = diarization.spans[k];
    std::optional<Piece> cur;
    uint64_t prev_track_end = 0;
    for (const auto& e : speech.map) {
      // The overlap of span and entry, both in positions of the concatenation; an entry outside
      // the span gives b <= a.
      const uint64_t a = std::max(sp.start, e.offset), b = std::min(sp.end, e.offset + e.length);
      if (b <= a) continue;
      const uint64_t ta = at_entry(e, a);
      // The first test guards the unsigned subtraction, which would wrap to a huge gap if this
      // part began before the previous one ended. A pause of 40000 samples extends the piece,
      // while one of 50000 starts a new one.
      if (cur && (ta < prev_track_end || ta - prev_track_end <= kPieceGap)) {
        cur->end = b;
      } else {
        if (cur) pieces.push_back(*cur);
        cur = Piece{k, a, b};
      }
      prev_track_end = at_entry(e, b);
    }
    if (cur) pieces.push_back(*cur);
  }
  std::vector<std::span<const float>> piece_audio;
  for (const auto& p : pieces) piece_audio.emplace_back(speech.samples.data() + p.start, p.end - p.start);
  // Language is found per piece, before long pieces are split, so all units cut from one piece
  // share it.
  const auto languages = identify(asr, piece_audio);

  std::vector<Unit> units;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const auto& p = pieces[i];
    const std::string label = fmt::format("{}_{}", prefix, diarization.spans[p.span].speaker);
    auto add = [&](uint64_t a, uint64_t b) { units.push_back({label, languages[i], a, b, p.span}); };
    const uint64_t len = p.end - p.start;
    if (len <= kMaxUnit) {
      add(p.start, p.end);
      continue;
    }
    // Rounded up, so the last block may be shorter; its end is clamped to the piece below.
    const uint64_t blocks = (len + kBlock - 1) / kBlock;
    std::vector<double> level(blocks);
    for (uint64_t j = 0; j < blocks; ++j) {
      const uint64_t a = p.start + j * kBlock, b = std::min(p.end, a + kBlock);
      level[j] = rms(std::span<const float>(speech.samples.data() + a, b - a));
    }
    uint64_t b = 0;
    // 469 blocks are 480256 samples, just over the limit, so a remainder of up to 468 blocks fits
    // in one unit. The cut falls 234 to 467 blocks on, about 15 to 30 s, at the start of the
    // quietest block, and the earliest wins a tie. A piece of 600000 samples with an even level
    // has 586 blocks: it is cut at block 234 into 239616 and 360384 samples.
    while (blocks - b >= 469) {
      uint64_t c = b + 234;
      for (uint64_t j = b + 234; j <= b + 467; ++j)
        if (level[j] < level[c]) c = j;
      add(p.start + b * kBlock, std::min(p.start + c * kBlock, p.end));
      b = c;
    }
    add(p.start + b * kBlock, p.end);
  }

  uint64_t counted = 0;
  for (size_t at = 0; at < units.size(); at += kBatch) {
    if (cancel.load(std::memory_order_acquire)) return kavlo::fail(offline_meeting_cancelled());
    const size_t n = std::min(kBatch, units.size() - at);
    std::vector<std::span<const float>> slices;
    for (size_t i = 0; i < n; ++i)
      slices.emplace_back(speech.samples.data() + units[at + i].start, units[at + i].end - units[at + i].start);
    auto texts = recognise(asr, slices);
    if (!texts) return kavlo::fail(std::move(texts.error()));
    const uint64_t k = units[at + n - 1].span;
    // Progress counts spans, not units, and a span split over two batches counts once, when first
    // reached. If two spans are counted and the batch ends in span index 3, then 3 + 1 - 2 = 2 are
    // added.
    if (k >= counted) {
      counter.done = std::min(counter.total, counter.done + (k + 1 - counted));
      counted = k + 1;
      report(counter, progress);
    }
    for (size_t i = 0; i < n; ++i) {
      if ((*texts)[i].empty()) continue;
      const auto& u = units[at + i];
      // Both ends are mapped separately, so a unit that bridges a pause covers that pause in its
      // times.
      const auto [a, b] = track_times(speech, u.start, u.end);
      OfflineSegment s;
      // The number is the unit's position on the track, so units with no text leave gaps in the
      // numbering.
      s.uuid = fmt::format("local-{}-{}-{}", stream_id, track_text(track), at + i);
      s.text = std::move((*texts)[i]);
      s.speaker = u.label;
      s.detected_language = u.language;
      s.start_time = double(a) / 16000.0;
      s.end_time = double(b) / 16000.0;
      s.track = track;
      out.push_back(std::move(s));
    }
  }
  return out;
}

// Each snapshot votes for pairing the speaker heard at its moment with the attendees marked as
// speaking; pairs are then handed out from the most votes down. The result is one to one, and a
// speaker without a free attendee is left out.
std::map<uint64_t, std::string> map_speakers_to_people(const std::vector<CheckpointMeetingAnalysis>& snapshots,
                                                       const std::vector<DiarSpan>& spans,
                                                       const std::optional<std::string>& user_people_id,
                                                       uint64_t duration_ns) {
  std::map<uint64_t, std::string> mapping;
  if (snapshots.empty() || spans.empty()) return mapping;
  const size_t n = snapshots.size();
  const size_t missing = size_t(std::count_if(snapshots.begin(), snapshots.end(),
                                              [](const auto& s) { return !s.elapsed_nanos; }));
  if (missing)
    KLOG_WARN(kOfflineTarget, "Legacy checkpoint without elapsed_nanos; interpolating timestamps from line index",
              {{"total_snapshots", n}, {"missing_timestamps", missing}});
  std::map<std::pair<uint64_t, std::string>, uint64_t> votes;
  std::vector<std::pair<uint64_t, std::string>> order;  // first-seen order of the pairs
  for (size_t i = 0; i < n; ++i) {
    const auto& snap = snapshots[i];
    // Without a time, snapshots are spread evenly over the duration: the second of four in a 60 s
    // recording is placed at 15 s.
    const double elapsed = snap.elapsed_nanos ? double(*snap.elapsed_nanos)
                                              : std::trunc(double(duration_ns) * double(i) / double(n));
    const double posd = std::trunc(elapsed / 1e9 * 16000.0);
    // The negated comparison also rejects NaN, and the upper bound keeps the conversion to
    // uint64_t defined.
    if (!(posd >= 0) || posd >= 18446744073709551615.0) continue;
    const uint64_t pos = uint64_t(posd);
    const DiarSpan* hit = nullptr;
    // Where spans overlap, the first in the list takes the vote.
    for (const auto& s : spans)
      if (s.start <= pos && pos < s.end) {
        hit = &s;
        break;
      }
    if (!hit) continue;
    for (const auto& a : snap.analysis.attendees) {
      if (!a.is_speaking || !a.uuid) continue;
      std::string id(kavlo::trim_unicode_space(*a.uuid));
      // The user's own id gets no votes, so no speaker here can be mapped to them.
      if (id.empty() || (user_people_id && id == *user_people_id)) continue;
      auto key = std::make_pair(hit->speaker, std::move(id));
      // The count is 0 only on a pair's first vote, so each pair enters the order once.
      if (votes[key]++ == 0) order.push_back(key);
    }
  }
  // The stable sort leaves equal counts in first-seen order, which keeps the result repeatable.
  std::stable_sort(order.begin(), order.end(), [&](const auto& x, const auto& y) { return votes[x] > votes[y]; });
  std::set<std::string> used;
  for (const auto& [speaker, id] : order) {
    // With votes 1-A 5, 1-B 4, 2-A 3 and 2-B 1, speaker 1 takes A, the next two pairs are skipped,
    // and speaker 2 gets B.
    if (mapping.count(speaker) || used.count(id)) continue;
    mapping[speaker] = id;
    used.insert(id);
  }
  return mapping;
}

}  // namespace vantro::voice_engine::meeting
