// The records a meeting engine run is given: the people the user expects,
// the speaker cues matched to them, the meeting-analysis snapshots taken
// while recording, and the settings taken from a meeting's configuration.
// Plain value types; an absent optional value stays distinct from an empty
// text or list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kavlo/base/error.hpp"

namespace vantro::voice_engine {

struct PeopleCandidate {
  std::string name;
  std::string uuid;
  bool operator==(const PeopleCandidate&) const = default;
};

struct TranscriptSpeakerCue {
  std::string uuid;
  std::vector<double> timestamps;
  bool operator==(const TranscriptSpeakerCue&) const = default;
};

enum class AttendeeMatchSource : uint8_t { Meeting, User, Virtual };

struct MeetingAttendee {
  std::string name;
  bool is_speaking = false;
  std::optional<std::string> image;  // JPEG data URL of the attendee's crop
  std::optional<std::string> uuid;
  std::optional<AttendeeMatchSource> match_source;
  bool operator==(const MeetingAttendee&) const = default;
};

struct MeetingAnalysis {
  std::optional<std::string> title;
  std::optional<std::string> id;
  std::vector<MeetingAttendee> attendees;
  std::optional<std::string> image;  // JPEG data URL
  bool operator==(const MeetingAnalysis&) const = default;
};

// One meeting-analysis run as a checkpoint keeps it (a line of
// meeting_analysis.json).
struct CheckpointMeetingAnalysis {
  MeetingAnalysis analysis;
  std::optional<uint64_t> elapsed_nanos;  // absent on legacy lines
  bool operator==(const CheckpointMeetingAnalysis&) const = default;
};

// What the meeting engine takes from a meeting's configuration, whether it
// runs live or over a checkpoint.
struct MeetingEngineSettings {
  std::optional<std::vector<std::string>> languages;
  std::optional<std::vector<std::string>> hot_words;
  std::optional<std::string> llm_prompt;
  std::optional<std::string> user_people_id;
  std::optional<std::vector<PeopleCandidate>> people;
  std::optional<std::vector<PeopleCandidate>> user_people;
};

// The error code and text of an offline run stopped through its cancel flag.
inline constexpr const char* kOfflineMeetingCancelledCode = "offline_meeting_cancelled";
inline constexpr const char* kOfflineMeetingCancelledText = "Offline meeting processing was cancelled";

inline kavlo::Error offline_meeting_cancelled() {
  return kavlo::Error(kOfflineMeetingCancelledText, kOfflineMeetingCancelledCode);
}

// True when `error` or one of its causes is the cancellation.
inline bool is_offline_meeting_cancelled(const kavlo::Error& error) {
  for (const kavlo::Error* e = &error; e; e = e->cause())
    if (e->code() == kOfflineMeetingCancelledCode) return true;
  return false;
}

}  // namespace vantro::voice_engine
