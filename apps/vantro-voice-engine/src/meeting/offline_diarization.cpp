// Offline diarization of a finished meeting: each track's speech laid end to
// end, Sortformer over it (one forward pass per track up to 90 s, one batched
// streaming session for both tracks beyond), and the speaker spans cleaned
// so that no audio is recognised twice.
#include <algorithm>
#include <cmath>

#include "kavlo/base/log.hpp"
#include "vantro/voice_engine/meeting/offline.hpp"

namespace vantro::voice_engine::meeting {

namespace {

// The limit is inclusive and measured at 16,000 samples per second, so a track of exactly
// 1,440,000 samples still takes the single pass.
constexpr double kSinglePassSeconds = 90.0;
// One second of audio per streaming push, and so also the longest stretch of audio between two
// looks at the cancel flag.
constexpr uint64_t kWindowSamples = 16000;
// Three seconds at 16 kHz, measured on the joined speech, where the silence between segments is
// already gone.
constexpr uint64_t kMergeGap = 48000;
constexpr uint64_t kMinTrim = 4000;
constexpr uint64_t kTailExtension = 8000;

// Scales a copy so that its largest absolute sample is about 1. NaN samples are left out of the
// peak but stay in the output. With a zero or infinite peak no usable gain exists, so the copy
// comes back unscaled.
std::vector<float> peak_normalized(std::span<const float> x) {
  float m = 0;
  for (float v : x)
    if (!std::isnan(v)) m = std::max(m, std::fabs(v));
  std::vector<float> out(x.begin(), x.end());
  if (m > 0 && std::isfinite(m)) {
    const float g = float(1.0 / (double(m) + 1e-10));
    for (auto& v : out) v *= g;
  }
  return out;
}

// Having no frames and having frames without a span both end as Undiarized. `length` caps the
// result to the track's own sample count, which matters when the model saw a padded track.
TrackDiarization spans_outcome(const SpeakerFrameProbs& p, uint64_t length, const char* label) {
  if (p.n_frames <= 0 || p.n_speakers <= 0) return {TrackDiarization::Kind::Undiarized, {}};
  auto spans = speaker_segments_from_probabilities(p.probs, uint64_t(p.n_frames), uint64_t(p.n_speakers), length);
  if (spans.empty()) return {TrackDiarization::Kind::Undiarized, {}};
  return {TrackDiarization::Kind::Spans, resolve_overlapping_asr_spans(std::move(spans), label)};
}

// Joins streaming results in arrival order. The probabilities lie flat, one group of speakers per
// frame, so the first non-empty result fixes the speaker count; mixing in another width would
// misalign the frames read back later.
void append(SpeakerFrameProbs& into, SpeakerFrameProbs&& from) {
  if (from.n_frames <= 0 || from.n_speakers <= 0) return;
  if (into.n_frames > 0 && into.n_speakers != from.n_speakers) return;
  into.probs.insert(into.probs.end(), from.probs.begin(), from.probs.end());
  into.n_frames += from.n_frames;
  into.n_speakers = from.n_speakers;
}

}  // namespace

// Builds the joined audio and a map back to the track. Segments of 8000 samples at 16000 and 4000
// samples at 40000 give the entries {0, 16000, 8000} and {8000, 40000, 4000}: offset in the joined
// audio, start in the track, length.
ConcatenatedSpeech build_concatenated_speech(const std::vector<SpeechSegment>& segments) {
  ConcatenatedSpeech c;
  for (const auto& s : segments) {
    if (s.samples.empty()) continue;
    // Must run before the samples are added, because the current size of the joined audio is this
    // segment's offset.
    c.map.push_back({c.samples.size(), s.start, s.samples.size()});
    c.samples.insert(c.samples.end(), s.samples.begin(), s.samples.end());
  }
  return c;
}

TrackDiarization sortformer_diarize_offline(OfflineDiarizer& diarizer, std::span<const float> samples,
                                            const char* label) {
  if (samples.empty()) return {TrackDiarization::Kind::Undiarized, {}};
  const double duration = double(samples.size()) / 16000.0;
  const auto x = peak_normalized(samples);
  kavlo::Result<SpeakerFrameProbs> p;
  if (duration <= kSinglePassSeconds) {
    KLOG_INFO(kOfflineTarget, "sortformer offline raw: single forward", {{"duration_sec", duration}});
    p = diarizer.diarize(x);
  } else {
    KLOG_INFO(kOfflineTarget, "sortformer offline raw: streaming (audio > 90s)", {{"duration_sec", duration}});
    p = diarizer.diarize_streaming(x);
  }
  // A failed inference costs only the speaker labels: the caller receives Undiarized and no error,
  // so the meeting can still go on.
  if (!p) {
    KLOG_WARN(kOfflineTarget, "diarization failed, falling back to undiarized", {{"e", p.error().display()}});
    return {TrackDiarization::Kind::Undiarized, {}};
  }
  return spans_outcome(*p, samples.size(), label);
}

kavlo::Result<std::pair<TrackDiarization, TrackDiarization>> diarize_offline_batched(
    const ConcatenatedSpeech& mic, const ConcatenatedSpeech& sys, ProgressThrottle& progress,
    const std::atomic<bool>& cancel, const OfflineDiarizerFactory& factory) {
  using Kind = TrackDiarization::Kind;
  // Returns before the factory is called, so a meeting without speech never loads the model.
  if (mic.samples.empty() && sys.samples.empty()) return std::pair{TrackDiarization{}, TrackDiarization{}};
  const uint64_t lm = mic.samples.size(), ls = sys.samples.size();
  // The longer track decides for both: 20 s of microphone beside 120 s of system audio sends both
  // through the streaming session.
  const double duration = double(std::max(lm, ls)) / 16000.0;
  KLOG_INFO(kOfflineTarget, "offline diarization (batched)",
            {{"mic_samples", lm}, {"sys_samples", ls}, {"duration_sec", duration}});
  if (!factory) return kavlo::fail("sortformer model not available");
  auto model = factory();
  if (!model) return kavlo::fail(std::move(model.error()));
  OfflineDiarizer& d = **model;

  if (duration <= kSinglePassSeconds) {
    TrackDiarization m = lm ? sortformer_diarize_offline(d, mic.samples, "microphone") : TrackDiarization{};
    // Skips the halfway report when 500 thousandths was the last value sent, so the same progress
    // is not reported twice.
    if (!(progress.last_thousandths && *progress.last_thousandths == 500))
      progress.report_exact(OfflineStage::Diarizing, 0.5);
    // On this path cancellation is seen only between the two tracks; a forward pass already
    // running is completed first.
    if (cancel.load(std::memory_order_acquire)) return kavlo::fail(offline_meeting_cancelled());
    TrackDiarization s = ls ? sortformer_diarize_offline(d, sys.samples, "system") : TrackDiarization{};
    progress.report_exact(OfflineStage::Diarizing, 1.0);
    return std::pair{std::move(m), std::move(s)};
  }

  auto batch = d.create_batch();
  if (!batch) return kavlo::fail(std::move(batch.error()));
  const uint64_t L = std::max(lm, ls);
  std::vector<float> nm = peak_normalized(mic.samples), ns = peak_normalized(sys.samples);
  // The session takes both tracks in step with one shared length, so the shorter one is filled
  // with silence; otherwise the pointers below would run past its end. Normalising first keeps the
  // gain tied to real audio.
  nm.resize(L, 0.0f);
  ns.resize(L, 0.0f);
  SpeakerFrameProbs pm, ps;
  // The last window may be short: 40000 samples are pushed as 16000, 16000 and 8000.
  for (uint64_t s = 0; s < L; s += kWindowSamples) {
    if (cancel.load(std::memory_order_acquire)) return kavlo::fail(offline_meeting_cancelled());
    const uint64_t e = std::min(s + kWindowSamples, L);
    auto r = (*batch)->push(nm.data() + s, ns.data() + s, e - s);
    append(pm, std::move(r[0]));
    append(ps, std::move(r[1]));
    // Stops at 0.9 so that the final tenth is reported only after the flush.
    progress.report(OfflineStage::Diarizing, 0.9 * double(e) / double(L));
  }
  // Fetches the frames the session still holds back. They belong after all the windows' frames,
  // since a frame's index gives its time.
  auto tail = (*batch)->flush();
  append(pm, std::move(tail[0]));
  append(ps, std::move(tail[1]));
  if (!(progress.last_thousandths && *progress.last_thousandths == 1000))
    progress.report_exact(OfflineStage::Diarizing, 1.0);
  batch->reset();
  // Uses the length before padding, so a track that was nothing but padding is NoAudio whatever
  // the model found in the silence.
  auto outcome = [](const SpeakerFrameProbs& p, uint64_t len, const char* label) {
    if (len == 0) return TrackDiarization{Kind::NoAudio, {}};
    return spans_outcome(p, len, label);
  };
  return std::pair{outcome(pm, lm, "microphone"), outcome(ps, ls, "system")};
}

// Merges neighbouring spans of one speaker, sorts, then sweeps once so that the result is ordered
// and free of overlap. After A 0-40000, B 38000-60000 becomes B 40000-60000, while B 38000-43000
// has only 3000 samples of its own and is absorbed, stretching A to 43000.
std::vector<DiarSpan> resolve_overlapping_asr_spans(std::vector<DiarSpan> spans, const char* label) {
  std::vector<DiarSpan> merged;
  for (const auto& s : spans) {
    if (!merged.empty()) {
      auto& cur = merged.back();
      // Overlapping spans count as gap 0; a plain subtraction would wrap around in unsigned
      // arithmetic.
      const uint64_t gap = s.start > cur.end ? s.start - cur.end : 0;
      if (s.speaker == cur.speaker && gap <= kMergeGap) {
        cur.end = std::max(cur.end, s.end);
        continue;
      }
    }
    merged.push_back(s);
  }
  const size_t spans_in = merged.size();
  // Inverted spans have to go before the sweep, whose duplicate count subtracts the start from the
  // end.
  std::erase_if(merged, [](const DiarSpan& s) { return s.start >= s.end; });
  std::stable_sort(merged.begin(), merged.end(), [](const DiarSpan& a, const DiarSpan& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::vector<DiarSpan> out;
  uint64_t duplicate = 0, trimmed = 0, absorbed = 0;
  for (const auto& s : merged) {
    // Because of the sort and the trimming, the last output span always has the furthest end, so
    // comparing with it alone is enough.
    if (out.empty() || s.start >= out.back().end) {
      out.push_back(s);
      continue;
    }
    const uint64_t E = out.back().end;
    duplicate += std::min(s.end, E) - s.start;
    if (s.end > E && s.end - E >= kMinTrim) {
      out.push_back({s.speaker, E, s.end});
      ++trimmed;
    } else {
      // A span lying wholly inside the previous one leaves the end as it is; a short overhang is
      // kept as audio but goes to the earlier speaker.
      out.back().end = std::max(E, s.end);
      ++absorbed;
    }
  }
  KLOG_INFO(kOfflineTarget, "Offline meeting: overlapping ASR spans resolved",
            {{"track", label}, {"spans_in", spans_in}, {"spans_out", out.size()}, {"spans_trimmed", trimmed},
             {"spans_absorbed", absorbed}, {"duplicate_audio_seconds", double(duplicate) / 16000.0}});
  return out;
}

// Gives the last span up to half a second more, but never beyond the segment it ends in. In a
// segment ending at 20000, an end of 5000 moves to 13000 and an end of 15000 to 20000.
void extend_last_span(const ConcatenatedSpeech& speech, std::vector<DiarSpan>& spans) {
  if (speech.map.empty() || spans.empty()) return;
  const uint64_t c = spans.back().end;
  if (c == 0 || c >= speech.samples.size()) return;
  // Searches with the last covered sample, c - 1, so a span ending exactly on a join belongs to
  // the segment before it and is not stretched into the next.
  auto it = std::upper_bound(speech.map.begin(), speech.map.end(), c - 1,
                             [](uint64_t p, const OffsetEntry& e) { return p < e.offset + e.length; });
  if (it == speech.map.end()) return;
  const uint64_t f = it->offset + it->length;
  if (c < f) spans.back().end = std::min(f, c + kTailExtension);
}

// Cuts each span at the joins and shifts the pieces to track positions. With the entries {0,
// 16000, 8000} and {8000, 40000, 4000}, span 6000-10000 becomes 22000-24000 and 40000-42000.
std::vector<DiarSpan> map_spans_to_track(const std::vector<DiarSpan>& spans, const ConcatenatedSpeech& speech) {
  std::vector<DiarSpan> out;
  for (const auto& s : spans)
    for (const auto& e : speech.map) {
      const uint64_t a = std::max(s.start, e.offset), b = std::min(s.end, e.offset + e.length);
      if (b > a) out.push_back({s.speaker, e.start + (a - e.offset), e.start + (b - e.offset)});
    }
  return out;
}

}  // namespace vantro::voice_engine::meeting
