// Fixed text patterns of the meeting analyzers and the cleaning of texts
// read from accessibility elements. Each pattern is compiled once, on first
// use, and shared read-only by every thread.
#pragma once

#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace kavlo::desktop::meeting_analyzer {

// A Google Meet meeting code: "[a-z]{3}-[a-z]{4}-[a-z]{3}", unanchored.
const re2::RE2& meeting_id_re();
// A clock time or AM/PM alone: "^(\d{1,2}:\d{2}|PM|AM)$".
const re2::RE2& time_or_numeric_junk_re();
// Digits, spaces, full stops and commas only: "^[\d \.,]+$".
const re2::RE2& numeric_junk_re();
// Meet's own captions and prompts (case-insensitive, unanchored).
const re2::RE2& text_prompt_re();
// The Unicode directional formatting marks.
const re2::RE2& directional_format_re();

// True when `text` contains a pattern match (unanchored search).
bool contains_match(const re2::RE2& re, std::string_view text);
// The first match of `re` in `text`, or "" when there is none.
std::string first_match(const re2::RE2& re, std::string_view text);

// Interface text of Meet that is never a participant name: a meeting code,
// a clock time, a number, or one of the prompts.
bool is_meet_ui_noise(std::string_view text);

// Directional marks and white space become one space each, other control
// characters are removed; nothing is collapsed or trimmed.
std::string clean_element_text(std::string_view text);

}  // namespace kavlo::desktop::meeting_analyzer
