/*
 * Logs the text that goes into or comes out of LLM cleanup, or the error that stopped it, as one
 * structured event.
 */
#include "vantro/voice_engine/utils/cleanup_text_log.hpp"

#include <vector>

#include "kavlo/base/log.hpp"

namespace vantro::voice_engine::utils {

void log_cleanup_text(CleanupTextEvent event, std::string_view kind, const std::optional<std::string>& session_id,
                      const std::optional<std::string>& track, std::string_view text) {
  using kavlo::log::Level;
  // Failures are warnings and show at common levels; the texts themselves stay at debug.
  const Level level = event == CleanupTextEvent::Failed ? Level::Warn : Level::Debug;
  // Checked first, so no fields are built for an event that would be dropped.
  if (!kavlo::log::enabled(kCleanupTextLogTarget, level)) return;
  std::vector<kavlo::log::Field> fields;
  fields.emplace_back("kind", kind);
  if (session_id) fields.emplace_back("session_id", *session_id);
  if (track) fields.emplace_back("track", *track);
  switch (event) {
    case CleanupTextEvent::Input:
      // The length is in bytes, not characters.
      fields.emplace_back("raw_len", text.size());
      fields.emplace_back("raw", text);
      kavlo::log::log(level, kCleanupTextLogTarget, "LLM cleanup input", std::move(fields));
      break;
    case CleanupTextEvent::Output:
      fields.emplace_back("cleaned_len", text.size());
      fields.emplace_back("cleaned", text);
      kavlo::log::log(level, kCleanupTextLogTarget, "LLM cleanup output", std::move(fields));
      break;
    case CleanupTextEvent::Failed:
      // Here text holds the error rather than speech, so no length is added.
      fields.emplace_back("error", text);
      kavlo::log::log(level, kCleanupTextLogTarget, "LLM cleanup failed", std::move(fields));
      break;
  }
}

}  // namespace vantro::voice_engine::utils
