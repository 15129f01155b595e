// The live on-device meeting stream: per-track segmentation by voice activity
// and end of turn, the paired live diarizer over both tracks, recognition and
// cleanup of each speaker utterance, attribution of remote speakers to people
// from the meeting app's speaking indicators, and partial placeholders for
// speech still in flight.
//
//   auto [tx, rx] = kavlo::make_channel<LocalMeetingInput>(64);
//   std::thread t(local_meeting_stream_thread, config, on_event, std::move(rx), parts);
//   tx.send(LocalMeetingAudio{mic, sys}); ... tx.send(RecorderStopped{});
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kavlo/base/channel.hpp"
#include "kavlo/base/error.hpp"
#include "vantro/voice_engine/llm_cleanup/language_guard.hpp"
#include "vantro/voice_engine/meeting/engine.hpp"

namespace vantro::voice_engine::meeting {

inline constexpr const char* kStreamTarget = "vantro_voice_engine::meeting::stream";
inline constexpr const char* kDiarizationTarget = "vantro_voice_engine::meeting::diarization";

// ---- segmentation ----

struct VadRecord {
  uint64_t start = 0, end = 0;
  float prob = 0;
};

struct SpeechChunk {
  bool fully_covered = false;
  uint64_t voiced_samples = 0;
  std::vector<float> audio;
  uint64_t start = 0, end = 0;
  double start_time = 0, end_time = 0;
};

struct ChunkBatch {
  std::vector<SpeechChunk> chunks;
  uint64_t emitted_until = 0;
};

// Each speech chunk is handed on as soon as its segment ends; only a
// monologue that would exceed `max_pending_samples` is cut before.
struct MeetingSegmenterSettings {
  uint64_t max_pending_samples = 480000;
  uint64_t split_silence_ms = 500;
  uint64_t turn_check_max_silence_ms = 2000;
};

// The segmentation state machine with the given settings.
SegmenterConfig vad_segmenter_config(uint32_t silence_end_ms);

class MeetingChannelSegmenter {
 public:
  // Errors: the voice-activity model's; a missing end-of-turn model is not one.
  static kavlo::Result<std::unique_ptr<MeetingChannelSegmenter>> create(const MeetingSegmenterSettings& settings,
                                                                        const MeetingEngineParts& parts);

  kavlo::Result<std::vector<ChunkBatch>> process_frame(std::span<const float> frame);
  std::optional<ChunkBatch> flush();

  uint64_t total_samples() const { return total_samples_; }
  // Audio of the open segment and of the chunks not yet emitted.
  uint64_t open_segment_samples() const { return vad_.segment_len(); }
  uint64_t pending_samples() const { return pending_samples_; }
  // The earliest sample a chunk not yet handed on can start at: the first
  // pending chunk's, the open segment's, or else the start a segment
  // beginning with the next frame would have.
  uint64_t next_chunk_start() const;
  bool has_turn_detector() const { return turn_ != nullptr; }
  // The end of the last frame that may hold speech: voice activity at
  // least the level that keeps a segment open, or a segment open.
  uint64_t voice_heard_until() const { return voice_until_; }

 private:
  MeetingChannelSegmenter(const MeetingSegmenterSettings& s, const MeetingEngineParts& parts);
  SpeechChunk make_chunk(std::vector<float> audio);
  void trim();
  std::optional<ChunkBatch> take_pending();
  std::optional<ChunkBatch> forced_split();

  MeetingSegmenterSettings settings_;
  EndOfTurnFactory turn_factory_;
  SpeechSegmenter vad_;
  std::unique_ptr<FrameVoiceActivity> voice_;
  std::unique_ptr<EndOfTurnDetector> turn_;
  bool open_known_ = false;
  uint64_t open_start_ = 0;
  std::vector<SpeechChunk> pending_;
  uint64_t pending_samples_ = 0;
  std::deque<float> ring_;
  uint64_t ring_start_ = 0;
  std::deque<VadRecord> records_;
  uint64_t total_samples_ = 0;
  uint64_t emitted_until_ = 0;
  uint64_t turn_silence_ms_ = 0;
  std::optional<uint64_t> last_turn_check_ns_;
  uint64_t voice_until_ = 0;
};

// ---- diarization ----

struct DiarizationFrames {
  std::vector<float> probs;
  uint64_t n_speakers = 0;
  uint64_t n_frames = 0;
  uint64_t pushed_samples = 0;
};

struct SpeakerUtterance {
  std::optional<uint64_t> speaker;
  std::vector<SpeechChunk> chunks;
};

struct UtteranceBuilder {
  SpeakerUtterance current;
  uint64_t total_samples = 0;
};

struct DiarSpan {
  uint64_t speaker = 0;
  uint64_t start = 0, end = 0;
  bool operator==(const DiarSpan&) const = default;
};

// The live stream lets blocks go by without diarization while it is behind:
// more input blocks than this wait for it, and the audio it has received
// lags the time since its first block by more than the limit.
inline constexpr size_t kDiarizerBacklogBlocks = 24;
inline constexpr double kDiarizerLagLimitSeconds = 5.0;

class BatchDiarizer {
 public:
  BatchDiarizer() = default;
  explicit BatchDiarizer(LiveDiarizerPair streams) : streams_(std::move(streams)) {}
  // Equal-length blocks. Errors: "mic diarizer push panic", "sys diarizer push panic".
  kavlo::Status push(std::span<const float> mic, std::span<const float> sys);
  // A block of both tracks the diarizer is too far behind to run on: the
  // frames it spans become rows of nobody speaking, placed where the
  // streams' output reaches it, so both tracks' frames stay on the audio's
  // time line and the chunks in it are still released.
  void skip(size_t n_samples);
  void flush();
  // Appends both results when they cover the same number of frames. A
  // surplus on one side is kept and joined to that side's next result, so
  // the two tracks always hold equal frame counts and neither stalls.
  // `site` names the caller in warnings; `end` says the streams are flushed,
  // so every skipped block still waiting is placed now.
  void take_aligned_output(SpeakerFrameProbs mic, SpeakerFrameProbs sys, const char* site, bool end);
  // One track's voice activity (0 microphone, 1 system) on its own sample
  // count: no speech from `quiet_from` on as far as `heard_until`. Passed to
  // a batched session, which then spares its network the quiet steps.
  void note_quiet(int track, uint64_t quiet_from, uint64_t heard_until);

  DiarizationFrames mic, sys;

 private:
  kavlo::Status push_both(std::span<const float> mic, std::span<const float> sys);
  // A track's new rows with the rows of the skipped stretches they reach
  // (all of them at the end).
  SpeakerFrameProbs with_skipped(SpeakerFrameProbs r, int track, bool end);

  LiveDiarizerPair streams_;
  SpeakerFrameProbs mic_surplus_, sys_surplus_;
  // Skipped stretches: `frames` rows go before the streams' row `at`.
  struct Gap {
    uint64_t at = 0, frames = 0;
  };
  std::deque<Gap> gaps_;
  size_t next_gap_[2] = {0, 0};    // per track, the first gap not yet placed
  uint64_t stream_rows_[2] = {0, 0};  // per track, rows the stream gave
  uint64_t stream_samples_ = 0, skipped_samples_ = 0, gap_frames_ = 0;
  // Zeros each track's blocks were padded with, and the streams' count
  // where the last padding or skipped block ended.
  uint64_t padded_[2] = {0, 0}, regular_from_ = 0;
};

std::vector<SpeakerUtterance> add_chunk(UtteranceBuilder& builder, SpeechChunk chunk, const DiarizationFrames& frames);
std::vector<SpeakerUtterance> drain_ready(std::deque<SpeechChunk>& queue, const DiarizationFrames& frames,
                                          UtteranceBuilder& builder);
std::vector<SpeakerUtterance> drain_all(std::deque<SpeechChunk>& queue, const DiarizationFrames& frames,
                                        UtteranceBuilder& builder);
// Closes the utterance being built once no chunk of its track can start
// before `next_start` and the gap split of the next chunk is therefore sure
// (the gap after its last chunk and the half second it must hold): the
// same utterance the next chunk would close, without waiting for it.
std::optional<SpeakerUtterance> close_if_quiet(UtteranceBuilder& builder, uint64_t next_start);
std::vector<DiarSpan> speaker_segments_from_probabilities(std::span<const float> probs, uint64_t n_frames,
                                                          uint64_t n_speakers, uint64_t total_samples);

// ---- attribution ----

struct SpeakerObservation {
  std::string person;
  double time = 0;
};

struct SpeakerRelabel {
  std::string person;
  uint64_t speaker = 0;
  uint8_t side = 1;
};

class ObservationStore {
 public:
  explicit ObservationStore(double window = 120.0) : window_(window) {}
  void add(const std::vector<SpeakerObservation>& list);
  size_t size() const { return observations_.size(); }
  const std::deque<SpeakerObservation>& observations() const { return observations_; }

  struct Binding {
    std::string person;
    uint64_t count = 0;
    double time = 0;
  };
  std::map<std::pair<uint8_t, uint64_t>, Binding> speaker_memory;

 private:
  friend std::optional<SpeakerRelabel> attribute_speaker_from_observations(ObservationStore&, Transcript&, bool,
                                                                           uint64_t);
  double window_;
  std::deque<SpeakerObservation> observations_;
};

std::optional<SpeakerRelabel> attribute_speaker_from_observations(ObservationStore& store, Transcript& transcript,
                                                                  bool enabled, uint64_t speaker);
void relabel_speaker_people(std::vector<Transcript>& transcripts, const SpeakerRelabel& relabel);

// ---- finalisation ----

enum class GuardVerdict { Match, CrossLanguageScript, CrossLanguageSameScript, NoAudioLanguage, TextUndetectable,
                          UnmappedAudioLanguage, LowConfidence };
const char* guard_verdict_text(GuardVerdict v);
// The verdict for an audio language and a detection of the text.
GuardVerdict cross_language_verdict(const std::optional<std::string>& audio_language,
                                    const std::optional<llm_cleanup::DetectedLanguage>& text);

std::vector<float> language_id_window(std::span<const float> recent, const SpeakerUtterance& utterance);
std::vector<std::string> recent_context_texts(const std::vector<Transcript>& finals);

struct LanguageCounts {
  std::map<std::string, uint64_t> counts;
  std::optional<std::string> dominant;
  void update(const std::optional<std::string>& detected);
};

struct UtteranceContext {
  const MeetingAsrEngine* asr = nullptr;
  uint8_t asr_language_mode = kAsrLanguageModeUnset;
  std::optional<std::string> llm_prompt;
  const std::vector<std::string>* cleanup_context = nullptr;
  std::string stream_id = "stream";
  TranscriptTrack track = TranscriptTrack::Microphone;
  uint64_t* utterance_counter = nullptr;
  std::optional<std::string> dominant_language;
  bool skip_llm_cleanup = false;
  const BlockingCleanupFn* cleanup = nullptr;
};

kavlo::Result<std::optional<Transcript>> transcribe_meeting_utterance(const SpeakerUtterance& utterance,
                                                                      std::span<const float> language_window,
                                                                      const UtteranceContext& ctx);

// ---- the stream ----

struct LocalMeetingAudio {
  std::vector<float> mic, sys;
  // Samples of each track the recording dropped just before this block (its
  // input was full): the stream's clock moves on over them as silence, so
  // later times stay on the captured time line.
  uint64_t skipped = 0;
};
struct RecorderStopped {};
using LocalMeetingInput = std::variant<LocalMeetingAudio, std::vector<SpeakerObservation>, RecorderStopped>;

struct LocalMeetingProgress {
  std::vector<Transcript> transcripts;
  double audio_time = 0;
  int64_t sequence = 0;
};
struct LocalMeetingFinished {
  std::vector<Transcript> transcripts;
  double audio_time = 0;
  int64_t sequence = 0;
};
struct LocalMeetingFailed {
  std::string message;
};
using LocalMeetingStreamEvent = std::variant<LocalMeetingProgress, LocalMeetingFinished, LocalMeetingFailed>;
using LocalMeetingEventFn = std::function<void(LocalMeetingStreamEvent)>;

kavlo::Status run_local_meeting_stream(const LocalMeetingStreamConfig& config, const LocalMeetingEventFn& on_event,
                                       kavlo::Receiver<LocalMeetingInput>& input, const MeetingEngineParts& parts);
// The thread body: reports a failure of the stream as Failed. A diarizer
// push that failed without a result ends it without any event; that failure
// comes back for the session to report when it joins the thread.
kavlo::Status local_meeting_stream_thread(LocalMeetingStreamConfig config, LocalMeetingEventFn on_event,
                                          kavlo::Receiver<LocalMeetingInput> input, MeetingEngineParts parts);

// Transcript text never goes to info-level logs: its length does there, the
// text itself at debug level.
void log_text_in_pieces(bool output, const char* label, const std::string& stream_id, const char* track,
                        const std::string& text);

}  // namespace vantro::voice_engine::meeting
