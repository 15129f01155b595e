// One log event per text that a cleanup path hands to the LLM, gets back,
// or a cleanup failure. The texts themselves go out only at debug level;
// failures are warnings.
//
//   log_cleanup_text(CleanupTextEvent::Input, "dictation", session_id, std::nullopt, raw);
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantro::voice_engine::utils {

enum class CleanupTextEvent { Input, Output, Failed };

inline constexpr const char* kCleanupTextLogTarget = "vantro_voice_engine::utils::cleanup_text";

// `kind` names the pipeline ("dictation", "meeting", ...); `track` is the
// meeting track (absent for dictation). Absent identifiers are left out of
// the event.
void log_cleanup_text(CleanupTextEvent event, std::string_view kind, const std::optional<std::string>& session_id,
                      const std::optional<std::string>& track, std::string_view text);

}  // namespace vantro::voice_engine::utils
