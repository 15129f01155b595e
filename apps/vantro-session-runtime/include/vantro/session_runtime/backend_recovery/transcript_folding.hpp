// The client-side copy of a backend stream's transcript (dictation and
// meeting streams): the service sends full states (initial state, the
// state inside a result) and deltas of upserted and deleted transcripts,
// each keyed by uuid; the client keeps them in a map and an ordered list.
// Also the audio a stream keeps so that a resume or a full replay needs
// no re-capture.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vantro/ostrel/v1/ostrel.pb.h"
#include "vantro/session_runtime/types/state.hpp"

namespace vantro::session_runtime {

using TranscriptMap = std::unordered_map<std::string, Transcript>;

// Wire transcripts as the session records hold them (empty speaker and
// people texts read as absent).
Transcript transcript_from_wire(const ::vantro::ostrel::v1::Transcript& t);
std::vector<Transcript> transcripts_from_wire(
    const google::protobuf::RepeatedPtrField<::vantro::ostrel::v1::Transcript>& list);
TranscriptState stream_state_from_wire(const ::vantro::ostrel::v1::StreamState& s);

// The chunk id a stream's init state acknowledges, negative for none. The
// wire's sequence id has no "absent": a service that has no audio of the
// session yet reports 0 with no audio time, which acknowledges nothing (chunk
// 0 is sent again rather than lost).
int64_t acknowledged_by_init(uint64_t sequence_id, double audio_time);

// Replaces whole entries by uuid; later duplicates in `items` win.
void upsert_transcripts_by_uuid(TranscriptMap& map, const std::vector<Transcript>& items);
// Unknown uuids are ignored.
void remove_transcripts_by_uuid(TranscriptMap& map, const std::vector<std::string>& uuids);
// Copies sorted stably by start time, end time, then uuid byte-wise; a NaN
// time compares equal at its level.
std::vector<Transcript> ordered_transcripts(const TranscriptMap& map);

// The transcript state a stream keeps across reconnects.
struct StreamTranscripts {
  TranscriptMap map;
  std::vector<Transcript> transcripts;  // ordered view of `map`
  double audio_time = 0;
  uint64_t sequence_id = 0;
  int64_t acknowledged_sequence_id = -1;  // negative: none

  // A full state: map emptied and refilled, acknowledged id = its id.
  void apply_state(const TranscriptState& state);
  // A delta: audio time and sequence id when given (the id also becomes the
  // acknowledged one), then upserts, then deletions.
  void apply_delta(std::optional<double> audio_time, std::optional<uint64_t> sequence_id,
                   const std::vector<Transcript>& upserts, const std::vector<std::string>& deletes);
  TranscriptState snapshot() const { return {audio_time, sequence_id, transcripts}; }
  // Where a flush of unacknowledged audio starts: acknowledged id + 1, or 0.
  uint64_t next_unacknowledged() const {
    return acknowledged_sequence_id < 0 ? 0 : static_cast<uint64_t>(acknowledged_sequence_id) + 1;
  }
};

// Every captured chunk of a stream, by sequence id (16-bit PCM bytes).
class BufferedAudio {
 public:
  // False (nothing kept) when the id is already buffered: the first wins.
  bool insert(uint64_t sequence_id, const std::string& pcm);
  bool empty() const { return chunks_.empty(); }
  std::optional<uint64_t> highest_sequence_id() const;
  bool has_chunk_at_or_after(uint64_t sequence_id) const;
  // Sum over chunks of (bytes / 2) / sample_rate.
  double recorded_seconds(double sample_rate = 16000.0) const;
  const std::map<uint64_t, std::string>& chunks() const { return chunks_; }

 private:
  std::map<uint64_t, std::string> chunks_;
};

}  // namespace vantro::session_runtime
