// Speaker matching: the names the meeting app showed as speaking paired with
// the people the user expects, by fuzzy name distance and an optimal
// one-to-one assignment; each matched name becomes a speaker cue (the
// person's uuid with the times that name was speaking).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantro/session_runtime/records/meeting.hpp"

namespace vantro::voice_engine::meeting {

struct SpeakerMatchLimits {
  uint64_t max_distance = 4;
  float max_distance_ratio = 0.4f;
};

struct SpeakerCue {
  std::string uuid;
  std::vector<uint64_t> timestamps;
  bool operator==(const SpeakerCue&) const = default;
};

// What matching reads and writes of the meeting stream state.
struct SpeakerMatchState {
  std::vector<session_runtime::PeopleCandidate> people;
  std::map<std::string, std::vector<uint64_t>> observations;  // normalised name -> times
  std::optional<std::vector<SpeakerCue>> speaker_cues;
  SpeakerMatchLimits limits;
};

// Lower-cased letters and digits, separators ("-", "_", white space) folded
// into single spaces, everything else dropped, trimmed.
std::string normalize_speaker_name(std::string_view name);

// Levenshtein distance over Unicode scalar values.
uint64_t name_distance(std::string_view a, std::string_view b);

// Recomputes speaker_cues; with no people the state is left as it was.
void match_speakers(SpeakerMatchState& state);

}  // namespace vantro::voice_engine::meeting
