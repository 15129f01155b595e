// The live meeting stream's worker: it owns the two segmenters, the paired
// diarizer, the recogniser and the transcript, and reports Progress after
// every block that changed something and Finished after the recorder stopped.
#include "vantro/voice_engine/meeting/stream.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "kavlo/base/log.hpp"

namespace vantro::voice_engine::meeting {

namespace {

constexpr size_t kRecentSpeech = 80000;
// Audio within this of a frame that may hold speech is diarized as speech.
constexpr uint64_t kQuietMargin = 8000;

struct Track {
  TranscriptTrack track;
  const char* short_name;  // "mic", "sys"
  std::unique_ptr<MeetingChannelSegmenter> segmenter;
  std::vector<float> remainder;
  std::deque<SpeechChunk> queue;
  UtteranceBuilder builder;
  std::vector<float> recent;
  std::optional<Transcript> partial;

  uint64_t pending_audio() const {
    uint64_t n = segmenter->open_segment_samples() + segmenter->pending_samples() + builder.total_samples;
    for (const auto& c : queue) n += c.audio.size();
    return n;
  }
};

class Stream {
 public:
  Stream(const LocalMeetingStreamConfig& config, const LocalMeetingEventFn& on_event, const MeetingEngineParts& parts)
      : config_(config), on_event_(on_event), parts_(parts), stream_id_(config.stream_id.value_or("stream")) {
    mic_.track = TranscriptTrack::Microphone, mic_.short_name = "mic";
    sys_.track = TranscriptTrack::System, sys_.short_name = "sys";
  }

  kavlo::Status start() {
    AsrEngineConfig ac;
    ac.languages = config_.languages.value_or(std::vector<std::string>{});
    ac.hot_words = config_.hot_words.value_or(std::vector<std::string>{});
    ac.context_label = "meeting_stream";
    ac.asr_language_mode = config_.asr_language_mode == kAsrLanguageModeUnset ? 1 : config_.asr_language_mode;
    asr_ = create_asr_engine(ac, parts_.make_asr);
    const MeetingSegmenterSettings seg{};
    for (Track* t : {&mic_, &sys_}) {
      auto s = MeetingChannelSegmenter::create(seg, parts_);
      if (!s) return kavlo::fail(std::move(s.error()));
      t->segmenter = std::move(*s);
    }
    if (!parts_.live_diarizer) return kavlo::fail("sortformer model not available");
    auto pair = parts_.live_diarizer();
    if (!pair) return kavlo::fail(std::move(pair.error()));
    diarizer_ = BatchDiarizer(std::move(*pair));
    return {};
  }

  // Ok(true) once Finished was delivered, Ok(false) when the channel closed.
  kavlo::Result<bool> run(kavlo::Receiver<LocalMeetingInput>& input) {
    for (;;) {
      auto msg = input.recv();
      if (!msg) return false;
      if (abandoned()) {
        end_abandoned();
        return true;
      }
      if (auto* audio = std::get_if<LocalMeetingAudio>(&*msg)) {
        // A diarizer slower than the audio must not hold up the input, or
        // the recording drops blocks before they are transcribed: while the
        // stream is behind, blocks go by without diarization.
        const size_t waiting = input.len();
        const double lag = lag_seconds();
        const bool diarize = waiting <= kDiarizerBacklogBlocks || lag <= kDiarizerLagLimitSeconds;
        if (diarize != diarizing_) {
          if (!diarize)
            KLOG_WARN(kStreamTarget, "Local meeting stream diarizer is behind; speakers stay unknown for the blocks it skips",
                      {{"waiting_blocks", waiting}, {"lag_ms", int64_t(lag * 1000)}});
          diarizing_ = diarize;
        }
        received_ += audio->skipped + std::max(audio->mic.size(), audio->sys.size());
        if (auto st = skip(audio->skipped, audio->mic.size()); !st) return kavlo::fail(std::move(st.error()));
        if (auto st = process_block(*audio); !st) return kavlo::fail(std::move(st.error()));
      } else if (auto* obs = std::get_if<std::vector<SpeakerObservation>>(&*msg)) {
        if (obs->empty()) continue;
        KLOG_DEBUG(kStreamTarget, "Local meeting stream received speaker observations",
                   {{"observation_count", obs->size()}});
        observations_.add(*obs);
      } else {
        if (auto st = finish(); !st) return kavlo::fail(std::move(st.error()));
        return true;
      }
    }
  }

 private:
  // Audio the recording dropped goes through as silence, in blocks of the
  // size the recording sends, so the segmenters, the diarizer and every
  // time after the gap stay on the captured time line.
  kavlo::Status skip(uint64_t samples, size_t block) {
    if (samples == 0) return {};
    skipped_ += samples;
    KLOG_WARN(kStreamTarget, "Local meeting stream missed dropped audio; its clock moves on over it as silence",
              {{"skipped_samples", samples}, {"skipped_samples_total", skipped_}, {"error_type", "meeting_input_dropped"}});
    const size_t piece = block > 0 ? block : 2048;
    while (samples > 0) {
      const size_t n = size_t(std::min<uint64_t>(samples, piece));
      LocalMeetingAudio silence{std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f), 0};
      if (auto st = process_block(silence); !st) return st;
      samples -= n;
    }
    return {};
  }

  // Seconds by which the audio received lags the time since the first block.
  double lag_seconds() {
    const auto now = parts_.clock ? parts_.clock() : std::chrono::steady_clock::now();
    if (!first_block_) first_block_ = now;
    return std::chrono::duration<double>(now - *first_block_).count() - double(received_) / double(kSampleRate);
  }

  kavlo::Status process_block(const LocalMeetingAudio& a) {
    // The segmenters hear the block first, so the diarizer knows which of
    // its audio holds no speech.
    if (auto st = segment(mic_, a.mic, "process mic frame"); !st) return st;
    if (auto st = segment(sys_, a.sys, "process sys frame"); !st) return st;
    const size_t n = std::max(a.mic.size(), a.sys.size());
    if (n > 0 && !diarizing_) {
      diarizer_.skip(n);
    } else if (n > 0) {
      note_quiet(0, mic_);
      note_quiet(1, sys_);
      std::vector<float> pm, ps;
      std::span<const float> m = a.mic, s = a.sys;
      if (a.mic.size() < n) pm = a.mic, pm.resize(n, 0.0f), m = pm;
      if (a.sys.size() < n) ps = a.sys, ps.resize(n, 0.0f), s = ps;
      if (auto st = diarizer_.push(m, s); !st) return st;
    }
    auto mu = drain_ready(mic_.queue, diarizer_.mic, mic_.builder);
    auto su = drain_ready(sys_.queue, diarizer_.sys, sys_.builder);
    close_quiet(mic_, mu);
    close_quiet(sys_, su);
    const bool transcribed = !mu.empty() || !su.empty();
    if (transcribed)
      if (auto st = transcribe_all(mu, su); !st) return st;
    const bool changed_m = update_partial(mic_), changed_s = update_partial(sys_);
    if (transcribed || changed_m || changed_s) emit_progress();
    return {};
  }

  // Audio the track's voice activity found no speech in, from a margin
  // after the last frame that may hold some, as far as the segmenter has
  // heard (the samples of its unfinished frame are not yet heard).
  void note_quiet(int track, const Track& t) {
    const uint64_t heard = t.segmenter->total_samples();
    diarizer_.note_quiet(track, t.segmenter->voice_heard_until() + kQuietMargin, heard);
  }

  // An utterance is final once its track has stayed quiet for the gap that
  // splits utterances: the next chunk, queued or still to come, starts too
  // late to join it.
  static void close_quiet(Track& t, std::vector<SpeakerUtterance>& out) {
    const uint64_t next = t.queue.empty() ? t.segmenter->next_chunk_start() : t.queue.front().start;
    if (auto u = close_if_quiet(t.builder, next)) out.push_back(std::move(*u));
  }

  kavlo::Status segment(Track& t, const std::vector<float>& samples, const char* what) {
    t.remainder.insert(t.remainder.end(), samples.begin(), samples.end());
    size_t at = 0;
    for (; at + kFrameSamples <= t.remainder.size(); at += kFrameSamples) {
      auto batches = t.segmenter->process_frame(std::span<const float>(t.remainder.data() + at, kFrameSamples));
      if (!batches) {
        t.remainder.erase(t.remainder.begin(), t.remainder.begin() + std::ptrdiff_t(at));
        return kavlo::fail(kavlo::Error(what).caused_by(std::move(batches.error())));
      }
      for (auto& b : *batches)
        for (auto& c : b.chunks) t.queue.push_back(std::move(c));
    }
    t.remainder.erase(t.remainder.begin(), t.remainder.begin() + std::ptrdiff_t(at));
    return {};
  }

  kavlo::Status transcribe_all(const std::vector<SpeakerUtterance>& mu, const std::vector<SpeakerUtterance>& su) {
    const auto context = recent_context_texts(finals_);
    for (auto [t, list] : {std::pair{&mic_, &mu}, std::pair{&sys_, &su}})
      for (const auto& u : *list) {
        if (abandoned()) return {};
        if (auto st = transcribe_one(*t, u, context); !st) return st;
      }
    return {};
  }

  kavlo::Status transcribe_one(Track& t, const SpeakerUtterance& u, const std::vector<std::string>& context) {
    const auto window = language_id_window(t.recent, u);
    UtteranceContext ctx;
    ctx.asr = &asr_;
    ctx.asr_language_mode = config_.asr_language_mode;
    ctx.llm_prompt = config_.llm_prompt;
    ctx.cleanup_context = &context;
    ctx.stream_id = stream_id_;
    ctx.track = t.track;
    ctx.utterance_counter = &utterance_counter_;
    ctx.dominant_language = languages_.dominant;
    ctx.skip_llm_cleanup = config_.skip_llm_cleanup;
    ctx.cleanup = &parts_.cleanup;
    auto r = transcribe_meeting_utterance(u, window, ctx);
    if (!r) return kavlo::fail(std::move(r.error()));
    if (*r) {
      Transcript tr = std::move(**r);
      languages_.update(tr.detected_language);
      if (t.track == TranscriptTrack::System && u.speaker)
        if (auto relabel = attribute_speaker_from_observations(observations_, tr, true, *u.speaker))
          relabel_speaker_people(finals_, *relabel);
      finals_.push_back(std::move(tr));
    }
    for (const auto& c : u.chunks) t.recent.insert(t.recent.end(), c.audio.begin(), c.audio.end());
    if (t.recent.size() > kRecentSpeech) t.recent.erase(t.recent.begin(), t.recent.end() - std::ptrdiff_t(kRecentSpeech));
    return {};
  }

  double now() const {
    return double(std::max(mic_.segmenter->total_samples(), sys_.segmenter->total_samples())) / 16000.0;
  }

  bool update_partial(Track& t) {
    const uint64_t pending = t.pending_audio();
    if (pending == 0 && t.queue.empty() && t.builder.current.chunks.empty()) {
      if (!t.partial) return false;
      t.partial.reset();
      return true;
    }
    const double n = now();
    Transcript p;
    p.uuid = fmt::format("local-stream-partial-{}-{}", stream_id_, t.short_name);
    const uint64_t dots = std::max<uint64_t>(1, uint64_t(std::ceil(double(pending) / 16000.0)));
    p.text.assign(std::min<uint64_t>(dots, 100000), '.');
    p.start_time = std::max(n - 0.5, 0.0);
    p.end_time = n;
    p.is_final = false;
    p.track = t.track;
    t.partial = std::move(p);
    return true;
  }

  int64_t next_sequence() {
    if (sequence_ < UINT64_MAX) ++sequence_;
    return sequence_ > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(sequence_);
  }

  void emit_progress() {
    LocalMeetingProgress p;
    p.transcripts = finals_;
    if (mic_.partial) p.transcripts.push_back(*mic_.partial);
    if (sys_.partial) p.transcripts.push_back(*sys_.partial);
    std::stable_sort(p.transcripts.begin(), p.transcripts.end(),
                     [](const Transcript& a, const Transcript& b) { return a.start_time < b.start_time; });
    p.audio_time = now();
    p.sequence = next_sequence();
    on_event_(std::move(p));
  }

  bool abandoned() const { return config_.abandon && config_.abandon->load(std::memory_order_acquire); }

  // Finished with the final transcripts so far; what is still queued or
  // being segmented is not transcribed.
  void end_abandoned() {
    KLOG_WARN(kStreamTarget, "Local meeting stream abandoned; ending with the transcript so far",
              {{"final_transcripts", finals_.size()}, {"error_type", "meeting_stream_abandoned"}});
    LocalMeetingFinished f;
    f.transcripts = finals_;
    f.audio_time = now();
    f.sequence = next_sequence();
    on_event_(std::move(f));
  }

  kavlo::Status finish() {
    if (abandoned()) {
      end_abandoned();
      return {};
    }
    mic_.partial.reset();
    sys_.partial.reset();
    for (Track* t : {&mic_, &sys_})
      if (auto b = t->segmenter->flush())
        for (auto& c : b->chunks) t->queue.push_back(std::move(c));
    diarizer_.flush();
    auto mu = drain_all(mic_.queue, diarizer_.mic, mic_.builder);
    auto su = drain_all(sys_.queue, diarizer_.sys, sys_.builder);
    if (!mu.empty() || !su.empty())
      if (auto st = transcribe_all(mu, su); !st) return st;
    LocalMeetingFinished f;
    f.transcripts = finals_;
    f.audio_time = now();
    f.sequence = next_sequence();
    on_event_(std::move(f));
    return {};
  }

  const LocalMeetingStreamConfig& config_;
  const LocalMeetingEventFn& on_event_;
  const MeetingEngineParts& parts_;
  std::string stream_id_;
  MeetingAsrEngine asr_;
  Track mic_, sys_;
  BatchDiarizer diarizer_;
  bool diarizing_ = true;  // false while the diarizer skips blocks
  std::optional<std::chrono::steady_clock::time_point> first_block_;
  uint64_t received_ = 0;  // samples of the blocks received, dropped ones too
  ObservationStore observations_{120.0};
  std::vector<Transcript> finals_;
  LanguageCounts languages_;
  uint64_t utterance_counter_ = 0;
  uint64_t sequence_ = 0;
  uint64_t skipped_ = 0;
};

}  // namespace

kavlo::Status run_local_meeting_stream(const LocalMeetingStreamConfig& config, const LocalMeetingEventFn& on_event,
                                       kavlo::Receiver<LocalMeetingInput>& input, const MeetingEngineParts& parts) {
  Stream s(config, on_event, parts);
  if (auto st = s.start(); !st) return st;
  auto r = s.run(input);
  if (!r) return kavlo::fail(std::move(r.error()));
  return {};
}

kavlo::Status local_meeting_stream_thread(LocalMeetingStreamConfig config, LocalMeetingEventFn on_event,
                                          kavlo::Receiver<LocalMeetingInput> input, MeetingEngineParts parts) {
  kavlo::Status st;
  try {
    st = run_local_meeting_stream(config, on_event, input, parts);
  } catch (const std::exception& e) {
    st = kavlo::fail(fmt::format("local meeting stream failed: {}", e.what()));
  } catch (...) {
    st = kavlo::fail("local meeting stream failed");
  }
  if (!st) {
    const std::string text = st.error().display();
    KLOG_WARN(kStreamTarget, "Local meeting stream worker failed", {{"error", text}});
    // The diarizer push failures end the thread without an event; the
    // session reports them when it joins the thread.
    const std::string outer = st.error().message();
    if (outer == "mic diarizer push panic" || outer == "sys diarizer push panic") {
      on_event = nullptr;
      return kavlo::fail(outer);
    }
    if (on_event) on_event(LocalMeetingFailed{outer});
  }
  on_event = nullptr;
  return {};
}

}  // namespace vantro::voice_engine::meeting
