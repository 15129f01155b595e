// What a recording (or replay) session sends its backend meeting worker, in
// order, over one blocking channel: audio chunks numbered 0, 1, 2, ...
// without gaps, configuration changes, the speaking attendees meeting
// detection saw, and finally the end of the capture.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kavlo/base/channel.hpp"
#include "vantro/session_runtime/records/meeting.hpp"

namespace vantro::session_runtime {

// Microphone and system audio of one block, 16-bit little-endian PCM each.
struct MeetingAudioChunk {
  std::vector<uint8_t> microphone;
  std::vector<uint8_t> system;
  uint64_t sequence_id = 0;
};

struct MeetingEndOfStreamAck {};

struct MeetingEndOfStream {
  std::optional<double> captured_audio_seconds;
  // Answered (oneshot encode) or simply dropped (stream) by the worker.
  std::optional<kavlo::Sender<MeetingEndOfStreamAck>> reply;
};

struct MeetingConfigChange {
  std::optional<std::vector<PeopleCandidate>> people;
  std::optional<std::vector<TranscriptSpeakerCue>> speaker_cues;
};

// Names seen speaking at `timestamp` (seconds since the recording started).
struct MeetingSpeakerObservation {
  std::vector<std::string> names;
  double timestamp = 0;
};

using MeetingCommand = std::variant<MeetingAudioChunk, MeetingEndOfStream, MeetingConfigChange, MeetingSpeakerObservation>;

}  // namespace vantro::session_runtime
