// Transcript segments as the dictation and meeting engines produce them.
// Plain value types; the session runtime gives them their debug and JS forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vantro::voice_engine {

enum class TranscriptTrack : uint8_t { Unspecified, Microphone, System };

struct Transcript {
  std::string uuid;
  std::string text;
  double start_time = 0;
  double end_time = 0;
  std::optional<std::string> speaker;
  std::optional<std::string> people;
  bool is_final = false;
  TranscriptTrack track = TranscriptTrack::Unspecified;
  std::optional<std::string> detected_language;
  bool operator==(const Transcript&) const = default;
};

}  // namespace vantro::voice_engine
