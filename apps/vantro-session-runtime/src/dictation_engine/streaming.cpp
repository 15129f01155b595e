/*
 * Transcribes a live dictation on its own worker thread, fed by a bounded queue of 1024-sample
 * frames and ended by a Finish command. Each frame passes the turn check and the segmenter; closed
 * segments gather in pending until confirm_step() turns them into a transcript entry, while
 * partial() recognises the unconfirmed audio again and again for display. Sender and worker share
 * one atomic count of queued frames, which measures the backlog and reveals a waiting Finish.
 * Progress returns on a second channel, and on_finish() confirms the rest and sends the joined
 * text last.
 */
#include "vantro/session_runtime/dictation_engine/streaming.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>

#include <fmt/format.h>

#include "kavlo/base/log.hpp"
#include "kavlo/base/stop_request.hpp"
#include "kavlo/base/thread.hpp"
#include "kavlo/base/utf8.hpp"

namespace vantro::session_runtime {

namespace {
// At 16 kHz one frame lasts 64 ms, the step used for the silence and backlog sums below.
constexpr size_t kFrame = 1024;
constexpr size_t kConfirmMax = 240000;     // 15 s
constexpr size_t kConfirmMin = 16000;      // 1 s
constexpr size_t kLanguageContext = 80000;  // 5 s
// Seconds of audio time, not of wall time. It spaces out both the partial recognitions and the
// turn checks.
constexpr double kPartialEvery = 0.4;

// ---- worker ----

struct Worker {
  std::string session_id;
  AsrEngine asr;
  kavlo::Sender<StreamingUpdate> tx;
  std::shared_ptr<std::atomic<uint64_t>> queued;
  const kavlo::Receiver<StreamingCommand>* commands = nullptr;  // the frame queue, owned by the thread body
  SpeechSegmenter segmenter;
  std::deque<SpeechSegment> pending;
  std::vector<float> language_context;
  std::vector<Transcript> transcripts;
  std::optional<std::string> partial_text;
  // The next update takes this message and clears it, so it is reported once. first_error stays
  // set for the final result and records only failures of confirmed chunks.
  std::optional<std::string> pending_error;
  std::optional<std::string> first_error;
  // Sum of the confirmed chunk lengths and the start of whatever comes next. Audio that never
  // entered a chunk takes no room on this time line.
  double confirmed_seconds = 0;
  uint64_t next_chunk_number = 1;
  std::optional<double> last_partial_at;
  bool backlogged = false;
  bool dirty = false;
  std::unique_ptr<EndOfTurnDetector> turn;
  uint32_t turn_silence_ms = 0;
  std::optional<double> last_turn_check_at;

  size_t pending_len() const {
    size_t n = 0;
    for (const auto& s : pending) n += s.samples.size();
    return n;
  }
  size_t unconfirmed_len() const { return pending_len() + segmenter.segment_len(); }

  // Whether Finish already waits in the queue behind the frames still to
  // come. Every queued frame is counted in `queued` before it is sent and
  // uncounted only after it is taken, so reading the queue's length first
  // and the count second can only see a surplus when a Finish is queued.
  bool finish_waiting() const {
    if (!commands) return false;
    const size_t waiting = commands->len();
    return waiting > queued->load();
  }

  TranscriptState build_state(uint64_t seq, double t) const {
    TranscriptState st;
    st.audio_time = t;
    st.sequence_id = seq;
    st.transcripts = transcripts;
    const size_t u = unconfirmed_len();
    // The unconfirmed entry is added to the copy only, never to transcripts. Its uuid stays the
    // same so that a receiver can replace it. With 12 s confirmed and 32000 samples open, it spans
    // 12 s to 14 s.
    if (partial_text && !partial_text->empty() && u > 0) {
      Transcript tr;
      tr.uuid = fmt::format("local-{}-unconfirmed", session_id);
      tr.text = *partial_text;
      tr.start_time = confirmed_seconds;
      tr.end_time = confirmed_seconds + static_cast<double>(u) / 16000.0;
      tr.is_final = false;
      tr.track = TranscriptTrack::Microphone;
      st.transcripts.push_back(std::move(tr));
    }
    return st;
  }

  void send_update(uint64_t seq, double t) {
    if (!dirty && !pending_error) return;
    StreamingProgress p{build_state(seq, t), std::exchange(pending_error, std::nullopt), last_language_snapshot(asr)};
    dirty = false;
    if (!tx.try_send(StreamingUpdate(std::move(p))))
      KLOG_WARN(kStreamingTarget, "Dictation update receiver disconnected", {{"session_id", session_id}});
  }

  // Takes the newest 80000 samples, filling up with earlier audio when the chunk is short. With
  // 80000 in the context and 32000 new, the last 48000 of the context precede the new ones; of
  // 100000 new samples only the last 80000 are used.
  std::vector<float> language_input(const std::vector<float>& audio) const {
    const size_t total = std::min(kLanguageContext, language_context.size() + audio.size());
    std::vector<float> in;
    in.reserve(total);
    if (total > audio.size()) {
      size_t from_ctx = total - audio.size();
      in.insert(in.end(), language_context.end() - static_cast<std::ptrdiff_t>(from_ctx), language_context.end());
      in.insert(in.end(), audio.begin(), audio.end());
    } else {
      in.insert(in.end(), audio.end() - static_cast<std::ptrdiff_t>(total), audio.end());
    }
    return in;
  }

  // Callers remove the chunk from pending first, so it is not counted as unconfirmed as well. A
  // placeholder entry goes out before the slow recognition and is filled in afterwards; if
  // recognition fails it keeps "..." and stays non-final, which makes on_finish() leave it out of
  // the text.
  void confirm(std::vector<float> chunk, uint64_t seq, double t) {
    const size_t n = chunk.size();
    if (n == 0) return;
    Transcript tr;
    tr.uuid = fmt::format("local-{}-finalizing-{}", session_id, next_chunk_number);
    tr.text = "...";
    tr.start_time = confirmed_seconds;
    tr.end_time = confirmed_seconds + static_cast<double>(n) / 16000.0;
    tr.is_final = false;
    tr.track = TranscriptTrack::Microphone;
    transcripts.push_back(std::move(tr));
    const size_t idx = transcripts.size() - 1;
    // Must move on before the update is sent, so that an unconfirmed entry in it starts after this
    // chunk.
    confirmed_seconds += static_cast<double>(n) / 16000.0;
    if (next_chunk_number < std::numeric_limits<uint64_t>::max()) next_chunk_number += 1;
    dirty = true;
    send_update(seq, t);
    auto lang_in = language_input(chunk);
    auto r = detect_language_and_transcribe(asr, chunk, std::span<const float>(lang_in));
    if (r) {
      transcripts[idx].text = std::move(*r);
      transcripts[idx].is_final = true;
    } else {
      pending_error = fmt::format("Confirmed transcript failed: {}", r.error().display());
      if (!first_error) first_error = r.error().display();
    }
    dirty = true;
    // Added only after recognition, because language_input() already appends the chunk itself and
    // would otherwise hold it twice.
    language_context.insert(language_context.end(), chunk.begin(), chunk.end());
    if (language_context.size() > kLanguageContext)
      language_context.erase(language_context.begin(),
                             language_context.begin() + static_cast<std::ptrdiff_t>(language_context.size() - kLanguageContext));
    send_update(seq, t);
  }

  static void append(std::vector<float>& out, const SpeechSegment& s) {
    out.insert(out.end(), s.samples.begin(), s.samples.end());
  }

  // One application of the confirmation rule; whether it confirmed anything.
  bool confirm_step(uint64_t seq, double t) {
    const size_t p_len = pending_len();
    const size_t total = p_len + segmenter.segment_len();
    if (total > kConfirmMax) {
      // Finds the longest run of whole segments between 1 s and 15 s. With lengths 100000, 120000
      // and 50000 the sums are 100000, 220000 and 270000, so k is 2 and the third segment stays
      // pending.
      size_t sum = 0, k = 0;
      for (size_t i = 0; i < pending.size(); ++i) {
        sum += pending[i].samples.size();
        if (sum > kConfirmMax) break;
        if (sum >= kConfirmMin) k = i + 1;
      }
      if (k > 0) {
        std::vector<float> chunk;
        for (size_t i = 0; i < k; ++i) append(chunk, pending[i]);
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(k));
        confirm(std::move(chunk), seq, t);
        return true;
      }
      // Reached when the leading segments hold less than 1 s and the next one passes the limit.
      // That segment is split: after 10000 samples the limit for its head is 230000, and the tail
      // returns to the front of the queue so the audio stays in order.
      if (p_len > kConfirmMax) {
        size_t s = 0, j = 0;
        while (j < pending.size() && s + pending[j].samples.size() <= kConfirmMax) s += pending[j++].samples.size();
        std::vector<float> chunk;
        for (size_t i = 0; i < j; ++i) append(chunk, pending[i]);
        SpeechSegment seg = std::move(pending[j]);
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(j + 1));
        auto [head, tail] = split_audio_for_asr(AsrSegment{std::move(seg.samples), std::move(seg.scores)},
                                                std::max<size_t>(kConfirmMax - s, 1024));
        chunk.insert(chunk.end(), head.samples.begin(), head.samples.end());
        if (!tail.samples.empty()) pending.push_front(SpeechSegment{std::move(tail.samples), std::move(tail.scores)});
        confirm(std::move(chunk), seq, t);
        return true;
      }
      // Here the closed segments hold less than 1 s and the open one is long, so the speaker has
      // not paused. With 8000 pending samples the segmenter is given 232000 as the cut length, and
      // both parts form one chunk.
      if (segmenter.in_speech()) {
        auto piece = segmenter.force_cut(std::max<size_t>(kConfirmMax - p_len, 1024));
        if (!piece) return false;
        std::vector<float> chunk;
        for (const auto& s : pending) append(chunk, s);
        pending.clear();
        append(chunk, *piece);
        confirm(std::move(chunk), seq, t);
        return true;
      }
      return false;
    }
    // In a pause, at least 1 s of audio is confirmed at once. Less than that waits for more speech
    // or for Finish.
    if (!segmenter.in_speech() && total >= kConfirmMin && !pending.empty()) {
      std::vector<float> chunk;
      for (const auto& s : pending) append(chunk, s);
      pending.clear();
      confirm(std::move(chunk), seq, t);
      return true;
    }
    return false;
  }

  void partial(uint64_t q, uint64_t seq, double t) {
    const size_t u = unconfirmed_len();
    if (u == 0 && partial_text) {
      partial_text.reset();
      last_partial_at.reset();
      dirty = true;
      send_update(seq, t);
    } else if (u > 0 && !partial_text) {
      partial_text = "...";
      last_partial_at.reset();
      dirty = true;
      send_update(seq, t);
    }
    if (u == 0) return;
    const double backlog = static_cast<double>(q) * 64.0 / 1000.0;
    // Partials stop when 8 frames are waiting (0.512 s) and resume at 3 (0.192 s). The gap between
    // the two limits keeps them from switching on and off with every frame.
    if (backlogged) {
      if (backlog > 0.25) return;
      backlogged = false;
    } else if (backlog >= 0.5) {
      backlogged = true;
      return;
    }
    if (last_partial_at && !(t >= *last_partial_at + kPartialEvery)) return;
    // Once the session has asked for the final transcript, a partial one
    // would only be replaced by it: the final recognition covers all of
    // this audio, and it should not wait for a recognition nobody reads.
    if (finish_waiting()) return;
    std::vector<float> audio;
    audio.reserve(u);
    for (const auto& s : pending) append(audio, s);
    const auto& live = segmenter.segment_samples();
    audio.insert(audio.end(), live.begin(), live.end());
    // Less than 0.5 s is not worth a recognition. Returning before last_partial_at is set means
    // the next frame may try again without the 0.4 s wait.
    if (audio.size() < 8000) return;
    last_partial_at = t;
    auto lang_in = language_input(audio);
    AsrText r = [&] {
      // A Finish that arrives while this runs makes it pointless: the
      // recogniser may then give up early, and its result is dropped.
      kavlo::StopRequestScope stop([this] { return finish_waiting(); });
      return detect_language_and_transcribe(asr, audio, std::span<const float>(lang_in));
    }();
    // Drops only a failure, so that stopping early is not reported as an error. Text that was
    // recognised in spite of the request is still published below.
    if (!r && finish_waiting()) return;
    if (r) {
      // A blank result does not wipe the partial text already shown.
      if (!kavlo::trim_unicode_space(*r).empty()) {
        partial_text = std::move(*r);
        dirty = true;
      } else if (!partial_text) {
        partial_text = "...";
        dirty = true;
      }
    } else {
      pending_error = fmt::format("Partial transcript failed: {}", r.error().display());
      dirty = true;
    }
    send_update(seq, t);
  }

  bool turn_check(const StreamingFrame& f) {
    if (!turn) return false;
    // The detector gets every frame, ahead of the tests below, so its audio has no gaps when a
    // prediction is due.
    turn->push_audio(f.samples);
    if (f.vad_probability >= 0.5f || !segmenter.in_speech()) {
      turn_silence_ms = 0;
      last_turn_check_at.reset();
    } else if (turn_silence_ms <= std::numeric_limits<uint32_t>::max() - 64) {
      turn_silence_ms += 64;
    }
    // Predictions are made from the first silent frame up to the 46th (2944 ms); the 47th gives
    // 3008 and falls outside.
    if (turn_silence_ms < 64 || turn_silence_ms > 2999) return false;
    if (last_turn_check_at && !(f.audio_time >= *last_turn_check_at + kPartialEvery)) return false;
    last_turn_check_at = f.audio_time;
    auto prob = turn->predict();
    if (!prob) {
      KLOG_WARN(kStreamingTarget, "Turn detector inference failed",
                {{"session_id", session_id}, {"error", prob.error().display()}});
      turn_silence_ms = 0;
      last_turn_check_at.reset();
      // A failed prediction drops the detector for the rest of the session, and later frames are
      // segmented by voice activity alone.
      turn.reset();
      return false;
    }
    KLOG_DEBUG(kStreamingTarget, "Turn detector inference", {{"prob", *prob}, {"threshold", 0.5}});
    return *prob >= 0.5f;
  }

  void on_frame(StreamingFrame f) {
    // fetch_sub returns the count before the subtraction, so q is the number of frames still
    // waiting behind this one.
    const uint64_t q = queued->fetch_sub(1) - 1;
    // Must precede step(), which takes the verdict as input. The check therefore sees whether
    // speech was open before this frame.
    const bool turn_end = turn_check(f);
    auto ev = segmenter.step(f.samples, turn_end, f.vad_probability);
    if (ev.kind == SegmenterEvent::Kind::SpeechStarted) {
      KLOG_DEBUG(kStreamingTarget, "Speech segment started", {{"session_id", session_id}});
      if (!partial_text) partial_text = "...";
      last_partial_at.reset();
      dirty = true;
      send_update(f.sequence_id, f.audio_time);
    } else if (ev.kind == SegmenterEvent::Kind::SegmentEnded) {
      KLOG_DEBUG(kStreamingTarget, "Speech segment ended",
                 {{"session_id", session_id}, {"segment_sec", static_cast<double>(ev.segment.samples.size()) / 16000.0}});
      if (!ev.segment.samples.empty()) pending.push_back(std::move(ev.segment));
      send_update(f.sequence_id, f.audio_time);
    }
    // One frame can make several chunks due. Each true result has taken audio out, so the loop
    // comes to an end.
    while (confirm_step(f.sequence_id, f.audio_time)) {
    }
    partial(q, f.sequence_id, f.audio_time);
  }

  void on_finish(const StreamingFinish& fin) {
    // Speech may still be open when Finish arrives, so the open segment is taken too. The
    // remainder is confirmed as one chunk, however short, before the final state is built.
    if (auto seg = segmenter.take(); seg && !seg->samples.empty()) pending.push_back(std::move(*seg));
    std::vector<float> all;
    for (const auto& s : pending) append(all, s);
    pending.clear();
    if (!all.empty()) confirm(std::move(all), fin.sequence_id, fin.audio_time);
    StreamingFinal out;
    out.state = build_state(fin.sequence_id, fin.audio_time);
    std::string text;
    for (const auto& tr : transcripts) {
      if (!tr.is_final) continue;
      auto tt = kavlo::trim_unicode_space(tr.text);
      if (tt.empty()) continue;
      if (!text.empty()) text.push_back(' ');
      text.append(tt);
    }
    out.text = std::move(text);
    if (first_error)
      out.error = AsrError::segment_failed(*first_error).display();
    else
      out.error = pending_error;
    out.detected_language = last_language_snapshot(asr);
    (void)tx.try_send(StreamingUpdate(std::move(out)));
  }
};

void run_dictation_worker(std::shared_ptr<Worker> w, kavlo::Receiver<StreamingCommand> rx, EndOfTurnFactory make_turn) {
  // rx lives as long as this function, and the worker reads the pointer only from calls made in
  // the loop below.
  w->commands = &rx;
  if (make_turn) {
    // Built on the worker thread, so a slow start of the detector does not hold up the caller.
    auto d = make_turn();
    if (d)
      w->turn = std::move(*d);
    else
      KLOG_WARN(kStreamingTarget, "Turn detector unavailable; using VAD-only segmentation",
                {{"session_id", w->session_id}, {"error", d.error().display()}});
  }
  for (;;) {
    auto cmd = rx.recv();
    // The queue closed without a Finish. The last update then carries only the error, with no text
    // or transcript state.
    if (!cmd) {
      StreamingFinal out;
      out.error = kDictationWorkerDisconnected;
      (void)w->tx.try_send(StreamingUpdate(std::move(out)));
      return;
    }
    if (auto* fin = std::get_if<StreamingFinish>(&*cmd)) {
      w->on_finish(*fin);
      return;
    }
    w->on_frame(std::move(std::get<StreamingFrame>(*cmd)));
  }
}

}  // namespace

kavlo::Result<std::unique_ptr<StreamingDictation>> start_streaming_dictation(const std::string& session_id,
                                                                             AsrEngine engine,
                                                                             EndOfTurnFactory turn_detector) {
  auto [ftx, frx] = kavlo::make_channel<StreamingCommand>(kStreamingQueueCapacity);
  // A capacity this large is never reached in practice, so the worker does not lose updates to a
  // slow reader.
  auto [utx, urx] = kavlo::make_channel<StreamingUpdate>(std::numeric_limits<size_t>::max() / 2);
  auto route = std::make_unique<StreamingDictation>(
      StreamingDictation{ftx, std::make_shared<std::atomic<uint64_t>>(0), false, urx, std::nullopt});
  auto w = std::make_shared<Worker>();
  w->session_id = session_id;
  w->asr = std::move(engine);
  w->tx = utx;
  w->queued = route->queued_frames;
  try {
    auto t = kavlo::spawn_named(fmt::format("dictation-worker-{}", session_id),
                                [w, frx = std::move(frx), turn_detector]() mutable {
                                  run_dictation_worker(std::move(w), std::move(frx), std::move(turn_detector));
                                });
    // Nobody joins the thread; it ends by itself after a Finish or when the command queue is
    // closed.
    t.detach();
  } catch (const std::exception& e) {
    return kavlo::fail(fmt::format("failed to spawn dictation worker thread: {}", e.what()));
  }
  return route;
}

void push_dictation_frame(StreamingDictation& route, std::span<const float> samples, uint64_t sequence_id,
                          float vad_probability, double audio_time) {
  if (samples.size() != kFrame) {
    // A frame of another size is left out and the loss recorded. The flag is not cleared here, so
    // one lost frame marks the whole session.
    route.frames_lost = true;
    return;
  }
  StreamingFrame f{std::vector<float>(samples.begin(), samples.end()), audio_time, sequence_id, vad_probability};
  route.queued_frames->fetch_add(1);
  auto r = route.frames.try_send(StreamingCommand(std::move(f)));
  if (r) return;
  // Takes back the count for a frame that never entered the queue; otherwise the worker would see
  // a permanent backlog and miss a waiting Finish.
  route.queued_frames->fetch_sub(1);
  route.frames_lost = true;
  if (r.error() == kavlo::SendError::Full)
    KLOG_WARN(kStreamingTarget, "Dropped dictation audio frame: ASR worker queue full",
              {{"sequence_id", sequence_id}, {"capacity", kStreamingQueueCapacity},
               {"error_type", "dictation_frame_dropped_backpressure"}});
}

}  // namespace vantro::session_runtime
