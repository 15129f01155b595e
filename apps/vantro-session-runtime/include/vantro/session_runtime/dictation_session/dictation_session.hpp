// One dictation from the session thread's first call to its final state:
// the input (checkpoint replay > WAV file > plugin audio > microphone), the
// capture loop and its commands, the 16 kHz frame processing, the
// recognition route, the checkpoint and session-audio writers and the
// capture diagnostics.
//
//   set_session_bodies(std::make_shared<DictationSessionBodies>());
//
// Recognition routes plug in through set_dictation_route_factory. Until one
// is installed, a dictation still captures, processes and writes its audio
// and reports the route's error as its dictation state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kavlo/base/channel.hpp"
#include "kavlo/base/error.hpp"
#include "kavlo/base/log.hpp"
#include <fmt/format.h>
#include <limits>
#include <algorithm>
#include "vantro/session_runtime/dictation_session/focused_hotwords.hpp"
#include "vantro/session_runtime/platform_services/platform_services.hpp"
#include "vantro/session_runtime/server/session_bodies.hpp"
#include "vantro/session_runtime/types/state.hpp"
#include "vantro/voice_engine/codec/loudness.hpp"

namespace vantro::voice_engine {
class AudioTrack;
struct AudioChunk;
}  // namespace vantro::voice_engine

namespace vantro::session_runtime {

inline constexpr const char* kDictationTarget = "vantro_session_runtime::dictation_session";

// ---- recognition routes -----------------------------------------------------

// Publishes a recognition lifecycle phase of the session (asr_started when
// the route begins its final recognition, asr_completed when it has the
// result), with the route's finalisation timings when it has them.
using DictationPhasePublisher =
    std::function<void(DictationLifecyclePhase, const std::optional<AsrFinalizationMetrics>&)>;

struct DictationRouteRequest {
  std::string session_id;
  uint64_t generation = 0;
  InferenceBackend inference_backend = InferenceBackend::Server;
  bool oneshot = false;
  LocalAsrModel local_model = LocalAsrModel::Qwen3Asr;
  const DictationConfig* config = nullptr;  // never null for local routes
  bool replay = false;
  DictationPhasePublisher publish_phase;  // may be empty
  const Start* start = nullptr;          // auth context and trace carrier (backend route)
  const ServerHandle* server = nullptr;  // registry, pushed tokens (backend route)
};

// A partial transcript and the error the route reports with it.
struct DictationRouteProgress {
  TranscriptState state;
  std::optional<std::string> error;
};

// What a route reports at the end.
struct DictationRouteFinal {
  std::optional<TranscriptState> state;
  std::string text;
  std::optional<std::string> error;
  // The route has published the dictation's final state itself.
  bool published = false;
};

// A route never blocks the session thread while capture runs: push_frame
// drops what it cannot queue.
class DictationRoute {
 public:
  virtual ~DictationRoute() = default;
  virtual void push_frame(const std::vector<float>& frame, uint64_t sequence_id, float vad, double audio_seconds) = 0;
  // The newest partial transcript since the last call.
  virtual std::optional<DictationRouteProgress> poll_progress() = 0;
  // Ends the input and waits for the final result; publishes the
  // recognition phases through the request's publisher. (The backend route
  // only sends the end of stream: its worker publishes the result.)
  virtual kavlo::Result<DictationRouteFinal> finish() = 0;
  // Called last in the session, after its stop was answered: returns once a
  // result that finish() left to another thread has been published (so the
  // session's events still reach JS), or at once when the runtime shuts down.
  virtual void wait_for_final_state() {}

  // Hot words found on screen while the route runs: the complete new list
  // for its recogniser (on-device routes).
  virtual void set_hot_words(std::vector<std::string> words) { (void)words; }
  // Whether a hot-word retrieval pool may still arrive; while it may, or
  // while one is present, a oneshot route keeps its recent voiced audio.
  virtual void expect_hotword_pool(bool expected) { (void)expected; }
  // The focused-window pool that the oneshot finalisation retrieves from.
  virtual void set_hotword_retrieval_pool(std::shared_ptr<const HotwordRetrievalPool> pool) { (void)pool; }
};

// Error code of a route that is missing from this build or has no model:
// the session captures and writes anyway and reports the error.
inline constexpr const char* kRouteUnavailableCode = "dictation_route_unavailable";

using DictationRouteFactory = std::function<kavlo::Result<std::unique_ptr<DictationRoute>>(const DictationRouteRequest&)>;
// Null restores the built-in factory, which reports every route unavailable.
void set_dictation_route_factory(DictationRouteFactory factory);
// The factory in use (the built-in one when none is installed).
DictationRouteFactory dictation_route_factory();

// ---- writers ------------------------------------------------------------------

struct DictationWriterFrame {
  std::vector<int16_t> samples;  // 1024 at 16000 Hz
  float vad = 0.0f;
};

struct DictationSessionInfo {
  std::string session_id;
  SessionMode session_mode = SessionMode::Live;
  std::optional<DictationMode> dictation_mode;
};

using LoudnessMeasurement = voice_engine::codec::LoudnessMeasurement;

struct DictationOutputWriterResult {
  std::optional<LoudnessMeasurement> measurement;
  std::optional<std::string> intermediate_path;
  std::optional<std::string> target_path;
};

struct DictationWriterSenders {
  std::optional<kavlo::Sender<DictationWriterFrame>> audio_output;
  std::optional<kavlo::Sender<DictationWriterFrame>> checkpoint;
};

struct DictationWriterThreads {
  std::optional<std::thread> audio_output;
  std::optional<std::thread> checkpoint;
  std::shared_ptr<kavlo::Result<DictationOutputWriterResult>> audio_output_result;
  std::shared_ptr<kavlo::Status> checkpoint_result;
};

kavlo::Result<DictationOutputWriterResult> run_dictation_audio_output_writer(kavlo::Receiver<DictationWriterFrame> rx,
                                                                              const std::string& target,
                                                                              const DictationSessionInfo& info);
kavlo::Status run_dictation_checkpoint_writer(kavlo::Receiver<DictationWriterFrame> rx, const std::string& target,
                                              const DictationSessionInfo& info);
// Starts the requested writers' threads.
void start_dictation_writers(const DictationSessionInfo& info, const std::optional<std::string>& audio_output,
                             const std::optional<std::string>& checkpoint_audio, DictationWriterSenders& senders,
                             DictationWriterThreads& threads);

struct JoinedWriters {
  std::optional<DictationOutputWriterResult> result;
  std::optional<kavlo::Error> error;
};
// Closes both channels, joins both threads and answers `pending` (a kept Stop).
JoinedWriters join_audio_output_writer(const std::string& session_id, uint64_t generation,
                                       DictationWriterSenders& senders, DictationWriterThreads& threads,
                                       std::optional<ReplySender> pending);
// Writes the session audio at -16 LUFS from the intermediate FLAC; the path
// of the finished file, or none.
std::optional<std::string> finalize_dictation_audio(const std::string& session_id,
                                                    const std::optional<DictationOutputWriterResult>& result);

// ---- inputs --------------------------------------------------------------------

struct WavSamples {
  std::vector<float> samples;  // first channel
  uint32_t sample_rate = 0;
};
// RIFF/WAVE with 16- or 32-bit integer or 32-bit float samples (also in the
// extensible form); the errors carry the reader's exact texts.
kavlo::Result<WavSamples> read_dictation_wav(const std::filesystem::path& path);

// A microphone track from the factory, with up to three attempts (500 ms and
// 1000 ms apart); a missing input device is not retried.
kavlo::Result<std::shared_ptr<voice_engine::AudioTrack>> create_mic_recorder(MicrophoneHook& factory,
                                                                             const std::optional<std::string>& device);
// One chunk of a stopped track, or none at its end or on an error (warned).
std::optional<voice_engine::AudioChunk> drain_stopped_recorder(voice_engine::AudioTrack& track,
                                                               const std::string& session_id);

// Generic retry: `attempt` runs up to max_retries times; `retryable` tells
// whether a failure may be retried; `sleep` is waited before attempt n >= 2
// for 500 ms * 2^(n-2).
template <typename T>
kavlo::Result<T> retry_with_backoff(uint32_t max_retries, const std::function<kavlo::Result<T>()>& attempt,
                                    const std::function<bool(const kavlo::Error&)>& retryable,
                                    const std::function<void(std::chrono::milliseconds)>& sleep);

// ---- configuration updates ------------------------------------------------------

struct DictationPostProcessingSettings {
  std::optional<std::string> system_prompt;
  std::optional<std::string> user_prompt;
  std::optional<std::string> prompt_revision;
  std::optional<LlmMode> llm_mode;
  bool operator==(const DictationPostProcessingSettings&) const = default;
};
void apply_dictation_config_update(DictationPostProcessingSettings& settings, DictationConfigUpdate update);
void reply_session_ok(ReplySender reply, const std::string& session_id, uint64_t generation);
std::string format_optional_number(std::optional<double> v);

// "Some(Dictation)", "Some(QuickEdit)" or "None": the configured mode as log fields show it.
std::string optional_dictation_mode_text(const std::optional<DictationMode>& mode);

// ---- diagnostics ------------------------------------------------------------------

enum class CheckpointLifecycle : uint8_t { Unknown, NotConfigured, FolderCreated, WritersFinalized, WritersFailed };
enum class RecreateReason : uint8_t { RecorderInitFailed, StreamEof, RecvError };

struct DictationCaptureDiagnostics {
  std::optional<uint64_t> first_timestamp_ns, last_timestamp_ns, last_sequence;
  uint64_t callback_count = 0, input_sample_count = 0, written_byte_count = 0, processed_chunk_count = 0;
  uint64_t max_gap_ns = 0;
  uint64_t gap_le_10ms = 0, gap_le_20ms = 0, gap_le_50ms = 0, gap_le_100ms = 0, gap_le_200ms = 0, gap_le_500ms = 0,
           gap_le_1000ms = 0, gap_gt_1000ms = 0;
  uint64_t dropped_chunk_count = 0, out_of_order_count = 0;
  std::optional<uint32_t> observed_input_sample_rate;
  uint32_t expected_input_sample_rate = 48000;
  uint64_t recreate_init_failed_count = 0, recreate_stream_eof_count = 0, recreate_recv_error_count = 0;
  std::optional<RecreateReason> last_recreate_reason;
  uint64_t level_sample_count = 0;
  double sum_of_squares = 0;
  uint64_t near_zero_count = 0;
  float peak = 0;
  uint64_t pcm16_sample_count = 0, clipped_count = 0;
  uint64_t snr_frame_count = 0;
  double snr_sum_db = 0;
  float snr_min_db = std::numeric_limits<float>::infinity();
  float snr_max_db = -std::numeric_limits<float>::infinity();
  CheckpointLifecycle checkpoint_lifecycle = CheckpointLifecycle::Unknown;
  std::optional<bool> upload_attempted, server_upload_complete;
  std::optional<uint64_t> upload_bytes, server_acked_byte_offset, server_acked_sequence;
  std::optional<double> server_uploaded_seconds;
  std::optional<uint64_t> terminal_event_ns, persisted_ns;
  bool replay_clock = false;

  void on_chunk(uint64_t samples, uint64_t sequence, uint64_t timestamp_ns, uint32_t sample_rate);
  void on_block(const std::vector<float>& samples, const std::vector<int16_t>& pcm, float snr_db);
  void on_recreate(RecreateReason reason);
};

struct DictationTimelineContext {
  std::string session_id;
  SessionMode session_mode = SessionMode::Live;
  std::optional<DictationMode> dictation_mode;
  InferenceBackend inference_backend = InferenceBackend::Server;
  uint64_t now_ns = 0;
  uint64_t active_recorder_concurrency = 0;
};
void log_capture_diagnostics_timeline(const DictationCaptureDiagnostics& d, const DictationTimelineContext& ctx,
                                      std::string_view stage);

struct DictationAudioDiagnostics {
  uint64_t processed_chunks = 0, voiced_chunks = 0;
  double vad_sum = 0, amplitude_db_sum = 0, snr_db_sum = 0;
  float vad_max = -std::numeric_limits<float>::infinity();
  float amplitude_db_max = -std::numeric_limits<float>::infinity();
  float snr_db_max = -std::numeric_limits<float>::infinity();
  std::optional<uint64_t> first_voiced_sequence_id, last_voiced_sequence_id;
};
std::string dictation_audio_diagnostics_line(const std::string& session_id, std::string_view stage,
                                             InferenceBackend backend, const DictationAudioDiagnostics& d,
                                             bool noise_suppression);

// ---- the session ------------------------------------------------------------------------

// Runs one dictation on the calling thread (the session thread).
kavlo::Status dictation_session_run(DictationSessionArgs args);

// Dictations run here; recordings and meeting replays are refused.
class DictationSessionBodies final : public SessionBodies {
 public:
  kavlo::Status dictation_session_run(DictationSessionArgs args) override;
  kavlo::Status recording_session_main(RecordingSessionArgs args) override;
  kavlo::Status replay_session_run(ReplaySessionArgs args) override;
};

// ---- template body ----------------------------------------------------------------------

template <typename T>
kavlo::Result<T> retry_with_backoff(uint32_t max_retries, const std::function<kavlo::Result<T>()>& attempt,
                                    const std::function<bool(const kavlo::Error&)>& retryable,
                                    const std::function<void(std::chrono::milliseconds)>& sleep) {
  std::optional<kavlo::Error> last;
  for (uint32_t n = 0; n < max_retries; ++n) {
    if (n > 0) sleep(std::chrono::milliseconds(500LL << std::min<uint32_t>(n - 1, 16)));
    auto r = attempt();
    if (r) return r;
    if (!retryable(r.error())) {
      KLOG_WARN(kDictationTarget, "retry_with_backoff: non-retryable attempt failed",
                {{"attempt", n}, {"max_retries", max_retries}, {"error", r.error().display()}});
      return r;
    }
    KLOG_WARN(kDictationTarget, "retry_with_backoff: attempt failed",
              {{"attempt", n}, {"max_retries", max_retries}, {"error", r.error().display()}});
    last = std::move(r.error());
  }
  return kavlo::fail(fmt::format("gave up after {} retries: {}", max_retries, last ? last->display() : ""));
}

}  // namespace vantro::session_runtime
