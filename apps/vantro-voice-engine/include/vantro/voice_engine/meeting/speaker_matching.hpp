// Pairs the speaker names meeting detection saw speaking with the people the
// user expects in the meeting: fuzzy name comparison within configured
// limits, then one optimal one-to-one assignment. Each matched name becomes
// a speaker cue (the person's uuid with the times the name was speaking).
//
//   auto cues = match_speakers(people, observations, {4, 0.4f});
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantro/voice_engine/records/meeting.hpp"

namespace vantro::voice_engine::meeting {

struct SpeakerMatchLimits {
  uint64_t max_distance = 4;
  float max_distance_ratio = 0.4f;
};

// Letters and digits lower-cased; runs of '-', '_' and white space become one
// space; everything else is dropped; trimmed.
std::string normalize_speaker_name(std::string_view name);

// The cues for `observations` (normalised name -> timestamps), in the byte
// order of the names; none when `people` is empty (the caller keeps what it
// had).
std::optional<std::vector<TranscriptSpeakerCue>> match_speakers(
    const std::vector<PeopleCandidate>& people,
    const std::map<std::string, std::vector<double>>& observations, SpeakerMatchLimits limits);

}  // namespace vantro::voice_engine::meeting
