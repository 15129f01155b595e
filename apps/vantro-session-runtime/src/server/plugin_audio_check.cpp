/*
 * Decides whether a start request may use plugin audio: the input must be well formed and the only
 * audio source.
 */
#include "vantro/session_runtime/server/plugin_audio_check.hpp"

#include <algorithm>
#include <iterator>

namespace vantro::session_runtime {

bool plugin_audio_input_is_valid_and_exclusive(const Start& start) {
  // Requests without plugin audio pass, as there is nothing to check.
  if (!start.plugin_audio_input) return true;
  const auto& p = *start.plugin_audio_input;
  static constexpr uint32_t kRates[] = {8000, 16000, 24000, 44100, 48000};
  bool valid = p.port != 0 && std::find(std::begin(kRates), std::end(kRates), p.sample_rate) != std::end(kRates) &&
               p.token.size() == 64 && std::all_of(p.token.begin(), p.token.end(), [](char c) {
                 // Lowercase only: a token with an uppercase A is refused.
                 return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
               });
  // Plugin audio is tied to dictation, so a WAV input, a named device or a meeting configuration
  // each rule it out.
  bool exclusive = start.dictation_config && !start.dictation_config->audio_input_wav &&
                   !start.audio_input_device_name && !start.meeting_config;
  return valid && exclusive;
}

}  // namespace vantro::session_runtime
