/*
 * Turns one meeting transcript into a stream of note events: an optional title, progress, body
 * text and a closing event. generate_meeting_notes_worker builds a MeetingNotesRun, whose
 * constructor starts a heartbeat thread, then runs the title step and the body step in that order
 * on its own thread. generate_meeting_notes_llm sends the transcript whole when it fits the
 * model's context, or else goes through a rolling summary, and hands back either an error text or
 * a receiver for body to read. Two atomic flags link the threads: progress or body text ends the
 * heartbeat, and the closing event waits until that thread is joined. The sink is called from both
 * threads, so it must accept calls from either.
 */
#include "vantro/voice_engine/title_llm/meeting_notes.hpp"

#include <thread>

#include "kavlo/base/channel.hpp"
#include "kavlo/base/log.hpp"
#include "kavlo/base/utf8.hpp"
#include "vantro/models/llm/llm_worker.hpp"
#include "vantro/voice_engine/llm_cleanup/cleanup.hpp"
#include "vantro/voice_engine/llm_cleanup/output_sanitizer.hpp"
#include "vantro/voice_engine/title_llm/notes_prompts.hpp"
#include "vantro/voice_engine/title_llm/title_llm.hpp"

namespace vantro::voice_engine::title_llm {
namespace {

namespace llm = vantro::models::llm;
constexpr const char* kLogTarget = "vantro_voice_engine::meeting_notes";
constexpr const char* kWorkerTarget = "vantro_session_runtime::server";

// The result starts by closing a <transcript> tag that the caller has to open, so it is not
// balanced on its own. The fallback sentences appear when the optional has no value; a present but
// empty string gives an empty section instead.
std::string frames(const std::optional<std::string>& t, const std::optional<std::string>& i) {
  return "\n</transcript>\n\n<template>\n" + (t ? *t : std::string("No template selected")) +
         "\n</template>\n\n<additional_instructions>\n" + (i ? *i : std::string("No additional instructions provided")) +
         "\n</additional_instructions>\n\n";
}

uint64_t since_ms(std::chrono::steady_clock::time_point t) { return llm_cleanup::elapsed_ms_since(t); }

}  // namespace

std::string meeting_notes_direct_prompt(const std::string& transcript, const std::optional<std::string>& template_,
                                        const std::optional<std::string>& instructions,
                                        const std::optional<std::string>& language) {
  return "<transcript>\n" + transcript + frames(template_, instructions) +
         "Generate meeting notes in Markdown format for the transcript. Write the notes in the same language as the "
         "transcript. If a template is provided, follow it; otherwise structure the notes with clear sections and "
         "bullets." +
         notes_language_line(language);
}

std::string meeting_notes_rolling_prompt(const std::string& summary, const std::string& recent,
                                         const std::optional<std::string>& template_,
                                         const std::optional<std::string>& instructions,
                                         const std::optional<std::string>& language) {
  // The fixed-length cut below works because frames() begins with exactly "\n</transcript>". Those
  // 14 characters are swapped for the recent-transcript closing tag, so a change to the first
  // literal in frames() must be matched here or the tags no longer pair up.
  std::string f = frames(template_, instructions);
  // The recent-transcript frame replaces the transcript frame of the direct prompt.
  f.replace(0, std::string_view("\n</transcript>").size(), "\n</recent_transcript>");
  return "<summary_so_far>\n" + summary + "\n</summary_so_far>\n\n<recent_transcript>\n" + recent + f +
         "Generate meeting notes in Markdown format based on the summary and recent transcript. Write the notes in "
         "the same language as the transcript. If a template is provided, follow it; otherwise structure the notes "
         "with clear sections and bullets." +
         notes_language_line(language);
}

// Returns a variant: a string is an error text to show, the other alternative is the live event
// receiver. The checks run from cheap to costly, so a missing config or model file ends the call
// before tokens are counted or the worker is asked for a stream.
MeetingNotesStart generate_meeting_notes_llm(const std::string& transcript_in, const std::optional<std::string>& template_,
                                             const std::optional<std::string>& instructions,
                                             const std::optional<std::string>& language, NotesProgressSink progress) {
  // Trimming comes before the empty test, so a transcript made up of whitespace is refused just
  // like an empty one.
  std::string transcript(kavlo::trim_unicode_space(transcript_in));
  if (transcript.empty()) {
    KLOG_WARN(kLogTarget, "Meeting notes: empty transcript");
    return std::string("Meeting notes generation failed (empty transcript)");
  }
  KLOG_INFO(kLogTarget, "Meeting notes: starting generation",
            {{"transcript_chars", transcript.size()},
             {"has_template", template_.has_value()},
             {"has_instructions", instructions.has_value()}});
  auto cfg = vantro::models::resolve_local_llm_config();
  if (!cfg) {
    KLOG_WARN(kLogTarget, "Meeting notes: LLM config unavailable", {{"error", cfg.error().display()}});
    return std::string("Meeting notes generation unavailable (missing LLM config)");
  }
  KLOG_INFO(kLogTarget, "Meeting notes: resolved LLM config",
            {{"model_path", cfg->model_path}, {"n_ctx", cfg->n_ctx}, {"max_tokens", cfg->max_tokens}});
  if (!llm_cleanup::model_path_readable(cfg->model_path)) {
    KLOG_WARN(kLogTarget, "Meeting notes: model path does not exist", {{"model_path", cfg->model_path}});
    return std::string("Meeting notes generation unavailable (model path does not exist)");
  }
  std::string user = meeting_notes_direct_prompt(transcript, template_, instructions, language);
  const uint32_t avail = available_ctx(*cfg);
  // The count covers the system prompt and the user prompt together, since both have to fit in the
  // same context.
  auto tokens = llm::llm_count_chat_prompt_tokens(*cfg, MEETING_NOTES_SYSTEM_PROMPT, user);
  KLOG_INFO(kLogTarget, "Meeting notes: token budget",
            {{"prompt_tokens", tokens ? *tokens : uint64_t{0}}, {"available_ctx", avail}});
  // A failed count is logged as 0 and skips this branch, so the direct prompt is then sent
  // unmeasured. A count equal to the limit still goes direct: with 6000 available, 6000 tokens are
  // sent whole and 6001 start the rolling summary.
  if (tokens && *tokens > avail) {
    KLOG_INFO(kLogTarget, "Meeting notes: prompt exceeds context window, building rolling summary");
    auto report = [&](double fraction) {
      // Raised before the callback so that the heartbeat, which reports a progress of 0.0, gives
      // way to the real fractions.
      progress.body_started.store(true, std::memory_order_release);
      NotesStreamEvent ev;
      ev.rolling_progress = fraction;
      progress.callback(std::move(ev));
    };
    // The lambda keeps template, instructions and language out of the rolling builder, which
    // supplies a summary and the recent transcript and gets the finished user prompt back.
    auto rolled = build_rolling_notes_prompt(
        *cfg, transcript, avail, MEETING_NOTES_SYSTEM_PROMPT, MEETING_SUMMARY_SYSTEM_PROMPT,
        [&](const std::string& s, const std::string& r) {
          return meeting_notes_rolling_prompt(s, r, template_, instructions, language);
        },
        language, report, true);
    // Falling back to the direct prompt is no option here, because it has just been measured as
    // too long for the context.
    if (!rolled) {
      KLOG_WARN(kLogTarget, "Meeting notes: rolling summary unavailable",
                {{"prompt_tokens", *tokens}, {"available_ctx", avail}});
      return std::string("Meeting notes generation failed (rolling summary unavailable)");
    }
    KLOG_WARN(kLogTarget, "Meeting notes: using rolling summary", {{"prompt_tokens", *tokens}, {"available_ctx", avail}});
    user = std::move(*rolled);
  }
  KLOG_INFO(kLogTarget, "Meeting notes: starting LLM chat stream");
  auto rx = llm::llm_chat_stream_request(*cfg, MEETING_NOTES_SYSTEM_PROMPT, user, false);
  if (!rx) {
    KLOG_WARN(kLogTarget, "Meeting notes: LLM worker unavailable", {{"error", rx.error().display()}});
    return std::string("Meeting notes generation unavailable (LLM worker unavailable)");
  }
  KLOG_INFO(kLogTarget, "Meeting notes: LLM chat stream started");
  return llm_cleanup::spawn_llm_output_sanitizer(std::move(*rx));
}

// Emits one progress event at once, then one per period, until either flag is set; returns how
// many were sent. If a flag is already set on entry, nothing is sent and the result is 0. The
// clock is a parameter, so the waiting can be driven by something other than real time.
uint32_t meeting_notes_heartbeat_loop(const NotesEventSink& sink, const std::atomic<bool>& output_started,
                                      const std::atomic<bool>& generation_done, uint64_t stream_id,
                                      kavlo::Clock& clock) {
  auto stopped = [&] {
    return generation_done.load(std::memory_order_acquire) || output_started.load(std::memory_order_acquire);
  };
  constexpr auto kSlice = std::chrono::milliseconds(100);
  // Integer division drops any remainder: a period of 1050 ms would give 10 slices, so 1000 ms of
  // waiting. The period must be at least one slice long, or the loop would emit without sleeping.
  constexpr int kSlices = static_cast<int>(kNotesHeartbeatPeriod / kSlice);
  uint32_t emitted = 0;
  for (bool going = !stopped(); going;) {
    ++emitted;
    NotesStreamEvent ev;
    ev.rolling_progress = 0.0;
    sink(std::move(ev));
    // Sleeping in slices instead of a whole period keeps shutdown quick, because stop_heartbeat()
    // joins this thread and would otherwise wait for the rest of the period.
    for (int i = 0; i < kSlices && going; ++i) {
      if (stopped()) going = false;
      else clock.sleep_for(kSlice);
    }
    // Catches a stop that arrived during the last slice, which the inner loop did not test again;
    // without it one more event would go out.
    if (going && stopped()) going = false;
  }
  KLOG_DEBUG(kWorkerTarget, "Meeting notes: keep-alive heartbeat stopped",
             {{"stream_id", stream_id}, {"stage", "heartbeat"}, {"emitted", emitted}});
  return emitted;
}

namespace {

// Owns the heartbeat thread and the state of one stream. The thread captures this, so the object
// must stay at one address while it runs. The sink and timing are held by reference and must
// outlive the object.
class MeetingNotesRun {
 public:
  MeetingNotesRun(uint64_t stream_id, const NotesEventSink& sink, const MeetingNotesTiming& timing)
      : stream_id_(stream_id), sink_(sink), timing_(timing) {
    // A null heartbeat_clock selects the real clock.
    kavlo::Clock* clock = timing.heartbeat_clock ? timing.heartbeat_clock : &kavlo::Clock::real();
    heartbeat_ = std::thread([this, clock] {
      meeting_notes_heartbeat_loop(sink_, output_started_, generation_done_, stream_id_, *clock);
    });
  }
  // Joins on the way out of any path, since destroying a std::thread that is still joinable
  // terminates the process.
  ~MeetingNotesRun() { stop_heartbeat(); }

  // Nothing follows a final event: the heartbeat ends first.
  void send_final(NotesStreamEvent ev) {
    stop_heartbeat();
    // The first final event wins and later ones are dropped. If an exception surfaces after the
    // closing event was handed over, the resulting final_error() therefore sends nothing. The flag
    // is set before the sink call, so a sink that throws is not called again with a second final
    // event.
    if (final_sent_.exchange(true, std::memory_order_acq_rel)) return;
    ev.is_final = true;
    sink_(std::move(ev));
  }
  void final_error(std::string message) {
    NotesStreamEvent ev;
    ev.error = std::move(message);
    send_final(std::move(ev));
  }

  // The title step comes first and may hold up the body for as long as title_timeout. Setup errors
  // come back as a string and become the closing event here; exceptions are left to the caller.
  void run(MeetingNotesInput& req) {
    title(req);
    // Passing output_started_ as the progress flag lets rolling-summary progress stop the
    // heartbeat in the same way as body text does.
    auto started = generate_meeting_notes_llm(req.transcript, req.template_, req.additional_instructions, req.language,
                                              NotesProgressSink{output_started_, sink_});
    if (auto* err = std::get_if<std::string>(&started)) {
      KLOG_WARN(kWorkerTarget, "Meeting notes: stream setup failed", {{"stream_id", stream_id_}, {"error", *err}});
      final_error(std::move(*err));
      return;
    }
    body(std::get<llm::LlmEventReceiver>(started));
  }

 private:
  // Gives the title a bounded wait. Every failure handled here is logged and swallowed, so the
  // notes body goes ahead without a title.
  void title(const MeetingNotesInput& req) {
    auto cfg = vantro::models::resolve_local_llm_config();
    if (!cfg) {
      KLOG_DEBUG(kWorkerTarget, "Meeting notes: no local LLM config for title",
                 {{"stream_id", stream_id_}, {"stage", "title"}, {"outcome", "skipped"}});
      return;
    }
    auto start = std::chrono::steady_clock::now();
    auto [tx, rx] = kavlo::make_channel<std::optional<std::string>>(1);
    try {
      // The thread is detached, as it may outlive the timeout and even this run. It therefore owns
      // copies of the text, language and config, and must not capture this or refer to the
      // request.
      std::thread([tx = std::move(tx), text = req.transcript, language = req.language, cfg = *cfg]() mutable {
        std::optional<std::string> title;
        // An exception leaving a thread function would terminate the process, so it is caught here
        // and an empty title is sent instead.
        try {
          title = title_prompt(text, language, cfg);
        } catch (const std::exception& e) {
          KLOG_WARN(kWorkerTarget, "Meeting notes: title generation failed", {{"error", e.what()}});
        }
        (void)tx.try_send(std::move(title));
      }).detach();
    } catch (const std::exception& e) {
      KLOG_WARN(kWorkerTarget, "Meeting notes: title thread failed to start", {{"stream_id", stream_id_}, {"error", e.what()}});
      return;
    }
    auto got = rx.recv_timeout(timing_.title_timeout);
    const uint64_t ms = since_ms(start);
    // Two layers are checked: whether something was received, and whether it holds a title. A
    // title thread that caught an exception delivers an empty optional, which lands in the last
    // branch and not in the timeout branch.
    if (got && *got) {
      KLOG_DEBUG(kWorkerTarget, "Meeting notes: title ready",
                 {{"stream_id", stream_id_}, {"stage", "title"}, {"outcome", "generated"}, {"title_ms", ms}});
      // output_started_ is left alone here, so heartbeats continue after the title while the body
      // is being prepared.
      NotesStreamEvent ev;
      ev.title = std::move(**got);
      sink_(std::move(ev));
    } else if (!got && got.error() == kavlo::RecvError::Timeout) {
      KLOG_WARN(kWorkerTarget, "Meeting notes: title generation timed out; proceeding with body",
                {{"stream_id", stream_id_}, {"stage", "title"}, {"outcome", "timeout"}, {"title_ms", ms}});
    } else {
      KLOG_DEBUG(kWorkerTarget, "Meeting notes: title generation produced no title",
                 {{"stream_id", stream_id_}, {"stage", "title"}, {"outcome", "failed"}, {"title_ms", ms}});
    }
  }

  // Body chunks are the text added since the previous chunk; when the
  // sanitizer rewrites text already sent, nothing more is sent until the
  // final event carries the whole body.
  void body(llm::LlmEventReceiver& rx) {
    std::string sent;
    read_notes_stream(
        rx, "Meeting notes", kWorkerTarget, stream_id_,
        [&](std::string text) {
          // Each text is the whole body so far, not a delta. With "Hel" sent and "Hello" arriving,
          // the piece is "lo"; a repeat of "Hello" gives an empty piece and no event. The stored
          // text is replaced in either case, so the next comparison uses the latest version.
          const bool extends = text.size() > sent.size() && text.starts_with(sent);
          std::string piece = extends ? text.substr(sent.size()) : std::string();
          sent = std::move(text);
          if (piece.empty()) return;
          output_started_.store(true, std::memory_order_release);
          NotesStreamEvent out;
          out.text = std::move(piece);
          sink_(std::move(out));
        },
        [&](NotesStreamEvent ev) { send_final(std::move(ev)); });
  }

  // May be called repeatedly: the stores are harmless and joinable() is false after the first
  // join. It must run on a thread other than the heartbeat, which cannot join itself.
  void stop_heartbeat() {
    output_started_.store(true, std::memory_order_release);
    generation_done_.store(true, std::memory_order_release);
    if (heartbeat_.joinable()) heartbeat_.join();
  }

  uint64_t stream_id_;
  const NotesEventSink& sink_;
  const MeetingNotesTiming& timing_;
  std::atomic<bool> final_sent_{false}, output_started_{false}, generation_done_{false};
  // Started in the constructor body, after the flags above have been initialised, because the new
  // thread reads them immediately.
  std::thread heartbeat_;
};

}  // namespace

void generate_meeting_notes_worker(MeetingNotesInput request, uint64_t stream_id, const NotesEventSink& sink,
                                   const MeetingNotesTiming& timing) {
  // The optional lets construction and running have separate handlers. Once emplace succeeds,
  // errors go through final_error(), which joins the heartbeat and prevents a second closing
  // event; before that there is no object to do so.
  std::optional<MeetingNotesRun> run;
  try {
    run.emplace(stream_id, sink, timing);
  } catch (const std::exception& e) {
    // No heartbeat thread: report the failure as the only event.
    KLOG_WARN(kWorkerTarget, "Meeting notes: stream worker panicked", {{"stream_id", stream_id}, {"message", e.what()}});
    NotesStreamEvent ev;
    ev.error = std::string("Meeting notes stream panicked: ") + e.what();
    ev.is_final = true;
    sink(std::move(ev));
    return;
  }
  try {
    run->run(request);
  } catch (const std::exception& e) {
    KLOG_WARN(kWorkerTarget, "Meeting notes: stream worker panicked", {{"stream_id", stream_id}, {"message", e.what()}});
    run->final_error(std::string("Meeting notes stream panicked: ") + e.what());
  } catch (...) {
    KLOG_WARN(kWorkerTarget, "Meeting notes: stream worker panicked", {{"stream_id", stream_id}, {"message", "unknown"}});
    run->final_error("Meeting notes stream panicked: unknown");
  }
}

}  // namespace vantro::voice_engine::title_llm
