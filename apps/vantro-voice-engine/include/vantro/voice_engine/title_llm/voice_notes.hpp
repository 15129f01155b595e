// Voice notes: a Markdown note of a voice recording's transcript, written by
// the local LLM and streamed as NotesStreamEvents. Exactly one final event
// (text or error) ends every request.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vantro/models/llm/llm_stream_event.hpp"

namespace vantro::voice_engine::title_llm {

struct NotesStreamEvent {
  std::optional<std::string> text;
  std::optional<std::string> error;
  std::optional<std::string> title;
  std::optional<double> rolling_progress;
  bool is_final = false;
};

// Hands one event to the requester; never fails towards the worker.
using NotesEventSink = std::function<void(NotesStreamEvent)>;

struct VoiceNoteInput {
  std::string transcript;
  std::optional<std::string> language;
  std::optional<std::string> template_;
};

// "\n\nIMPORTANT: The primary language of this transcript is {name}. ..." for
// a language code; empty without one. Ends the notes user prompts.
std::string notes_language_line(const std::optional<std::string>& language);

// Reads a sanitized notes stream to its end, for both notes generators:
// every partial text goes to `partial`; the final text, the stream's error,
// or "{what} stream ended unexpectedly" goes to `final` as the one final
// event. `what` is "Voice notes" or "Meeting notes" (log messages and texts).
void read_notes_stream(vantro::models::llm::LlmEventReceiver& rx, std::string_view what, const char* log_target,
                       uint64_t stream_id, const std::function<void(std::string)>& partial,
                       const std::function<void(NotesStreamEvent)>& final);

std::string voice_notes_rolling_prompt(const std::string& summary, const std::string& recent,
                                       const std::optional<std::string>& template_,
                                       const std::optional<std::string>& language);

// The body of the thread of one generate_voice_notes request.
void generate_voice_notes_worker(VoiceNoteInput request, uint64_t stream_id, const NotesEventSink& sink);

}  // namespace vantro::voice_engine::title_llm
