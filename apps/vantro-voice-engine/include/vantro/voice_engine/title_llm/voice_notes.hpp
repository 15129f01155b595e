// Voice notes: a Markdown note of a voice recording's transcript, written by
// the local LLM and streamed as NotesStreamEvents. Exactly one final event
// (text or error) ends every request.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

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

std::string voice_notes_rolling_prompt(const std::string& summary, const std::string& recent,
                                       const std::optional<std::string>& template_,
                                       const std::optional<std::string>& language);

// The body of the thread of one generate_voice_notes request.
void generate_voice_notes_worker(VoiceNoteInput request, uint64_t stream_id, const NotesEventSink& sink);

}  // namespace vantro::voice_engine::title_llm
