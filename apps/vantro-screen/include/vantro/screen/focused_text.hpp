// The text of the system-wide focused field, as dictation context.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vantro/session_runtime/records/dictation.hpp"

namespace vantro::screen {

inline constexpr size_t kFocusedValueMaxChars = 4000;
inline constexpr size_t kFocusedSelectionMaxChars = 1000;

// A dictation context holding only `text`: the first 4000 characters of the
// focused element's value and, when not blank, the first 1000 of its selected
// text. Nothing without accessibility permission (no prompt), without a
// focused text element, for a blank value, for secure text fields and for
// excluded applications. Never fails; blocks for a few accessibility reads.
std::optional<vantro::session_runtime::DictationContext> capture_focused_text();

// The first `n` Unicode scalar values of `text` (all of it when shorter),
// cut on character boundaries, no ellipsis.
std::string truncate_chars(std::string_view text, size_t n);

}  // namespace vantro::screen
