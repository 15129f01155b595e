// The per-session state of the backend meeting route that survives
// reconnects: every audio chunk for replay, the backend's transcripts, the
// capture progress and the speaker-matching inputs and cues.
#include <algorithm>
#include <cmath>

#include "kavlo/base/log.hpp"
#include "vantro/session_runtime/backend/messages.hpp"
#include "vantro/session_runtime/backend_recovery/transcript_folding.hpp"
#include "vantro/session_runtime/meeting_grpc/meeting_grpc.hpp"
#include "vantro/voice_engine/meeting/speaker_matching.hpp"

namespace vantro::session_runtime::meeting_grpc {

namespace {

namespace vm = voice_engine::meeting;

// The map is the source of truth and the list is derived from it, so every change to the map must
// be followed by this call; otherwise transcript_state() hands out a stale list.
void rebuild_list(MeetingStreamState& s) { s.transcripts = ordered_transcripts(s.transcript_map); }

// Recomputes the cues from all retained observations. With no people, or when matching yields no
// result, the previous cues stay in place.
void run_matching(MeetingStreamState& s) {
  if (s.people.empty()) return;
  std::map<std::string, std::vector<double>> obs;
  for (const auto& [name, times] : s.observations) obs.emplace(name, std::vector<double>(times.begin(), times.end()));
  if (auto cues = vm::match_speakers(s.people, obs, {s.limits.max_distance, s.limits.max_distance_ratio}))
    s.speaker_cues = std::move(*cues);
}

}  // namespace

// The matching limits are read from the environment here, once per state, and later matching runs
// reuse them.
MeetingStreamState MeetingStreamState::create() {
  MeetingStreamState s;
  s.limits = SpeakerMatchConfig::from_env();
  return s;
}

TranscriptState MeetingStreamState::transcript_state() const { return TranscriptState{audio_time, sequence_id, transcripts}; }

void apply_meeting_command(MeetingStreamState& s, const MeetingCommand& c) {
  if (s.capture_final) return;  // nothing after the end of the capture changes the state
  if (auto* a = std::get_if<MeetingAudioChunk>(&c)) {
    s.audio.try_emplace(a->sequence_id, *a);  // the first copy wins
  } else if (auto* u = std::get_if<MeetingConfigChange>(&c)) {
    // An absent list keeps the current people. A present but empty one replaces them, and the cues
    // already computed remain because matching returns early.
    if (u->people) {
      s.people = *u->people;
      run_matching(s);
    }
    // Applied after matching, so explicit cues override those just computed from the same update.
    // A later observation can replace them again.
    if (u->speaker_cues) s.speaker_cues = *u->speaker_cues;
  } else if (auto* o = std::get_if<MeetingSpeakerObservation>(&c)) {
    for (const auto& name : o->names) {
      std::string key = vm::normalize_speaker_name(name);
      if (key.empty()) continue;
      // Names that normalize to the same key share one history, which drops its oldest times once
      // it exceeds the cap.
      auto& times = s.observations[key];
      times.push_back(o->timestamp);
      while (times.size() > kMaxObservationsPerName) times.pop_front();
    }
    run_matching(s);
  }
}

void apply_meeting_init(MeetingStreamState& s, const v1::StreamState& init) {
  s.audio_time = init.audio_time();
  s.sequence_id = init.sequence_id();
  // The init replaces the transcripts rather than merging, so entries the backend no longer lists
  // disappear. Stored audio and observations are untouched.
  s.transcript_map.clear();
  upsert_transcripts_by_uuid(s.transcript_map, transcripts_from_wire(init.transcripts()));
  rebuild_list(s);
  s.init_received = true;
  s.acknowledged_sequence_id = acknowledged_by_init(init.sequence_id(), init.audio_time());
}

DeltaCounts apply_stream_delta(MeetingStreamState& s, const v1::StreamDelta& delta) {
  DeltaCounts n;
  n.before = s.transcripts.size();
  // Fields missing from the delta keep their earlier values.
  if (delta.has_audio_time()) s.audio_time = delta.audio_time();
  if (delta.has_sequence_id()) {
    s.sequence_id = delta.sequence_id();
    // Clamped because the signed field cannot hold the upper half of the unsigned range: 2^63 is
    // stored as 2^63 - 1.
    s.acknowledged_sequence_id =
        delta.sequence_id() > uint64_t(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(delta.sequence_id());
  }
  upsert_transcripts_by_uuid(s.transcript_map, transcripts_from_wire(delta.transcript_upserts()));
  // Deletes run after upserts, so a uuid present in both ends up removed.
  remove_transcripts_by_uuid(s.transcript_map,
                             std::vector<std::string>(delta.transcript_deletes().begin(), delta.transcript_deletes().end()));
  rebuild_list(s);
  // These count message entries, not effective changes: updating one of 3 known transcripts gives
  // upserts 1 with before and after both 3.
  n.upserts = static_cast<std::size_t>(delta.transcript_upserts_size());
  n.deletes = static_cast<std::size_t>(delta.transcript_deletes_size());
  n.after = s.transcripts.size();
  if (n.deletes > 0)
    KLOG_WARN(kStateTarget, "Meeting transcript deletes applied",
              {{"deletes", n.deletes}, {"before_len", n.before}, {"after_len", n.after}});
  return n;
}

std::optional<std::vector<TranscriptSpeakerCue>> current_config_stream(const MeetingStreamState& s) {
  return s.speaker_cues;
}

}  // namespace vantro::session_runtime::meeting_grpc
