/*
 * Turns a voice recording's transcript into notes and reports them as a stream of events to a
 * sink. A run first tries for a title, then sets up the chat request, changing to a rolling
 * summary when the prompt is too long, and then passes on partial texts until a final event. Setup
 * failures and exceptions end in a final error event too. One atomic flag is taken before a final
 * event is sent, so no second one can follow. The stream reader and the language line are free
 * functions that do not depend on the run.
 */
#include "vantro/voice_engine/title_llm/voice_notes.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>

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
constexpr const char* kLogTarget = "vantro_voice_engine::voice_notes";

std::string template_text(const std::optional<std::string>& t) { return t ? *t : "No template selected"; }

// A type of its own, so that the variant returned by setup tells a failure from a receiver by
// type.
struct SetupError {
  std::string text;
};

class VoiceNotesRun {
 public:
  // Only a reference to the sink is kept, so the sink has to outlive the run.
  VoiceNotesRun(uint64_t stream_id, const NotesEventSink& sink) : stream_id_(stream_id), sink_(sink) {}

  void final_error(std::string message) {
    // Whoever turns the flag from false to true may send; a later caller returns without a word.
    if (final_sent_.exchange(true, std::memory_order_acq_rel)) return;
    NotesStreamEvent ev;
    ev.error = std::move(message);
    ev.is_final = true;
    sink_(std::move(ev));
  }

  void run(VoiceNoteInput& req) {
    // The title is an extra: with no config or no readable model it is skipped without an error,
    // and setup reports the cause afterwards.
    if (auto cfg = vantro::models::resolve_local_llm_config(); cfg && llm_cleanup::model_path_readable(cfg->model_path)) {
      // Blocks until the title request is done, so a title reaches the sink before any notes text.
      if (auto title = title_prompt(req.transcript, req.language, *cfg)) {
        NotesStreamEvent ev;
        ev.title = std::move(*title);
        sink_(std::move(ev));
      }
    }
    auto rx = setup(req);
    if (auto* err = std::get_if<SetupError>(&rx)) {
      KLOG_WARN(kLogTarget, "Voice notes: stream setup failed", {{"stream_id", stream_id_}, {"error", err->text}});
      final_error(std::move(err->text));
      return;
    }
    stream(std::get<llm::LlmEventReceiver>(rx));
  }

 private:
  // Gives either a receiver for the running generation or the message for the user. The order of
  // the checks decides which error is shown: a blank transcript comes before a bad config, and
  // that before an unreadable model.
  std::variant<llm::LlmEventReceiver, SetupError> setup(VoiceNoteInput& req) {
    std::string transcript(kavlo::trim_unicode_space(req.transcript));
    if (transcript.empty()) return SetupError{"Voice notes generation failed (empty transcript)"};
    auto cfg = vantro::models::resolve_local_llm_config();
    if (!cfg) return SetupError{cfg.error().display()};
    if (!llm_cleanup::model_path_readable(cfg->model_path)) {
      KLOG_WARN(kLogTarget, "Voice notes generation disabled (model path does not exist)",
                {{"model_path", cfg->model_path}});
      return SetupError{"Voice notes generation unavailable (model path does not exist)"};
    }
    std::string user = "Voice Recording Transcript:\n<transcript>\n" + transcript + "\n</transcript>\n\n<template>\n" +
                       template_text(req.template_) + "\n</template>\n\nGenerate notes for the transcript." +
                       notes_language_line(req.language);
    uint32_t avail = available_ctx(*cfg);
    auto tokens = llm::llm_count_chat_prompt_tokens(*cfg, VOICE_NOTES_SYSTEM_PROMPT, user);
    // If the count failed, the prompt is sent in full rather than refused here. For example, 30000
    // tokens against 28416 available takes the rolling way.
    if (tokens && *tokens > avail) {
      // The builder lambda refers to req, which is fine because it is called only before this
      // function returns. No progress is reported for voice notes.
      auto rolled = build_rolling_notes_prompt(
          *cfg, transcript, avail, VOICE_NOTES_SYSTEM_PROMPT, VOICE_SUMMARY_SYSTEM_PROMPT,
          [&](const std::string& s, const std::string& r) {
            return voice_notes_rolling_prompt(s, r, req.template_, req.language);
          },
          req.language, nullptr, false);
      if (!rolled) {
        KLOG_WARN(kLogTarget, "Voice notes prompt exceeds context window; rolling summary unavailable",
                  {{"prompt_tokens", *tokens}, {"available_ctx", avail}});
        return SetupError{"Voice notes generation failed (rolling summary unavailable)"};
      }
      KLOG_WARN(kLogTarget, "Voice notes prompt exceeds context window; using rolling summary",
                {{"prompt_tokens", *tokens}, {"available_ctx", avail}});
      // The rolled prompt replaces the direct one, and both go through the same request below.
      user = std::move(*rolled);
    }
    auto rx = llm::llm_chat_stream_request(*cfg, VOICE_NOTES_SYSTEM_PROMPT, user, false);
    if (!rx) {
      KLOG_WARN(kLogTarget, "Voice notes generation disabled (LLM worker unavailable)", {{"error", rx.error().display()}});
      return SetupError{"Voice notes generation unavailable (LLM worker unavailable)"};
    }
    // The raw stream is wrapped, so the reader gets its events from the sanitizer rather than
    // straight from the worker.
    return llm_cleanup::spawn_llm_output_sanitizer(std::move(*rx));
  }

  void stream(llm::LlmEventReceiver& rx) {
    read_notes_stream(
        rx, "Voice notes", kLogTarget, stream_id_,
        [&](std::string text) {
          NotesStreamEvent out;
          out.text = std::move(text);
          sink_(std::move(out));
        },
        [&](NotesStreamEvent ev) {
          // Takes the same flag as final_error. It is set before the sink is called, so if the
          // sink throws on the final event, the handler does not send another.
          if (final_sent_.exchange(true, std::memory_order_acq_rel)) return;
          sink_(std::move(ev));
        });
  }

  uint64_t stream_id_;
  // Not a copy; see the constructor for how long it must live.
  const NotesEventSink& sink_;

 public:
  std::atomic<bool> final_sent_{false};
};

}  // namespace

// Reads events until a final text, an error or the end of the channel, and calls final once on
// each of these ways out. Other kinds of event are passed over. An exception from partial leaves
// the function before final is called, so the caller has to deal with that.
void read_notes_stream(llm::LlmEventReceiver& rx, std::string_view what, const char* log_target, uint64_t stream_id,
                       const std::function<void(std::string)>& partial,
                       const std::function<void(NotesStreamEvent)>& final) {
  auto start = std::chrono::steady_clock::now();
  uint64_t partials = 0;
  NotesStreamEvent last;
  last.is_final = true;
  // Set in advance for the case that recv() runs dry before a final or error event; both of those
  // branches replace it.
  last.error = std::string(what) + " stream ended unexpectedly";
  while (auto ev = rx.recv()) {
    if (auto* p = std::get_if<llm::LlmPartial>(&*ev)) {
      ++partials;
      partial(std::move(p->text));
    } else if (auto* f = std::get_if<llm::LlmFinal>(&*ev)) {
      KLOG_INFO(log_target, std::string(what) + ": LLM stream completed",
                {{"stream_id", stream_id},
                 {"chunk_count", partials},
                 {"total_ms", llm_cleanup::elapsed_ms_since(start)},
                 {"final_len", f->text.size()}});
      // The preset error has to go, or the event would carry both a text and an error.
      last.error.reset();
      last.text = std::move(f->text);
      break;
    } else if (auto* e = std::get_if<llm::LlmError>(&*ev)) {
      KLOG_WARN(log_target, std::string(what) + ": LLM stream error", {{"stream_id", stream_id}, {"message", e->message}});
      last.error = std::move(e->message);
      break;
    }
  }
  // Lets go of the receiver before final runs, so it is no longer held while the callback works.
  rx = llm::LlmEventReceiver();
  final(std::move(last));
}

// Begins with a blank line and is empty without a language, so callers can append it to any
// prompt.
std::string notes_language_line(const std::optional<std::string>& language) {
  if (!language) return {};
  std::string name = llm_cleanup::language_display_name(*language);
  return "\n\nIMPORTANT: The primary language of this transcript is " + name + ". You MUST write ALL output in " +
         name + ".";
}

// Uses the same template section and closing sentence as the direct prompt in setup, so a change
// to one usually belongs in the other.
std::string voice_notes_rolling_prompt(const std::string& summary, const std::string& recent,
                                       const std::optional<std::string>& template_,
                                       const std::optional<std::string>& language) {
  return "<summary_so_far>\n" + summary + "\n</summary_so_far>\n\n<recent_transcript>\n" + recent +
         "\n</recent_transcript>\n\n<template>\n" + template_text(template_) +
         "\n</template>\n\nGenerate notes for the transcript." + notes_language_line(language);
}

void generate_voice_notes_worker(VoiceNoteInput request, uint64_t stream_id, const NotesEventSink& sink) {
  // Created outside the try block so that the handlers can still use it to send the final error.
  VoiceNotesRun run(stream_id, sink);
  try {
    run.run(request);
  } catch (const std::exception& e) {
    KLOG_WARN(kLogTarget, "Voice notes: stream worker panicked", {{"stream_id", stream_id}, {"message", e.what()}});
    run.final_error(std::string("Voice notes stream panicked: ") + e.what());
  } catch (...) {
    KLOG_WARN(kLogTarget, "Voice notes: stream worker panicked", {{"stream_id", stream_id}, {"message", "unknown"}});
    run.final_error("Voice notes stream panicked: unknown");
  }
}

}  // namespace vantro::voice_engine::title_llm
