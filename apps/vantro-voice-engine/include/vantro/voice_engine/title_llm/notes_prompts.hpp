// The fixed system prompts of titles, rolling summaries and notes.
#pragma once

#include <string_view>

namespace vantro::voice_engine::title_llm {

extern const std::string_view TITLE_SYSTEM_PROMPT;
extern const std::string_view VOICE_NOTES_SYSTEM_PROMPT;
extern const std::string_view VOICE_SUMMARY_SYSTEM_PROMPT;
extern const std::string_view MEETING_NOTES_SYSTEM_PROMPT;
extern const std::string_view MEETING_SUMMARY_SYSTEM_PROMPT;

}  // namespace vantro::voice_engine::title_llm
