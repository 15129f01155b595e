/*
 * Carries one meeting analysis from the analyzer to everyone who needs it.
 * start_meeting_analysis_run puts the run on a detached thread, and run_meeting_analysis resolves
 * the attendees, merges them into the session's list, sends speaker cues, settles the people list,
 * appends a checkpoint line and emits the event last. What must survive between runs lives in the
 * shared objects that MeetingAnalysisShared::create prepares, and the attendee and people stores
 * are each used under their own mutex. Nothing here sets the running flag; it is only cleared,
 * after success, after a failed analysis and when the thread can't start.
 */
#include "vantro/session_runtime/record_session/meeting_analysis.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "kavlo/base/log.hpp"
#include "vantro/session_runtime/types/debug_text.hpp"
#include "vantro/session_runtime/types/text.hpp"

namespace vantro::session_runtime {

namespace {

constexpr const char* T = kMeetingAnalysisTarget;
constexpr uint64_t kSettleNs = 3'000'000'000;
constexpr uint32_t kSettleSightings = 3;

// Sticks at the maximum instead of wrapping. Comparing a with max - b keeps the check itself from
// overflowing.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// A missing uuid and one of blanks both come back empty, which the callers take as "no identity"
// and skip.
std::string trimmed_uuid(const MeetingAttendee& a) { return a.uuid ? std::string(trim_whitespace(*a.uuid)) : std::string(); }

// Folds this analysis into the session's attendees; returns all of them,
// without images.
std::vector<MeetingAttendee> merge_accumulated(AccumulatedAttendees& acc, const std::vector<MeetingAttendee>& seen) {
  std::lock_guard lk(acc.mu);
  std::set<std::string> keys;
  for (const auto& a : seen) {
    std::string key = trimmed_uuid(a);
    if (key.empty() || !keys.insert(key).second) continue;  // the first occurrence wins
    auto it = acc.by_uuid.find(key);
    if (it != acc.by_uuid.end()) {
      // For a known attendee only the speaking state and the match source move on; the name stays
      // as first stored. A run without a match source doesn't erase an earlier one.
      it->second.is_speaking = a.is_speaking;
      if (a.match_source) it->second.match_source = a.match_source;
    } else {
      acc.by_uuid.emplace(std::move(key), a);
    }
  }
  std::vector<MeetingAttendee> all;
  all.reserve(acc.by_uuid.size());
  for (auto& [key, stored] : acc.by_uuid) {
    // Whoever is absent from this run can't still count as speaking, though the entry itself
    // stays.
    if (!keys.count(key)) stored.is_speaking = false;
    // Reset on the stored entry rather than on the copy, so the shared map holds no pictures
    // between runs.
    stored.image.reset();
    all.push_back(stored);
  }
  return all;
}

// The trimmed uuid of every attendee shown as speaking, each once.
std::vector<std::string> speaking_uuids(const std::vector<MeetingAttendee>& seen) {
  std::vector<std::string> out;
  std::set<std::string> taken;
  for (const auto& a : seen) {
    if (!a.is_speaking) continue;
    std::string uuid = trimmed_uuid(a);
    if (uuid.empty() || !taken.insert(uuid).second) continue;
    out.push_back(std::move(uuid));
  }
  return out;
}

void send_speaker_cues(kavlo::Sender<SpeakerCues>& sender, const std::vector<std::string>& uuids, double at) {
  SpeakerCues cues;
  for (const auto& uuid : uuids) cues.cues.push_back({uuid, at});
  if (!cues.cues.empty()) (void)sender.try_send(std::move(cues));  // full or closed: dropped
}

// A new person or name is applied after three sightings in consecutive runs
// at least three seconds after the first. True when the list changed.
bool settle_people(PeopleStore& store, const std::vector<MeetingAttendee>& seen, uint64_t now) {
  std::lock_guard lk(store.mu);
  bool changed = false;
  std::set<std::string> uuids;
  for (const auto& a : seen) {
    const std::string uuid = trimmed_uuid(a);
    const std::string name(trim_whitespace(a.name));
    // Skipped before the uuid is noted, so a sighting without a name doesn't keep a pending change
    // alive in the cleanup below.
    if (uuid.empty() || name.empty()) continue;
    uuids.insert(uuid);
    auto person = std::find_if(store.people.begin(), store.people.end(),
                               [&](const PeopleCandidate& p) { return p.uuid == uuid; });
    if (person != store.people.end() && person->name == name) {
      store.pending.erase(uuid);
      continue;
    }
    // A new entry starts at 0 because the increment below counts this sighting. The reset for a
    // different name starts at 1 because it skips that increment.
    auto [it, inserted] = store.pending.try_emplace(uuid, PendingPersonChange{name, now, 0});
    PendingPersonChange& p = it->second;
    if (p.name != name) {
      p = PendingPersonChange{name, now, 1};
      continue;
    }
    if (p.sightings < std::numeric_limits<uint32_t>::max()) ++p.sightings;
    // Both conditions must hold: with runs one second apart, the third sighting comes after 2 s
    // and waits, and the fourth after 3 s settles. The now >= first_seen_ns test keeps the
    // unsigned subtraction from wrapping if the clock reads lower than before.
    if (p.sightings >= kSettleSightings && now >= p.first_seen_ns && now - p.first_seen_ns >= kSettleNs) {
      if (person != store.people.end())
        person->name = name;
      else
        store.people.push_back({name, uuid});
      store.pending.erase(it);
      changed = true;
    }
  }
  if (changed) store.people = dedup_people_by_uuid(std::move(store.people));
  // Dropping everyone not seen in this run is what makes the sightings consecutive.
  std::erase_if(store.pending, [&](const auto& e) { return !uuids.count(e.first); });
  return changed;
}

// Works on a copy, so the images removed here are still in the caller's analysis. The screenshot
// isn't copied at all. A failed write is logged and the run goes on.
void append_to_checkpoint(const CheckpointPaths& paths, const MeetingAnalysis& analysis, uint64_t elapsed) {
  CheckpointMeetingAnalysis line;
  line.analysis.title = analysis.title;
  line.analysis.id = analysis.id;
  line.analysis.attendees = analysis.attendees;
  for (auto& a : line.analysis.attendees) a.image.reset();
  line.elapsed_nanos = elapsed;
  if (auto st = append_checkpoint_meeting_analysis(paths, line); !st)
    KLOG_ERROR(T, "Failed to save meeting analysis to checkpoint", {{"error", st.error().display()}});
}

}  // namespace

MeetingAnalysisShared MeetingAnalysisShared::create(const std::optional<MeetingConfig>& config) {
  MeetingAnalysisShared s;
  if (config) {
    s.resolver = backend::AttendeeResolver::from_config(*config);
    if (config->people) s.people->people = dedup_people_by_uuid(*config->people);
  }
  return s;
}

void run_meeting_analysis(MeetingAnalysisRun run) {
  auto scope = run.span.enter();
  const std::string& id = run.session_id;
  KLOG_DEBUG(T, fmt::format("Meeting analysis thread started for session: {}", id));
  // A missing platform or hook becomes an ordinary failed result and takes the same path as an
  // analyzer error: log, clear the flag, send nothing.
  auto result = run.platform && run.platform->meeting_analysis
                    ? run.platform->meeting_analysis->analyze_meeting(run.mode)
                    : kavlo::Result<MeetingAnalysis>(kavlo::fail("meeting analysis not available"));
  if (!result) {
    KLOG_WARN(T, "Failed to analyze meeting", {{"error", result.error().display()}, {"session_id", id}});
    if (run.running) run.running->store(false);
    KLOG_DEBUG(T, fmt::format("Meeting analysis thread ended for session: {}", id));
    return;
  }
  MeetingAnalysis analysis = std::move(*result);
  // Without a clock, now is 0, which makes since_chunk 0 and also turns off settling below.
  const uint64_t now = run.platform->host_clock_nanos ? run.platform->host_clock_nanos() : 0;
  // The time from the chunk's capture to now moves both counters on: a chunk captured at 0.8 s
  // with now at 1.0 s turns a duration of 4 s into 4.2 s. A capture time ahead of the clock adds
  // nothing.
  const uint64_t since_chunk = now > run.chunk_capture_time_ns ? now - run.chunk_capture_time_ns : 0;
  KLOG_DEBUG(T, fmt::format("Meeting analysis completed for session: {}, result: {}", id, debug_text(analysis)));

  // Has to come before the merge, the cues and the settling, since all of them key on the uuid
  // that resolving can fill in.
  if (run.resolver) backend::resolve_attendees(*run.resolver, analysis.attendees);
  const uint64_t duration = saturating_add(run.duration_base_ns, since_chunk);
  const uint64_t elapsed = saturating_add(run.chunk_elapsed_ns, since_chunk);
  const double at_seconds = double(duration) / 1e9;

  std::vector<MeetingAttendee> accumulated;
  if (run.accumulated) accumulated = merge_accumulated(*run.accumulated, analysis.attendees);

  if (run.speaker_cues.valid() || run.speaker_observations) {
    auto uuids = speaking_uuids(analysis.attendees);
    if (run.speaker_cues.valid()) send_speaker_cues(run.speaker_cues, uuids, at_seconds);
    if (run.speaker_observations && !uuids.empty()) run.speaker_observations(std::move(uuids), at_seconds);
  }

  // settle_people stands last because it changes the store: with no receiver or no clock it must
  // not run, or a change would be applied without being reported.
  if (run.people && run.downstream.valid() && now != 0 && settle_people(*run.people, analysis.attendees, now)) {
    std::vector<PeopleCandidate> people;
    {
      // Copied under the lock so that the file write and the send run without it.
      std::lock_guard lk(run.people->mu);
      people = run.people->people;
    }
    if (run.checkpoint)
      if (auto st = write_checkpoint_people(*run.checkpoint, people); !st)
        KLOG_ERROR(T, "Failed to save gRPC people to checkpoint", {{"error", st.error().display()}});
    (void)run.downstream.send(PeopleCandidates{std::move(people)});  // no receiver: dropped
  }

  if (run.checkpoint) append_to_checkpoint(*run.checkpoint, analysis, elapsed);

  if (run.downstream.valid()) {
    // Names go out as seen, blanks and repeats included, unlike the cues, which need a uuid and
    // name each one once.
    SpeakingNames speaking{{}, at_seconds};
    for (const auto& a : analysis.attendees)
      if (a.is_speaking) speaking.names.push_back(a.name);
    if (!speaking.names.empty()) (void)run.downstream.send(std::move(speaking));
  }

  // Replaces this run's attendees with the session's, so it must follow the checkpoint line and
  // the speaking names, which need this run's own.
  analysis.attendees = std::move(accumulated);
  if (run.running) run.running->store(false);
  if (run.sink) run.sink->emit_meeting_analysis(RuntimeInfo{id, run.generation, now, elapsed, duration, std::move(analysis)});
  KLOG_DEBUG(T, fmt::format("Meeting analysis thread ended for session: {}", id));
}

void start_meeting_analysis_run(MeetingAnalysisRun run) {
  // Copied before run is moved into the thread, because the catch block still needs both.
  auto running = run.running;
  const std::string id = run.session_id;
  try {
    std::thread([r = std::move(run)]() mutable { run_meeting_analysis(std::move(r)); }).detach();
  } catch (const std::system_error& e) {
    KLOG_ERROR(T, "Failed to start meeting analysis thread", {{"error", e.what()}, {"session_id", id}});
    if (running) running->store(false);
  }
}

}  // namespace vantro::session_runtime
