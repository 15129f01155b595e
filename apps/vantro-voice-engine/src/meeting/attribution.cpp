// Attribution of remote speakers to people from the meeting app's speaking
// indicators: a diarized system-track speaker seen speaking as one person at
// least three times in a transcript's span is bound to that person.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "vantro/voice_engine/meeting/stream.hpp"

namespace vantro::voice_engine::meeting {

namespace {
constexpr uint8_t kSystemSide = 1;
constexpr uint64_t kMinSightings = 3;
// Longest gap, in seconds between transcript ends, over which a remembered person still names a
// speaker with too few sightings.
constexpr double kMemorySeconds = 120.0;
}  // namespace

void ObservationStore::add(const std::vector<SpeakerObservation>& list) {
  if (list.empty()) return;
  double newest = list.front().time;
  for (const auto& o : list) {
    observations_.push_back(o);
    newest = std::max(newest, o.time);
  }
  // The cutoff follows the newest time in this batch, so with a window of 60 and a newest time of
  // 100, entries before 40 go. Removal stops at the first entry young enough, and an older one
  // behind it stays until it reaches the front.
  const double cutoff = std::max(newest - window_, 0.0);
  while (!observations_.empty() && observations_.front().time < cutoff) observations_.pop_front();
}

std::optional<SpeakerRelabel> attribute_speaker_from_observations(ObservationStore& store, Transcript& t,
                                                                  bool enabled, uint64_t speaker) {
  if (!enabled) return std::nullopt;
  const double lo = std::min(t.start_time, t.end_time), hi = std::max(t.start_time, t.end_time);
  struct Tally {
    uint64_t count = 0;
    double latest = 0;
  };
  std::map<std::string, Tally> tally;
  for (const auto& o : store.observations_) {
    // Both ends of the span count, and the negated test also skips a NaN time.
    if (!(o.time >= lo && o.time <= hi)) continue;
    auto& e = tally[o.person];
    if (e.count == 0 || o.time > e.latest) e.latest = o.time;
    ++e.count;
  }
  const std::string* best = nullptr;
  Tally best_tally;
  // More sightings win, then the later last sighting: at three each, one last seen at 12 beats one
  // at 10. On a full tie the first name in map order stays.
  for (const auto& [person, e] : tally)
    if (!best || e.count > best_tally.count || (e.count == best_tally.count && e.latest > best_tally.latest))
      best = &person, best_tally = e;
  const double end = std::max(t.end_time, 0.0);
  const auto key = std::make_pair(kSystemSide, speaker);
  if (best && best_tally.count >= kMinSightings) {
    std::optional<SpeakerRelabel> relabel;
    // Must be read before the write below replaces the entry; a relabel is returned only for a new
    // speaker or a changed person.
    auto it = store.speaker_memory.find(key);
    if (it == store.speaker_memory.end() || it->second.person != *best)
      relabel = SpeakerRelabel{*best, speaker, kSystemSide};
    store.speaker_memory[key] = {*best, best_tally.count, end};
    t.people = *best;
    return relabel;
  }
  // This fallback leaves the stored time alone, so the limit runs from the last transcript with
  // enough sightings: bound at 100, a transcript ending at 220 is still named, one at 221 is not.
  if (auto it = store.speaker_memory.find(key); it != store.speaker_memory.end() && end - it->second.time <= kMemorySeconds)
    t.people = it->second.person;
  return std::nullopt;
}

void relabel_speaker_people(std::vector<Transcript>& transcripts, const SpeakerRelabel& r) {
  const bool sys = r.side == kSystemSide;
  // Side 1 with speaker 2 gives "sys_2", which has to equal the transcript's own speaker label
  // exactly.
  const std::string label = fmt::format("{}_{}", sys ? "sys" : "mic", r.speaker);
  const auto track = sys ? TranscriptTrack::System : TranscriptTrack::Microphone;
  for (auto& t : transcripts)
    if (t.speaker && *t.speaker == label && t.track == track) t.people = r.person;
}

}  // namespace vantro::voice_engine::meeting
