// Offline meeting processing: the driver from the stereo checkpoint file to
// the ordered, cleaned, people-attributed transcript.
#include "vantro/voice_engine/meeting/offline.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "kavlo/base/decimal.hpp"
#include "kavlo/base/log.hpp"
#include "kavlo/base/utf8.hpp"
#include "vantro/voice_engine/record/file.hpp"

namespace vantro::voice_engine::meeting {

void ProgressThrottle::report_exact(OfflineStage stage, double fraction) {
  // `reported` lets the first call through whatever last_fraction starts as, so an initial 0.0 is
  // sent.
  if (reported && last_fraction == fraction) return;
  reported = true;
  last_fraction = fraction;
  // Kept in step here too, so that a following report() in the same thousandth is dropped.
  last_thousandths = uint64_t(std::clamp(fraction, 0.0, 1.0) * 1000.0);
  if (sink) sink(stage, fraction);
}

void ProgressThrottle::report(OfflineStage stage, double fraction) {
  // Limits the sink to steps of a thousandth: after 0.1234, a report of 0.1239 is also 123 and is
  // dropped, while 0.1241 gives 124 and is sent.
  const uint64_t t = uint64_t(std::clamp(fraction, 0.0, 1.0) * 1000.0);
  if (last_thousandths && *last_thousandths == t) return;
  report_exact(stage, fraction);
}

namespace {

constexpr const char* kCreateRecorders = "create replay recorders for offline meeting";

uint64_t samples_to_ns(uint64_t samples) {
  // The product can exceed 64 bits, so it is formed in 128 and capped at UINT64_MAX before the
  // division. 24000 samples at 16 kHz give 1500000000 ns.
  const unsigned __int128 p = (unsigned __int128)samples * 1'000'000'000u;
  const uint64_t sat = p > UINT64_MAX ? UINT64_MAX : uint64_t(p);
  return sat / kSampleRate;
}

// One channel through voice activity into speech segments.
struct OfflineTrack {
  std::unique_ptr<FrameVoiceActivity> vad;
  SpeechSegmenter segmenter{vad_segmenter_config(1000)};
  // Samples short of a whole frame, waiting for the next feed or for close.
  std::vector<float> buffer;
  // Samples passed to the segmenter, including the zeros close adds; `total` counts the real audio
  // alone and gives the meeting's length.
  uint64_t fed = 0;
  uint64_t total = 0;
  // Start of the segment now open, set by the start event and used up by keep.
  std::optional<uint64_t> open_start;
  std::vector<SpeechSegment> segments;

  void keep(std::vector<float> samples) {
    SpeechSegment s;
    const uint64_t n = samples.size();
    // Without a start event the segment is taken to end at the last sample fed: fed = 32000 and
    // 8000 samples give a start of 24000.
    s.start = open_start ? *open_start : (fed > n ? fed - n : 0);
    s.end = s.start + n;
    s.start_seconds = double(s.start) / 16000.0;
    s.end_seconds = double(s.end) / 16000.0;
    s.samples = std::move(samples);
    segments.push_back(std::move(s));
    open_start.reset();
  }

  kavlo::Status frame(std::span<const float> f) {
    // Counted before the segmenter runs, because the start positions are reckoned back from the
    // end of this frame.
    fed += f.size();
    auto p = vad->probability(f);
    if (!p) return kavlo::fail(std::move(p.error()));
    auto ev = segmenter.step(f, false, *p);
    // By the time speech is reported the segmenter already holds some of it, so the start lies
    // that far back: fed = 16000 with 4800 held gives 11200.
    if (ev.kind == SegmenterEvent::Kind::SpeechStarted)
      open_start = fed > segmenter.segment_len() ? fed - segmenter.segment_len() : 0;
    else if (ev.kind == SegmenterEvent::Kind::SegmentEnded)
      keep(std::move(ev.segment.samples));
    return {};
  }

  kavlo::Status feed(const std::vector<float>& samples) {
    total += samples.size();
    buffer.insert(buffer.end(), samples.begin(), samples.end());
    size_t at = 0;
    for (; at + kFrameSamples <= buffer.size(); at += kFrameSamples)
      if (auto st = frame(std::span<const float>(buffer.data() + at, kFrameSamples)); !st) return st;
    buffer.erase(buffer.begin(), buffer.begin() + std::ptrdiff_t(at));
    return {};
  }

  // Ends the track. A partial frame is filled up with zeros, as the detector is fed whole frames,
  // and speech still open is then kept as a segment. Its end can therefore lie slightly past the
  // real audio.
  kavlo::Status close() {
    if (!buffer.empty()) {
      buffer.resize(kFrameSamples, 0.0f);
      auto st = frame(buffer);
      buffer.clear();
      if (!st) return st;
    }
    if (segmenter.segment_len() > 0)
      if (auto seg = segmenter.take()) keep(std::move(seg->samples));
    return {};
  }
};

std::string trimmed(std::string_view s) { return std::string(kavlo::trim_unicode_space(s)); }

}  // namespace

// Replays both tracks through voice activity, diarizes the speech, transcribes it, cleans the text
// and attributes people. Any failing stage ends the run without a partial result, and the cancel
// flag is read between stages, after each pair of chunks and before each cleanup batch.
kavlo::Result<OfflineMeetingResult> run_offline_meeting(const std::filesystem::path& path,
                                                        const LocalMeetingStreamConfig& config,
                                                        OfflineProgress progress_sink,
                                                        std::shared_ptr<std::atomic<bool>> cancel_flag,
                                                        const MeetingEngineParts& parts) {
  // Gives the reference below a target when no flag is passed, so a null flag means the run cannot
  // be cancelled.
  static const std::atomic<bool> never{false};
  const std::atomic<bool>& cancel = cancel_flag ? *cancel_flag : never;
  auto cancelled = [&] { return cancel.load(std::memory_order_acquire); };
  ProgressThrottle progress{std::move(progress_sink)};

  auto tracks = record::open_stereo_replay_tracks(path, kFrameSamples);
  if (!tracks) return kavlo::fail(kavlo::Error(kCreateRecorders).caused_by(std::move(tracks.error())));

  OfflineTrack mic, sys;
  for (OfflineTrack* t : {&mic, &sys}) {
    if (!parts.voice_activity) return kavlo::fail("voice activity model not available");
    auto v = parts.voice_activity();
    if (!v) return kavlo::fail(std::move(v.error()));
    t->vad = std::move(*v);
  }
  if (cancelled()) return kavlo::fail(offline_meeting_cancelled());

  // One chunk is taken from each track per round, so both stay at the same position. Failures are
  // tested before ends, and when one track ends first, the other's current chunk and everything
  // after it is left out.
  for (;;) {
    auto a = tracks->microphone->recv_chunk();
    auto b = tracks->system->recv_chunk();
    if (!a) return kavlo::fail(kavlo::Error("microphone replay track failed"));
    if (!b) return kavlo::fail(kavlo::Error("system replay track failed"));
    if (!*a && !*b) break;
    if (!*a || !*b) {
      KLOG_WARN(kOfflineTarget, "Replay audio tracks ended at different times; truncating");
      break;
    }
    if (auto st = mic.feed((*a)->samples); !st) return kavlo::fail(std::move(st.error()));
    if (auto st = sys.feed((*b)->samples); !st) return kavlo::fail(std::move(st.error()));
    if (cancelled()) return kavlo::fail(offline_meeting_cancelled());
  }
  if (cancelled()) return kavlo::fail(offline_meeting_cancelled());
  if (auto st = mic.close(); !st) return kavlo::fail(std::move(st.error()));
  if (auto st = sys.close(); !st) return kavlo::fail(std::move(st.error()));
  tracks = {};

  const ConcatenatedSpeech mic_speech = build_concatenated_speech(mic.segments);
  const ConcatenatedSpeech sys_speech = build_concatenated_speech(sys.segments);

  if (cancelled()) return kavlo::fail(offline_meeting_cancelled());
  progress.report_exact(OfflineStage::Diarizing, 0.0);
  auto diar = diarize_offline_batched(mic_speech, sys_speech, progress, cancel, parts.offline_diarizer);
  if (!diar) return kavlo::fail(std::move(diar.error()));
  auto& [mic_diar, sys_diar] = *diar;
  // Diarization sees speech with the silence between segments removed, so its spans are on that
  // shortened time line. The last span is extended first, then the system spans are mapped back to
  // track time for the people mapping below; microphone speech needs no such mapping.
  if (mic_diar.kind == TrackDiarization::Kind::Spans) extend_last_span(mic_speech, mic_diar.spans);
  std::vector<DiarSpan> sys_track_spans;
  if (sys_diar.kind == TrackDiarization::Kind::Spans) {
    extend_last_span(sys_speech, sys_diar.spans);
    sys_track_spans = map_spans_to_track(sys_diar.spans, sys_speech);
  }

  const uint64_t meeting_samples = std::max(mic.total, sys.total);
  const uint64_t duration_ns = samples_to_ns(meeting_samples);

  // Counts the pieces to transcribe: spans where speakers were found, non-empty segments where the
  // track was not diarized, else none. Both tracks are added up before transcription so that one
  // progress fraction can run across them.
  auto work = [](const TrackDiarization& d, const std::vector<SpeechSegment>& segs) -> uint64_t {
    switch (d.kind) {
      case TrackDiarization::Kind::Spans: return d.spans.size();
      case TrackDiarization::Kind::Undiarized:
        return uint64_t(std::count_if(segs.begin(), segs.end(), [](const SpeechSegment& s) { return !s.samples.empty(); }));
      default: return 0;
    }
  };
  AssemblyProgress counter;
  counter.total = work(mic_diar, mic.segments) + work(sys_diar, sys.segments);
  progress.report_exact(OfflineStage::Transcribing, 0.0);

  AsrEngineConfig ac;
  ac.languages = config.languages.value_or(std::vector<std::string>{});
  ac.hot_words = config.hot_words.value_or(std::vector<std::string>{});
  ac.context_label = "meeting_offline";
  // Unset counts as mode 1, the mode in which transcribe_with_language resolves a language.
  ac.asr_language_mode = config.asr_language_mode == kAsrLanguageModeUnset ? 1 : config.asr_language_mode;
  const MeetingAsrEngine asr = create_asr_engine(ac, parts.make_asr);

  const std::string stream_id = config.stream_id.value_or("offline");
  auto mic_segments = assemble_offline_transcript(asr, mic_speech, mic.segments, mic_diar, stream_id,
                                                  TranscriptTrack::Microphone, "mic", counter, progress, cancel);
  if (!mic_segments) return kavlo::fail(std::move(mic_segments.error()));
  auto sys_segments = assemble_offline_transcript(asr, sys_speech, sys.segments, sys_diar, stream_id,
                                                  TranscriptTrack::System, "sys", counter, progress, cancel);
  if (!sys_segments) return kavlo::fail(std::move(sys_segments.error()));
  std::vector<OfflineSegment> segments = std::move(*mic_segments);
  for (auto& s : *sys_segments) segments.push_back(std::move(s));
  // Microphone segments were put first, and the stable sort keeps them ahead of system segments
  // with the same start.
  std::stable_sort(segments.begin(), segments.end(),
                   [](const OfflineSegment& a, const OfflineSegment& b) { return a.start_time < b.start_time; });

  std::optional<std::string> majority;
  {
    std::map<std::string, uint64_t> counts;
    for (const auto& s : segments)
      if (s.detected_language) ++counts[*s.detected_language];
    uint64_t best = 0;
    // The map runs in alphabetical order and a tie goes to the later entry: three "en" and three
    // "fr" give "fr". If no segment has a language, majority stays empty.
    for (const auto& [lang, n] : counts)
      if (n >= best) best = n, majority = lang;
    std::vector<kavlo::log::Field> f{{"transcript_count", segments.size()}};
    if (majority) f.emplace_back("detected_language", *majority);
    KLOG_INFO(kOfflineTarget, "Offline meeting: majority language for LLM cleanup", f);
  }
  if (cancelled()) return kavlo::fail(offline_meeting_cancelled());

  std::vector<std::pair<OfflineSegment, std::string>> kept;
  if (config.skip_llm_cleanup) {
    KLOG_INFO(kOfflineTarget, "Skipping LLM cleanup (skip_llm_cleanup=true)");
    progress.report_exact(OfflineStage::CleaningUp, 1.0);
    for (auto& s : segments)
      if (!kavlo::trim_unicode_space(s.text).empty()) {
        // Copied before the segment is moved into the pair.
        std::string text = s.text;
        kept.emplace_back(std::move(s), std::move(text));
      }
  } else {
    progress.report_exact(OfflineStage::CleaningUp, 0.0);
    std::vector<std::string> context;
    constexpr size_t kBatch = 8;
    for (size_t at = 0; at < segments.size(); at += kBatch) {
      if (cancelled()) return kavlo::fail(offline_meeting_cancelled());
      const size_t n = std::min(kBatch, segments.size() - at);
      std::vector<std::string> texts;
      for (size_t i = 0; i < n; ++i) texts.push_back(segments[at + i].text);
      std::vector<std::optional<std::string>> cleaned;
      if (parts.batch_cleanup) cleaned = parts.batch_cleanup(texts, config.llm_prompt, context);
      for (size_t i = 0; i < n; ++i) {
        auto& seg = segments[at + i];
        std::string chosen;
        // Falls back to the recognized text when the cleanup gave nothing for this entry, whether
        // it is missing, too short a list or empty, so a failed cleanup does not lose speech. A
        // segment with neither is dropped.
        if (i < cleaned.size() && cleaned[i] && !cleaned[i]->empty()) chosen = *cleaned[i];
        else if (!kavlo::trim_unicode_space(seg.text).empty()) chosen = seg.text;
        else continue;
        // The last ten kept texts form the context for later batches; texts of the current batch
        // are added after its call, so it does not see them.
        if (auto t = trimmed(chosen); !t.empty()) {
          context.push_back(std::move(t));
          if (context.size() > 10) context.erase(context.begin());
        }
        kept.emplace_back(std::move(seg), std::move(chosen));
      }
      // With 20 segments the batches of 8, 8 and 4 report 0.4, 0.8 and 1.0.
      progress.report(OfflineStage::CleaningUp, double(at + n) / double(segments.size()));
    }
  }

  OfflineMeetingResult result;
  for (auto& [seg, text] : kept) {
    Transcript t;
    t.uuid = std::move(seg.uuid);
    t.text = std::move(text);
    t.start_time = seg.start_time;
    t.end_time = seg.end_time;
    t.speaker = std::move(seg.speaker);
    t.is_final = true;
    t.track = seg.track;
    t.detected_language = std::move(seg.detected_language);
    // Microphone speech is attributed to the configured user; system speech gets its people from
    // the mapping below.
    if (config.user_people_id && t.track == TranscriptTrack::Microphone) t.people = config.user_people_id;
    result.transcripts.push_back(std::move(t));
  }

  static const std::vector<CheckpointMeetingAnalysis> no_snapshots;
  // Built from system spans in track time, keyed by speaker number. Without snapshots an empty
  // list is passed, and an empty mapping leaves system transcripts without people.
  const auto mapping = map_speakers_to_people(config.analysis_snapshots ? *config.analysis_snapshots : no_snapshots,
                                              sys_track_spans, config.user_people_id, duration_ns);
  if (!mapping.empty()) {
    std::string text;
    for (const auto& [speaker, person] : mapping) text += fmt::format("{}{}={}", text.empty() ? "" : ", ", speaker, person);
    KLOG_INFO(kOfflineTarget, "offline meeting: sys speaker-to-people mapping", {{"mapping", text}});
    for (auto& t : result.transcripts) {
      if (t.track != TranscriptTrack::System || !t.speaker) continue;
      const std::string& s = *t.speaker;
      // The number after "sys_" is the mapping key, so "sys_2" looks up 2. Labels of another form,
      // or with no readable number, stay unattributed.
      if (s.size() <= 3 || s.compare(0, 4, "sys_") != 0) continue;
      auto v = kavlo::parse_unsigned_decimal(std::string_view(s).substr(4));
      if (!v) continue;
      if (auto it = mapping.find(*v); it != mapping.end()) t.people = it->second;
    }
  }

  result.duration_ns = duration_ns;
  result.duration_seconds = double(duration_ns) / 1e9;
  result.unused = 0.0;
  result.language = majority;
  return result;
}

}  // namespace vantro::voice_engine::meeting
