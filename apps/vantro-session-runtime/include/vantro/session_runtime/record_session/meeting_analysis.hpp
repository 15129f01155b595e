// One meeting-analysis run of a recording session: ask the meeting analyzer
// what the meeting shows now, give the attendees identities, fold them into
// the session's accumulated attendees, tell the meeting pipelines who
// speaks, settle people-list changes after repeated sightings, append the
// analysis to the checkpoint and report it as the `runtime_info` event.
//
//   auto shared = MeetingAnalysisShared::create(meeting_config);     // once per session
//   if (shared.running->exchange(true) == false)
//     start_meeting_analysis_run(MeetingAnalysisRun{...});           // detached thread
//
// At most one run of a session is active: the trigger claims the running
// flag before starting a run, and the run clears it when it is done.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kavlo/base/channel.hpp"
#include "kavlo/base/trace.hpp"
#include "vantro/session_runtime/backend/attendee_resolver.hpp"
#include "vantro/session_runtime/checkpoint/checkpoint.hpp"
#include "vantro/session_runtime/platform_services/platform_services.hpp"
#include "vantro/session_runtime/types/sinks.hpp"

namespace vantro::session_runtime {

inline constexpr const char* kMeetingAnalysisTarget = "vantro_session_runtime::record_session::meeting_analysis";

// Who speaks, by person id, at a point of the recording.
struct SpeakerCue {
  std::string uuid;  // trimmed
  double at_seconds = 0;
  bool operator==(const SpeakerCue&) const = default;
};
struct SpeakerCues {
  std::vector<SpeakerCue> cues;
  bool operator==(const SpeakerCues&) const = default;
};
// The full people list after a change.
struct PeopleCandidates {
  std::vector<PeopleCandidate> people;
  bool operator==(const PeopleCandidates&) const = default;
};
// The names of the attendees speaking now.
struct SpeakingNames {
  std::vector<std::string> names;
  double at_seconds = 0;
  bool operator==(const SpeakingNames&) const = default;
};
// What a run hands the meeting pipeline besides audio.
using MeetingDownstreamMessage = std::variant<PeopleCandidates, SpeakingNames>;

// Every attendee seen in the session, by trimmed uuid.
struct AccumulatedAttendees {
  std::mutex mu;
  std::map<std::string, MeetingAttendee> by_uuid;
};

// A person add or rename that waits for repeated sightings.
struct PendingPersonChange {
  std::string name;
  uint64_t first_seen_ns = 0;
  uint32_t sightings = 0;
};

// The session's people candidates (sorted by uuid, one per uuid) and the
// changes pending for them.
struct PeopleStore {
  std::mutex mu;
  std::vector<PeopleCandidate> people;
  std::map<std::string, PendingPersonChange> pending;
};

// What a recording session creates once and shares with every run.
struct MeetingAnalysisShared {
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<AccumulatedAttendees> accumulated = std::make_shared<AccumulatedAttendees>();
  std::shared_ptr<backend::AttendeeResolver> resolver;  // absent without a meeting configuration
  std::shared_ptr<PeopleStore> people = std::make_shared<PeopleStore>();

  // The resolver and the initial people from the session's configuration.
  static MeetingAnalysisShared create(const std::optional<MeetingConfig>& config);
};

// The inputs of one run.
struct MeetingAnalysisRun {
  std::string session_id;
  uint64_t generation = 0;
  MeetingAnalysisMode mode = MeetingAnalysisMode::Ocr;
  SharedPlatformServices platform;
  uint64_t chunk_capture_time_ns = 0;  // host clock, of the triggering chunk
  uint64_t chunk_elapsed_ns = 0;       // that chunk's time since the recording began
  uint64_t duration_base_ns = 0;       // the session's duration counter at the trigger
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<AccumulatedAttendees> accumulated;
  std::shared_ptr<backend::AttendeeResolver> resolver;  // optional
  std::shared_ptr<PeopleStore> people;                  // optional
  kavlo::Sender<MeetingDownstreamMessage> downstream;   // optional (invalid: none)
  kavlo::Sender<SpeakerCues> speaker_cues;              // optional (invalid: none)
  std::shared_ptr<SessionEventSink> sink;
  std::optional<CheckpointPaths> checkpoint;
  kavlo::trace::Span span;  // "meeting_analysis_thread", entered for the run
  // Optional: the uuids of the attendees speaking now, with the session time
  // in seconds (the on-device route attributes speakers with them).
  std::function<void(std::vector<std::string>, double)> speaker_observations;
};

// Runs one analysis on the calling thread (see the file comment).
void run_meeting_analysis(MeetingAnalysisRun run);
// Runs it on a new detached thread; when no thread can be created the
// failure is logged and the running flag cleared.
void start_meeting_analysis_run(MeetingAnalysisRun run);

}  // namespace vantro::session_runtime
