// Offline meeting processing: a finished meeting's stereo FLAC (microphone
// left, system audio right) turned into a speaker-attributed transcript on
// the device: voice activity per track, Sortformer over each track's speech,
// recognition per speaker turn, LLM cleanup in batches of 8, and people for
// the system track's speakers from the meeting-analysis snapshots.
//
//   auto cancel = std::make_shared<std::atomic<bool>>(false);
//   auto r = run_offline_meeting(folder / "audio.flac", config, progress, cancel);
//   if (!r && is_offline_meeting_cancelled(r.error())) ...
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kavlo/base/error.hpp"
#include "vantro/voice_engine/meeting/engine.hpp"
#include "vantro/voice_engine/meeting/stream.hpp"

namespace vantro::voice_engine::meeting {

inline constexpr const char* kOfflineTarget = "vantro_voice_engine::meeting::offline";
// A run stopped through its cancel flag ends with offline_meeting_cancelled()
// (voice_engine/records/meeting.hpp).

enum class OfflineStage : uint8_t { Diarizing = 0, Transcribing = 1, CleaningUp = 2 };

// Receives every progress report of a run (stage, fraction in [0, 1]).
using OfflineProgress = std::function<void(OfflineStage stage, double fraction)>;

struct OfflineMeetingResult {
  std::vector<Transcript> transcripts;
  double duration_seconds = 0;
  double unused = 0.0;  // always 0.0
  std::optional<std::string> language;  // majority detected language
  uint64_t duration_ns = 0;
};

// Blocks for the whole run. Errors: "create replay recorders for offline
// meeting: ..." for a file that can't be opened, decoded or isn't stereo,
// the model errors, and offline_meeting_cancelled() once `cancel` is set.
kavlo::Result<OfflineMeetingResult> run_offline_meeting(const std::filesystem::path& stereo_flac,
                                                        const LocalMeetingStreamConfig& config,
                                                        OfflineProgress progress,
                                                        std::shared_ptr<std::atomic<bool>> cancel,
                                                        const MeetingEngineParts& parts = default_meeting_engine_parts());

// ---- the steps, for tests and the live stream ----

struct SpeechSegment {
  std::vector<float> samples;
  uint64_t start = 0, end = 0;
  double start_seconds = 0, end_seconds = 0;
};

struct OffsetEntry {
  uint64_t offset = 0;  // first sample in the concatenation
  uint64_t start = 0;   // position in the track
  uint64_t length = 0;
};
struct ConcatenatedSpeech {
  std::vector<float> samples;
  std::vector<OffsetEntry> map;
};
ConcatenatedSpeech build_concatenated_speech(const std::vector<SpeechSegment>& segments);

struct TrackDiarization {
  enum class Kind { NoAudio, Spans, Undiarized } kind = Kind::NoAudio;
  std::vector<DiarSpan> spans;
};

struct ProgressThrottle {
  OfflineProgress sink;
  bool reported = false;
  double last_fraction = 0;
  std::optional<uint64_t> last_thousandths;
  // Reports when the thousandths changed (and the fraction differs).
  void report(OfflineStage stage, double fraction);
  // Reports when the fraction differs from the last one.
  void report_exact(OfflineStage stage, double fraction);
};

kavlo::Result<std::pair<TrackDiarization, TrackDiarization>> diarize_offline_batched(
    const ConcatenatedSpeech& mic, const ConcatenatedSpeech& sys, ProgressThrottle& progress,
    const std::atomic<bool>& cancel, const OfflineDiarizerFactory& diarizer);
TrackDiarization sortformer_diarize_offline(OfflineDiarizer& diarizer, std::span<const float> samples,
                                            const char* label);
std::vector<DiarSpan> resolve_overlapping_asr_spans(std::vector<DiarSpan> spans, const char* label);
void extend_last_span(const ConcatenatedSpeech& speech, std::vector<DiarSpan>& spans);
std::vector<DiarSpan> map_spans_to_track(const std::vector<DiarSpan>& spans, const ConcatenatedSpeech& speech);

struct OfflineSegment {
  std::string uuid;
  std::string text;
  std::optional<std::string> speaker;
  std::optional<std::string> detected_language;
  double start_time = 0, end_time = 0;
  TranscriptTrack track = TranscriptTrack::Unspecified;
};

struct AssemblyProgress {
  uint64_t done = 0;
  uint64_t total = 0;
};

kavlo::Result<std::vector<OfflineSegment>> assemble_offline_transcript(
    const MeetingAsrEngine& asr, const ConcatenatedSpeech& speech, const std::vector<SpeechSegment>& segments,
    const TrackDiarization& diarization, const std::string& stream_id, TranscriptTrack track, const char* prefix,
    AssemblyProgress& counter, ProgressThrottle& progress, const std::atomic<bool>& cancel);

std::map<uint64_t, std::string> map_speakers_to_people(
    const std::vector<CheckpointMeetingAnalysis>& snapshots, const std::vector<DiarSpan>& spans,
    const std::optional<std::string>& user_people_id, uint64_t duration_ns);

}  // namespace vantro::voice_engine::meeting
