// The on-device meeting engine's configuration and the parts it is built
// from: voice activity, end of turn, the two live Sortformer streams, the
// offline Sortformer runs, the recogniser and the LLM cleanup. The default
// parts run on the process-wide models; tests hand in their own.
//
//   MeetingEngineParts parts = default_meeting_engine_parts();
//   MeetingAsrEngine asr = create_asr_engine(config_for(...), parts.make_asr);
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kavlo/base/error.hpp"
#include "vantro/models/diarization/sortformer.hpp"
#include "vantro/voice_engine/asr/asr_engine.hpp"
#include "vantro/voice_engine/asr/speech_segmenter.hpp"
#include "vantro/voice_engine/llm_cleanup/cleanup.hpp"
#include "vantro/voice_engine/records/meeting.hpp"
#include "vantro/voice_engine/records/transcript.hpp"

namespace vantro::voice_engine::meeting {

inline constexpr uint64_t kSampleRate = 16000;
inline constexpr size_t kFrameSamples = 1024;        // segmenter frames, 64 ms
inline constexpr size_t kDiarFrameSamples = 1280;    // Sortformer frames, 80 ms
inline constexpr uint8_t kAsrLanguageModeUnset = 255;

// Configuration of the on-device meeting engine, live and offline.
struct LocalMeetingStreamConfig : MeetingEngineSettings {
  std::optional<std::string> stream_id;
  std::optional<std::vector<CheckpointMeetingAnalysis>> analysis_snapshots;
  bool skip_llm_cleanup = false;
  uint8_t asr_language_mode = kAsrLanguageModeUnset;
  // Once set, nobody waits for the transcript any more (the runtime is
  // shutting down): the stream stops transcribing and ends with what it has.
  std::shared_ptr<const std::atomic<bool>> abandon;
};

// ---- the recogniser ----

// The ASR engine and the speech segmenter are the voice engine's, shared
// with local dictation.
using asr::AsrBackend;
using asr::AsrEngineConfig;
using asr::AsrEngineMaker;
using asr::AsrEngineSettings;
using asr::AsrError;
using asr::AsrText;
using asr::create_asr_engine;
using asr::detect_language_and_transcribe;
using asr::EndOfTurnDetector;
using asr::EndOfTurnFactory;
using asr::make_asr_engine;
using asr::make_model_turn_detector;
using asr::MeetingAsrEngine;
using asr::normalize_language_codes;
using asr::resolve_asr_language;
using asr::SegmenterConfig;
using asr::SegmenterEvent;
using asr::SpeechSegmenter;

// Mode 1: the single explicit configured language; any other mode: none.
AsrText transcribe_with_language(const MeetingAsrEngine& asr, std::span<const float> samples,
                                 uint8_t asr_language_mode);

// ---- voice activity ----

class FrameVoiceActivity {
 public:
  virtual ~FrameVoiceActivity() = default;
  // Speech probability of one 1024-sample frame.
  virtual kavlo::Result<float> probability(std::span<const float> frame) = 0;
};
using VoiceActivityFactory = std::function<kavlo::Result<std::unique_ptr<FrameVoiceActivity>>()>;

// ---- diarization ----

using models::SpeakerFrameProbs;

// One live Sortformer stream of one track.
class LiveDiarizerStream {
 public:
  virtual ~LiveDiarizerStream() = default;
  virtual SpeakerFrameProbs push(std::span<const float> samples) = 0;
  virtual SpeakerFrameProbs flush() = 0;
};
// A batched streaming session over two tracks pushed in lock step.
class DiarizerBatch {
 public:
  virtual ~DiarizerBatch() = default;
  virtual std::array<SpeakerFrameProbs, 2> push(const float* mic, const float* sys, size_t n) = 0;
  virtual std::array<SpeakerFrameProbs, 2> flush() = 0;
  // What voice activity found on one track (0 microphone, 1 system), in
  // samples pushed: no speech from `quiet_from` on as far as `heard_until`.
  // A session may then spare its network the steps over quiet audio.
  virtual void set_quiet(int /*track*/, uint64_t /*quiet_from*/, uint64_t /*heard_until*/) {}
};

// The live diarizer of a meeting: either one batched session for both
// tracks (`both`, one network pass per step for the two), or one stream per
// track pushed on two threads.
struct LiveDiarizerPair {
  std::unique_ptr<LiveDiarizerStream> mic, sys;
  std::unique_ptr<DiarizerBatch> both;
};
// Obtains the model and creates the live diarizer of both tracks.
using LiveDiarizerFactory = std::function<kavlo::Result<LiveDiarizerPair>()>;

// The offline Sortformer runs while holding the model.
class OfflineDiarizer {
 public:
  virtual ~OfflineDiarizer() = default;
  // One forward pass (short audio). Errors: "sortformer_diarize returned null".
  virtual kavlo::Result<SpeakerFrameProbs> diarize(std::span<const float> samples) = 0;
  // One stream, the whole input pushed at once, then flushed.
  virtual kavlo::Result<SpeakerFrameProbs> diarize_streaming(std::span<const float> samples) = 0;
  // Errors: "sortformer_stream_batch_create returned null".
  virtual kavlo::Result<std::unique_ptr<DiarizerBatch>> create_batch() = 0;
};
// Obtains the model (its error when unavailable).
using OfflineDiarizerFactory = std::function<kavlo::Result<std::unique_ptr<OfflineDiarizer>>()>;

// ---- cleanup ----

using BlockingCleanupFn = std::function<llm_cleanup::BlockingCleanup(
    const std::string& text, const std::optional<std::string>& system_prompt,
    const std::optional<std::string>& context, const std::optional<std::string>& language)>;
using BatchCleanupFn = std::function<std::vector<std::optional<std::string>>(
    const std::vector<std::string>& segments, const std::optional<std::string>& prompt,
    const std::vector<std::string>& context)>;

struct MeetingEngineParts {
  VoiceActivityFactory voice_activity;
  EndOfTurnFactory end_of_turn;  // absent: no end-of-turn detection
  LiveDiarizerFactory live_diarizer;
  OfflineDiarizerFactory offline_diarizer;
  AsrEngineMaker make_asr;
  BlockingCleanupFn cleanup;
  BatchCleanupFn batch_cleanup;
  // The time the live stream compares with the audio it has received to
  // tell whether it is behind; absent: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// Every part over the process-wide models and the cleanup runner.
MeetingEngineParts default_meeting_engine_parts();

// Parts over a given Sortformer holder (tests, benchmarks); the rest as the
// defaults.
LiveDiarizerFactory live_diarizer_on(models::GlobalModel<models::SortformerRuntime>& holder);
OfflineDiarizerFactory offline_diarizer_on(models::GlobalModel<models::SortformerRuntime>& holder);

}  // namespace vantro::voice_engine::meeting
