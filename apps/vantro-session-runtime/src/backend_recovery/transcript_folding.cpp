/*
 * Keeps a local copy of a stream's transcripts in step with the service and buffers audio chunks
 * by sequence id. Wire messages are first turned into plain structs; a full state then replaces
 * the copy, and deltas change it in place. The uuid-keyed map is the source of truth, and the
 * sorted `transcripts` list is rebuilt from it after each change, so the two agree once either
 * apply method returns. The acknowledged id is kept apart from the raw sequence id because it can
 * also say that nothing has arrived.
 */
#include "vantro/session_runtime/backend_recovery/transcript_folding.hpp"

#include <algorithm>
#include <cmath>

#include "vantro/session_runtime/backend/messages.hpp"

namespace vantro::session_runtime {

namespace v1 = ::vantro::ostrel::v1;

Transcript transcript_from_wire(const v1::Transcript& t) {
  Transcript out;
  out.uuid = t.uuid();
  out.text = t.text();
  out.start_time = t.start_time();
  out.end_time = t.end_time();
  // An empty speaker or people value on the wire leaves the field at its default instead of
  // storing an empty value.
  if (!t.speaker().empty()) out.speaker = t.speaker();
  if (!t.people().empty()) out.people = t.people();
  out.is_final = t.is_final();
  out.track = backend::track_from_wire(t.track());
  return out;
}

std::vector<Transcript> transcripts_from_wire(const google::protobuf::RepeatedPtrField<v1::Transcript>& list) {
  std::vector<Transcript> out;
  out.reserve(static_cast<size_t>(list.size()));
  for (const auto& t : list) out.push_back(transcript_from_wire(t));
  return out;
}

int64_t acknowledged_by_init(uint64_t sequence_id, double audio_time) {
  // Sequence id 0 is ambiguous: it can mean chunk 0 arrived or nothing did, and the audio time
  // decides. (0, 0.0) gives -1, (0, 0.064) gives 0 and (7, 2.5) gives 7. The negated test also
  // sends a NaN time to -1.
  if (sequence_id == 0 && !(audio_time > 0)) return -1;
  // Clamped so that a huge id cannot turn negative in the cast and look like nothing acknowledged.
  return sequence_id > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(sequence_id);
}

TranscriptState stream_state_from_wire(const v1::StreamState& s) {
  return {s.audio_time(), s.sequence_id(), transcripts_from_wire(s.transcripts())};
}

void upsert_transcripts_by_uuid(TranscriptMap& map, const std::vector<Transcript>& items) {
  // A later item with the same uuid overwrites an earlier one, within one list as well as across
  // calls.
  for (const auto& t : items) map.insert_or_assign(t.uuid, t);
}

void remove_transcripts_by_uuid(TranscriptMap& map, const std::vector<std::string>& uuids) {
  // Erasing an unknown uuid does nothing, so deletes may be repeated.
  for (const auto& u : uuids) map.erase(u);
}

namespace {
// -1, 0 or 1; NaN on either side compares equal.
int compare_time(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return 0;
  return a < b ? -1 : (a > b ? 1 : 0);
}
}  // namespace

std::vector<Transcript> ordered_transcripts(const TranscriptMap& map) {
  std::vector<Transcript> out;
  out.reserve(map.size());
  for (const auto& [_, t] : map) out.push_back(t);
  // stable_sort never reads outside the range, even where NaN makes the
  // order partial.
  std::stable_sort(out.begin(), out.end(), [](const Transcript& a, const Transcript& b) {
    // Start time decides first, then end time, then uuid, so entries with equal times still get a
    // fixed order.
    if (int c = compare_time(a.start_time, b.start_time)) return c < 0;
    if (int c = compare_time(a.end_time, b.end_time)) return c < 0;
    return a.uuid < b.uuid;
  });
  return out;
}

void StreamTranscripts::apply_state(const TranscriptState& state) {
  audio_time = state.audio_time;
  sequence_id = state.sequence_id;
  // Cleared before the upsert, so transcripts absent from the new state disappear; an empty state
  // leaves an empty list.
  map.clear();
  upsert_transcripts_by_uuid(map, state.transcripts);
  transcripts = ordered_transcripts(map);
  acknowledged_sequence_id = acknowledged_by_init(state.sequence_id, state.audio_time);
}

void StreamTranscripts::apply_delta(std::optional<double> delta_audio_time, std::optional<uint64_t> delta_sequence_id,
                                    const std::vector<Transcript>& upserts, const std::vector<std::string>& deletes) {
  // An absent value keeps the current one, so a delta can carry transcripts alone.
  if (delta_audio_time) audio_time = *delta_audio_time;
  if (delta_sequence_id) {
    sequence_id = *delta_sequence_id;
    // Taken directly, without the audio time test of a full state: a delta that names id 0 does
    // acknowledge chunk 0.
    acknowledged_sequence_id =
        *delta_sequence_id > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(*delta_sequence_id);
  }
  upsert_transcripts_by_uuid(map, upserts);
  // Deletes run after upserts, so a uuid named in both ends up removed.
  remove_transcripts_by_uuid(map, deletes);
  transcripts = ordered_transcripts(map);
}

bool BufferedAudio::insert(uint64_t sequence_id, const std::string& pcm) {
  // `emplace` keeps the chunk already stored under this id and returns false for a repeat, so a
  // resent chunk never replaces buffered audio.
  return chunks_.emplace(sequence_id, pcm).second;
}

std::optional<uint64_t> BufferedAudio::highest_sequence_id() const {
  if (chunks_.empty()) return std::nullopt;
  // Relies on the map being sorted by key: the last entry has the highest id.
  return chunks_.rbegin()->first;
}

bool BufferedAudio::has_chunk_at_or_after(uint64_t sequence_id) const {
  return chunks_.lower_bound(sequence_id) != chunks_.end();
}

double BufferedAudio::recorded_seconds(double sample_rate) const {
  uint64_t samples = 0;
  // Two bytes make one sample, and the division is done per chunk, so an odd trailing byte is
  // dropped in each. Chunks of 32000 and 3 bytes give 16000 + 1 samples, just over one second at
  // 16000 Hz.
  for (const auto& [_, pcm] : chunks_) samples += pcm.size() / 2;
  return static_cast<double>(samples) / sample_rate;
}

}  // namespace vantro::session_runtime
