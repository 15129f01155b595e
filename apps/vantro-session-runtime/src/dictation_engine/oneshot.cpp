/*
 * Transcribes one dictation on its own thread and gives the text at the end. The route queues
 * voiced frames without waiting; the worker gathers them, recognises a segment whenever more than
 * kOneshotMaxSegmentSamples are pending, and on Finish recognises the rest and replies with the
 * joined text. Frames and Finish share one channel, so frames queued before Finish are handled
 * first. The two sides have the backend, the cancel flag and the channel in common; the worker's
 * other state belongs to its thread.
 */
#include "vantro/session_runtime/dictation_engine/oneshot.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kavlo/base/log.hpp"
#include "kavlo/base/thread.hpp"
#include "kavlo/base/utf8.hpp"

namespace vantro::session_runtime {

namespace {

constexpr size_t kLanguageContext = 80000;

// pending_samples and pending_scores go together, one score per frame, and are split and cleared
// as a pair; texts holds the non-empty results in spoken order.
struct OneshotWorker {
  std::vector<float> pending_samples;
  std::vector<float> pending_scores;
  std::vector<float> language_context;
  AsrEngine engine;
  std::vector<std::string> texts;
  std::string session_id;
  std::optional<std::string> detected_language;
  std::optional<AsrError> first_error;

  void transcribe_segment(const std::vector<float>& piece) {
    // Language detection sees at most 80000 samples, ending with this piece. With 50000 samples of
    // context and a piece of 60000, total is 80000 and the last 20000 of the context go in front;
    // a piece of 100000 is cut to its own last 80000. Transcription still gets the whole piece.
    const size_t total = std::min(kLanguageContext, language_context.size() + piece.size());
    std::vector<float> lang_in;
    if (total > piece.size()) {
      lang_in.assign(language_context.end() - static_cast<std::ptrdiff_t>(total - piece.size()), language_context.end());
      lang_in.insert(lang_in.end(), piece.begin(), piece.end());
    } else {
      lang_in.assign(piece.end() - static_cast<std::ptrdiff_t>(total), piece.end());
    }
    auto r = detect_language_and_transcribe(engine, piece, std::span<const float>(lang_in));
    // The first language found holds for the session, and it is read even when the transcription
    // itself failed.
    if (!detected_language) detected_language = last_language_snapshot(engine);
    if (!r) {
      KLOG_WARN(kOneshotTarget, "Oneshot segment transcription failed",
                {{"session_id", session_id}, {"error", r.error().display()}});
      // A failed segment does not stop the rest; only the first error is kept, so a result can
      // carry both text and an error.
      if (!first_error) first_error = AsrError::segment_failed(r.error().display());
    } else {
      std::string t(kavlo::trim_unicode_space(*r));
      if (!t.empty()) {
        KLOG_INFO(kOneshotTarget, "Oneshot segment transcribed",
                  {{"session_id", session_id}, {"segment_idx", texts.size()}, {"text_len", t.size()}});
        texts.push_back(std::move(t));
      }
    }
    language_context.insert(language_context.end(), piece.begin(), piece.end());
    if (language_context.size() > kLanguageContext)
      language_context.erase(language_context.begin(),
                             language_context.begin() + static_cast<std::ptrdiff_t>(language_context.size() - kLanguageContext));
  }

  // A buffer of exactly kOneshotMaxSegmentSamples stays pending, because the test is strict; what
  // is left at Finish fits one last segment. The moved-from buffers get the tail back before the
  // head is transcribed.
  void transcribe_segments() {
    while (pending_samples.size() > kOneshotMaxSegmentSamples) {
      auto [head, tail] = split_audio_for_asr(AsrSegment{std::move(pending_samples), std::move(pending_scores)},
                                              kOneshotMaxSegmentSamples);
      pending_samples = std::move(tail.samples);
      pending_scores = std::move(tail.scores);
      transcribe_segment(head.samples);
    }
  }
};

// Clamped because the result is unsigned; a negative span would otherwise wrap to a huge number.
uint64_t ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  if (b <= a) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

void run_oneshot_dictation_worker(std::unique_ptr<OneshotWorker> w, kavlo::Receiver<OneshotCommand> rx,
                                  std::shared_ptr<std::atomic<bool>> cancelled) {
  for (;;) {
    auto cmd = rx.recv();
    // The cancel flag is looked at only when a command arrives or the channel closes, so a segment
    // in progress runs to its end. Leaving here sends no reply and discards the pending audio.
    if (!cmd || cancelled->load(std::memory_order_acquire)) {
      KLOG_INFO(kOneshotTarget, "Oneshot dictation worker exiting without Finish (channel closed or wrapper discarded)",
                {{"session_id", w->session_id}});
      return;
    }
    if (auto* f = std::get_if<OneshotFrame>(&*cmd)) {
      w->pending_samples.insert(w->pending_samples.end(), f->samples.begin(), f->samples.end());
      w->pending_scores.push_back(f->vad_probability);
      w->transcribe_segments();
      continue;
    }
    auto& fin = std::get<OneshotFinish>(*cmd);
    const auto t0 = std::chrono::steady_clock::now();
    AsrFinalizationMetrics m;
    m.drain_wait_ms = ms_between(fin.requested_at, t0);
    const size_t remaining = w->pending_samples.size();
    w->transcribe_segments();
    if (!w->pending_samples.empty()) {
      auto last = std::move(w->pending_samples);
      w->pending_samples.clear();
      w->pending_scores.clear();
      w->transcribe_segment(last);
    }
    std::string text;
    for (const auto& t : w->texts) {
      if (!text.empty()) text.push_back(' ');
      text += t;
    }
    KLOG_INFO(kOneshotTarget, "Oneshot dictation finished",
              {{"session_id", w->session_id}, {"segments", w->texts.size()}, {"text_len", text.size()}});
    const auto now = std::chrono::steady_clock::now();
    m.final_transcribe_ms = ms_between(t0, now);
    OneshotResult result{m, std::move(text), w->detected_language, w->first_error};
    KLOG_INFO(kOneshotTarget, "Oneshot dictation finalization timing",
              {{"session_id", w->session_id}, {"drain_wait_ms", m.drain_wait_ms},
               {"remaining_audio_samples", remaining}, {"final_transcribe_ms", m.final_transcribe_ms},
               {"finish_request_ms", ms_between(fin.requested_at, now)}});
    (void)fin.reply.try_send(std::move(result));
    return;
  }
}

}  // namespace

kavlo::Result<std::unique_ptr<OneshotDictation>> start_oneshot_dictation(const std::string& session_id,
                                                                         AsrEngine engine) {
  auto [tx, rx] = kavlo::make_channel<OneshotCommand>(kOneshotQueueCapacity);
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto w = std::make_unique<OneshotWorker>();
  // The worker gets its own copy of the engine. Later edits to the route's hot_words field stay on
  // the route's side and reach recognition through the shared backend.
  w->engine = engine;
  w->session_id = session_id;
  try {
    auto t = kavlo::spawn_named(fmt::format("oneshot-dictation-{}", session_id),
                                [w = std::shared_ptr<OneshotWorker>(std::move(w)), rx = std::move(rx), cancelled]() mutable {
                                  auto owned = std::make_unique<OneshotWorker>(std::move(*w));
                                  w.reset();
                                  run_oneshot_dictation_worker(std::move(owned), std::move(rx), std::move(cancelled));
                                });
    t.detach();
  } catch (const std::exception&) {
    return kavlo::fail("failed to spawn oneshot dictation worker thread");
  }
  return std::make_unique<OneshotDictation>(tx, session_id, std::move(engine), cancelled);
}

// Does not wait for the worker: a full or closed queue drops the frame and raises frames_lost,
// which OneshotRoute::finish() reports as dropped input if the worker gave no error of its own.
// Only a full queue is logged.
void oneshot_push_voiced_frame(OneshotDictation& route, std::span<const float> samples, float vad_probability) {
  OneshotFrame f{vad_probability, std::vector<float>(samples.begin(), samples.end())};
  auto r = route.sender.try_send(OneshotCommand(std::move(f)));
  if (r) return;
  route.frames_lost.store(true, std::memory_order_release);
  if (r.error() == kavlo::SendError::Full)
    KLOG_WARN(kOneshotTarget, "Dropped oneshot voiced frame: ASR worker queue full",
              {{"session_id", route.session_id}, {"capacity", kOneshotQueueCapacity},
               {"error_type", "oneshot_frame_dropped_backpressure"}});
}

// Unlike frames, Finish uses the blocking send, so it waits for room in a full queue and is not
// dropped.
kavlo::Result<OneshotResult> oneshot_finish(OneshotDictation& route) {
  auto [tx, rx] = kavlo::make_channel<OneshotResult>(1);
  if (!route.sender.send(OneshotCommand(OneshotFinish{std::chrono::steady_clock::now(), tx})))
    return kavlo::fail(AsrError{AsrError::Kind::WorkerDisconnected}.display());
  // Drops this side's sender; as long as it lived, recv() would keep waiting after a worker that
  // left without replying.
  tx = kavlo::Sender<OneshotResult>();
  auto r = rx.recv();
  if (!r) return kavlo::fail(AsrError{AsrError::Kind::WorkerDisconnected}.display());
  return std::move(*r);
}

}  // namespace vantro::session_runtime
