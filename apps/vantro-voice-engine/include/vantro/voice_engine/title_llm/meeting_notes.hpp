// Meeting notes: Markdown notes of a meeting transcript, written by the
// local LLM and streamed as NotesStreamEvents: keep-alive heartbeats until
// output begins, a title when one comes within 60 s, rolling-summary
// progress for long transcripts, the body piece by piece, and exactly one
// final event (text or error). The heartbeat thread is stopped and joined
// before the final event goes out, so nothing ever follows it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "kavlo/base/clock.hpp"
#include "vantro/models/llm/llm_stream_event.hpp"
#include "vantro/voice_engine/title_llm/voice_notes.hpp"

namespace vantro::voice_engine::title_llm {

struct MeetingNotesInput {
  std::string transcript;
  std::optional<std::string> template_;
  std::optional<std::string> additional_instructions;
  std::optional<std::string> language;
};

// What the notes body lends to the generator for its progress reports: the
// flag it sets before every body event, and where events go.
struct NotesProgressSink {
  std::atomic<bool>& body_started;
  const NotesEventSink& callback;
};

std::string meeting_notes_direct_prompt(const std::string& transcript, const std::optional<std::string>& template_,
                                        const std::optional<std::string>& instructions,
                                        const std::optional<std::string>& language);
std::string meeting_notes_rolling_prompt(const std::string& summary, const std::string& recent,
                                         const std::optional<std::string>& template_,
                                         const std::optional<std::string>& instructions,
                                         const std::optional<std::string>& language);

// The sanitized notes stream, or the error text of the failed step.
using MeetingNotesStart = std::variant<vantro::models::llm::LlmEventReceiver, std::string>;
MeetingNotesStart generate_meeting_notes_llm(const std::string& transcript, const std::optional<std::string>& template_,
                                             const std::optional<std::string>& instructions,
                                             const std::optional<std::string>& language, NotesProgressSink progress);

inline constexpr std::chrono::seconds kNotesHeartbeatPeriod{20};

// Body of the keep-alive thread: a heartbeat (rolling_progress 0) at once
// and every 20 s until `output_started` or `generation_done` is set.
// Returns the number of heartbeats sent. Sleeps on `clock`.
uint32_t meeting_notes_heartbeat_loop(const NotesEventSink& sink, const std::atomic<bool>& output_started,
                                      const std::atomic<bool>& generation_done, uint64_t stream_id,
                                      kavlo::Clock& clock);

struct MeetingNotesTiming {
  std::chrono::milliseconds title_timeout{60000};
  kavlo::Clock* heartbeat_clock = nullptr;  // the real clock when null
};

// The body of the thread of one generate_meeting_notes request.
void generate_meeting_notes_worker(MeetingNotesInput request, uint64_t stream_id, const NotesEventSink& sink,
                                   const MeetingNotesTiming& timing = {});

}  // namespace vantro::voice_engine::title_llm
