// Turns raw model text into the text the user sees: drops a reasoning block
// ("<think>...</think>") and a wrapping code fence, tidies line ends. The
// stream sanitizer applies the same to every Partial and Final of a chat
// stream on a thread of its own ("llm-output-sanitize").
#pragma once

#include <string>
#include <string_view>

#include "vantro/models/llm/llm_stream_event.hpp"

namespace vantro::voice_engine::llm_cleanup {

// A view into `text`.
std::string_view sanitize_llm_output(std::string_view text);
// sanitize_llm_output plus trailing blanks removed from every line.
std::string normalize_llm_output(std::string_view text);

// Starts the sanitizer thread between `input` and the returned receiver.
// Never fails: when the thread cannot start, the returned stream is closed.
vantro::models::llm::LlmEventReceiver spawn_llm_output_sanitizer(vantro::models::llm::LlmEventReceiver input);

}  // namespace vantro::voice_engine::llm_cleanup
