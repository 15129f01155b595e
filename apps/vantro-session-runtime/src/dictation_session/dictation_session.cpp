#include "vantro/session_runtime/dictation_session/dictation_session.hpp"

#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "kavlo/base/log.hpp"
#include "kavlo/base/trace.hpp"
#include "vantro/models/ns/gtcrn_noise_suppressor.hpp"
#include "vantro/models/vad/silero.hpp"
#include "vantro/session_runtime/checkpoint/checkpoint.hpp"
#include "vantro/session_runtime/dictation_engine/post_processing.hpp"
#include "vantro/session_runtime/dictation_grpc/state_records.hpp"
#include "vantro/session_runtime/state/runtime_state.hpp"
#include "vantro/session_runtime/worker_utils/rate_limiter.hpp"
#include "vantro/session_runtime/types/debug_text.hpp"
#include "vantro/session_runtime/types/session_error.hpp"
#include "vantro/session_runtime/types/replay_failure.hpp"
#include "vantro/voice_engine/codec/pcm16.hpp"
#include "vantro/voice_engine/llm_cleanup/english_spelling.hpp"
#include "vantro/voice_engine/preprocess/noise_suppression_stage.hpp"
#include "vantro/voice_engine/record/audio_track.hpp"
#include "vantro/voice_engine/record/file.hpp"
#include "vantro/voice_engine/record/plugin.hpp"
#include "vantro/voice_engine/spectrum/spectrum.hpp"
#include "vantro/voice_engine/sync/sinc_resampler.hpp"

namespace vantro::session_runtime {

namespace ve = voice_engine;
namespace pp = voice_engine::preprocess;

// ---- route factory ------------------------------------------------------------

namespace {
std::mutex g_route_mu;
DictationRouteFactory& route_slot() {
  static auto* f = new DictationRouteFactory();
  return *f;
}

kavlo::Result<std::unique_ptr<DictationRoute>> unavailable_route(const DictationRouteRequest& r) {
  if (r.inference_backend == InferenceBackend::Local) {
    std::string model(EnumTraits<LocalAsrModel>::texts[static_cast<size_t>(r.local_model)]);
    return kavlo::fail(kavlo::Error(
        fmt::format("On-device recognition model {} is not available in this build", model), kRouteUnavailableCode));
  }
  return kavlo::fail(kavlo::Error("Backend dictation is not available in this build", kRouteUnavailableCode));
}
}  // namespace

void set_dictation_route_factory(DictationRouteFactory factory) {
  std::lock_guard lk(g_route_mu);
  route_slot() = std::move(factory);
}

DictationRouteFactory dictation_route_factory() {
  std::lock_guard lk(g_route_mu);
  return route_slot() ? route_slot() : DictationRouteFactory(unavailable_route);
}

static DictationRouteFactory current_route_factory() { return dictation_route_factory(); }

// ---- session state -------------------------------------------------------------

namespace {

enum class InputKind { Replay, Wav, Plugin, Microphone };

using Resampler = ve::sync::SincFixedInResampler;

struct Session {
  DictationSessionArgs& args;
  const DictationConfig* config = nullptr;
  std::string id;
  uint64_t generation = 0;
  SessionMode session_mode = SessionMode::Live;
  InferenceBackend backend = InferenceBackend::Server;
  bool oneshot = false;
  RecorderState recorder_state = RecorderState::starting();
  bool noise_suppression = false;
  std::atomic<bool> paused{false};
  uint64_t base_timestamp_ns = 0;
  uint64_t sequence_id = 0;
  uint64_t audio_duration_ns = 0;
  DictationCaptureDiagnostics capture;
  DictationAudioDiagnostics audio;
  DictationPostProcessingSettings post;
  std::optional<std::string> device_name;

  // pipeline
  std::unique_ptr<Resampler> resampler;
  std::vector<float> input_buffer, output_buffer;
  uint64_t last_chunk_timestamp_ns = 0;
  pp::NoiseSuppressionStage stage;
  std::unique_ptr<ve::spectrum::SpectrumAnalyzer> spectrum;

  std::unique_ptr<DictationRoute> route;
  std::optional<kavlo::Error> route_error;
  // The dictation state says "recording" and only the route's end (or the
  // session's failure) gives it its final status.
  bool dictation_open = false;
  // A finished route whose result another thread publishes (the backend
  // worker), kept until the session's last step, and the end of stream it
  // could not be given.
  std::unique_ptr<DictationRoute> finished_route;
  std::optional<kavlo::Error> end_of_stream_error;
  // The dictation context (the configuration's, or the focused field's) and
  // the focused-text hot-word enrichment while it runs.
  std::optional<DictationContext> context;
  std::optional<FocusedHotwordsSlot> enrichment;
  bool hotword_pool_present = false;
  DictationWriterSenders senders;
  DictationWriterThreads threads;

  explicit Session(DictationSessionArgs& a) : args(a) {}
  ~Session() {
    if (enrichment) cancel_focused_hotwords(*enrichment);
    // A session that ends early still lets its writers finish their files.
    senders.audio_output.reset();
    senders.checkpoint.reset();
    if (threads.audio_output && threads.audio_output->joinable()) threads.audio_output->join();
    if (threads.checkpoint && threads.checkpoint->joinable()) threads.checkpoint->join();
  }

  uint64_t now_ns() const {
    const auto& p = args.server.platform;
    return p && p->host_clock_nanos ? p->host_clock_nanos() : 0;
  }

  void publish_state() {
    SessionState s;
    s.generation = generation;
    s.session_kind = SessionKind::Dictation;
    s.session_mode = session_mode;
    s.inference_backend = backend;
    s.recorder_state = recorder_state;
    s.noise_suppression = noise_suppression;
    session_registry_set_state(args.server.runtime, id, std::move(s));
  }

  // An error stays: a writer that failed while recording is not hidden
  // by a later pause, resume or recorder recreation.
  void set_recorder(RecorderState s) {
    if (recorder_state.is_error() && !s.is_error()) return;
    recorder_state = std::move(s);
    publish_state();
  }

  void answer_start_ok() {
    if (!args.start_reply.answered()) args.start_reply.send(SessionCallResult{id, generation});
  }

  DictationTimelineContext timeline_context() const {
    return {id, session_mode, config ? config->mode : std::nullopt, backend, now_ns(), 0};
  }
  void timeline(std::string_view stage_label) { log_capture_diagnostics_timeline(capture, timeline_context(), stage_label); }
  void audio_line(std::string_view stage_label) {
    KLOG_INFO(kDictationTarget, dictation_audio_diagnostics_line(id, stage_label, backend, audio, noise_suppression));
  }
  void terminal_timeline() {
    if (!capture.terminal_event_ns) capture.terminal_event_ns = now_ns();
    capture.upload_attempted = backend == InferenceBackend::Server;
    capture.persisted_ns = now_ns();
    timeline("terminal");
  }

  // ---- chunk processing ----

  void handle_frame(pp::ProcessedFrame f, uint64_t chunk_timestamp) {
    if (sequence_id % 100 == 0)
      KLOG_DEBUG(kDictationTarget, fmt::format("VAD: {:.2f}, SNR: {:.2f} db", f.vad, f.snr_db),
                 {{"session_id", id}, {"sequence_id", sequence_id}, {"chunk_size", 1024}, {"vad", f.vad},
                  {"smoothed_snr", f.snr_db}});
    if (f.noise_suppressed != noise_suppression) {
      noise_suppression = f.noise_suppressed;
      KLOG_INFO(kDictationTarget, "Noise suppression state changed",
                {{"session_id", id}, {"noise_suppression", noise_suppression},
                 {"snr_db", fmt::format("{:.2f}", f.snr_db)}});
    }
    auto spec = ve::spectrum::compute_spectrum(*spectrum, f.samples);
    audio.processed_chunks += 1;
    audio.vad_sum += f.vad;
    audio.amplitude_db_sum += spec.amplitude_db;
    audio.snr_db_sum += f.snr_db;
    if (f.vad > audio.vad_max) audio.vad_max = f.vad;
    if (spec.amplitude_db > audio.amplitude_db_max) audio.amplitude_db_max = spec.amplitude_db;
    if (f.snr_db > audio.snr_db_max) audio.snr_db_max = f.snr_db;
    if (f.vad >= 0.5f) {
      audio.voiced_chunks += 1;
      if (!audio.first_voiced_sequence_id) audio.first_voiced_sequence_id = sequence_id;
      audio.last_voiced_sequence_id = sequence_id;
    }
    audio_duration_ns += 64'000'000;
    if (route) {
      route->push_frame(f.samples, sequence_id, f.vad, static_cast<double>(audio_duration_ns) / 1e9);
      if (auto progress = route->poll_progress())
        publish_dictation_state_update(args.server.runtime, id, generation, DictationStatus::Recording,
                                       std::move(progress->state), std::nullopt, std::move(progress->error));
    }
    const std::vector<int16_t> pcm = voice_engine::codec::samples_to_pcm16(f.samples);
    capture.on_block(f.samples, pcm, f.snr_db);
    send_to_writers(pcm, f.vad);
    MicChunk ev{id,
                generation,
                chunk_timestamp,
                chunk_timestamp > base_timestamp_ns ? chunk_timestamp - base_timestamp_ns : 0,
                sequence_id,
                audio_duration_ns,
                spec.amplitude_db,
                std::move(spec.bands),
                f.vad,
                f.snr_db};
    (void)args.events.try_send(RuntimeEvent(std::move(ev)));
    sequence_id += 1;
  }

  void send_to_writers(const std::vector<int16_t>& pcm, float vad) {
    if (senders.audio_output && !senders.audio_output->try_send(DictationWriterFrame{pcm, vad})) {
      senders.audio_output.reset();
      if (threads.audio_output->joinable()) threads.audio_output->join();
      const auto& r = *threads.audio_output_result;
      writer_failed("intermediate", "Session audio", r ? kavlo::Error("the writer ended early") : r.error());
    }
    if (senders.checkpoint && !senders.checkpoint->try_send(DictationWriterFrame{pcm, vad})) {
      senders.checkpoint.reset();
      if (threads.checkpoint->joinable()) threads.checkpoint->join();
      const auto& r = *threads.checkpoint_result;
      writer_failed("checkpoint", "Checkpoint", r ? kavlo::Error("the writer ended early") : r.error());
    }
  }

  // A writer refuses frames only once its thread has given up (a full
  // disk, a failed write): the front end hears of it now, through the
  // recorder state, while the dictation goes on. The writer's result is
  // kept for the stop.
  void writer_failed(const char* role, const char* what, const kavlo::Error& e) {
    KLOG_ERROR(kDictationTarget, "Dictation audio writer failed while recording",
               {{"session_id", id}, {"writer_role", role}, {"error", e.display()},
                {"error_type", "dictation_flac_write_failed"}});
    if (!recorder_state.is_error())
      set_recorder(RecorderState::failed(RecorderErrorCode::Internal, fmt::format("{}: {}", what, e.display())));
  }

  void chunk_failed(const kavlo::Error& e) {
    KLOG_ERROR(kDictationTarget, "Failed to process audio chunk",
               {{"session_id", id}, {"error", e.display()}, {"error_type", "audio_pipeline_failed"}});
    publish_dictation_incomplete_transcript_error(args.server.runtime, id, generation, std::nullopt,
                                                  fmt::format("Audio processing dropped a captured chunk: {}", e.display()));
  }

  void process_mic_chunk(ve::AudioChunk chunk) {
    apply_focused_hotwords_update();
    capture.on_chunk(chunk.samples.size(), chunk.index, chunk.timestamp_ns, chunk.sample_rate);
    if (paused.load()) return;
    KLOG_DEBUG(kDictationTarget, "Processing mic audio chunk",
               {{"session_id", id}, {"sequence_id", sequence_id}, {"chunk_size", chunk.samples.size()}});
    if (chunk.sample_rate == 0) return chunk_failed(kavlo::Error("input sample rate cannot be 0"));
    if (resampler && resampler->in_rate() != chunk.sample_rate) {
      // The input rate changed (another device): what the old converter
      // holds was captured at its rate and goes out through it first.
      (void)finish_converter();
    }
    if (!resampler) {
      auto next = Resampler::create(ve::sync::dictation_converter_config(chunk.sample_rate));
      if (!next) return chunk_failed(next.error());
      resampler = std::move(*next);
    }
    input_buffer.insert(input_buffer.end(), chunk.samples.begin(), chunk.samples.end());
    size_t taken = 0;
    while (input_buffer.size() - taken >= resampler->input_frames()) {
      const size_t before = output_buffer.size();
      auto st = resampler->process_append(
          std::span<const float>(input_buffer.data() + taken, resampler->input_frames()), output_buffer);
      taken += resampler->input_frames();
      if (!st) {
        input_buffer.erase(input_buffer.begin(), input_buffer.begin() + static_cast<std::ptrdiff_t>(taken));
        return chunk_failed(st.error());
      }
      std::span<float> converted(output_buffer.data() + before, output_buffer.size() - before);
      pp::scrub_non_finite_samples(converted, "resampler");
    }
    input_buffer.erase(input_buffer.begin(), input_buffer.begin() + static_cast<std::ptrdiff_t>(taken));
    last_chunk_timestamp_ns = chunk.timestamp_ns;
    hand_out_whole_frames(chunk.timestamp_ns);
  }

  // Frames every whole 1024 samples of output_buffer and hands them out.
  void hand_out_whole_frames(uint64_t chunk_timestamp) {
    std::vector<pp::ProcessedFrame> frames;
    size_t used = 0;
    while (output_buffer.size() - used >= pp::kFrameSamples) {
      std::vector<float> frame(output_buffer.begin() + static_cast<std::ptrdiff_t>(used),
                               output_buffer.begin() + static_cast<std::ptrdiff_t>(used + pp::kFrameSamples));
      used += pp::kFrameSamples;
      frames.push_back(pp::run_frame_stage(stage, std::move(frame)));
    }
    output_buffer.erase(output_buffer.begin(), output_buffer.begin() + static_cast<std::ptrdiff_t>(used));
    for (auto& f : frames) handle_frame(std::move(f), chunk_timestamp);
  }

  // The end of the input: the converter gives up what its window still
  // held back and the samples short of a block, whole frames of that are
  // handed out as usual, and the last partial frame goes, zero-padded, to
  // the route and, with its real samples only, to the writers.
  // The converter gives up its buffered input and its look-ahead, and the
  // whole frames of that are handed out; false when it failed.
  bool finish_converter() {
    const size_t before = output_buffer.size();
    auto st = resampler->finish_append(input_buffer, output_buffer);
    input_buffer.clear();
    resampler.reset();  // spent; a later chunk builds a new one
    if (!st) {
      chunk_failed(st.error());
      return false;
    }
    std::span<float> converted(output_buffer.data() + before, output_buffer.size() - before);
    pp::scrub_non_finite_samples(converted, "resampler");
    hand_out_whole_frames(last_chunk_timestamp_ns);
    return true;
  }

  void flush_pending_dictation_audio() {
    if (resampler) (void)finish_converter();
    const size_t real = output_buffer.size();
    stage.pending = std::move(output_buffer);
    output_buffer.clear();
    auto f = pp::run_noise_suppression_stage(stage);
    if (!f) return;
    const std::span<const float> written(f->samples.data(), std::min(real, f->samples.size()));
    send_to_writers(voice_engine::codec::samples_to_pcm16(written), f->vad);
    if (route) route->push_frame(f->samples, sequence_id, f->vad, static_cast<double>(audio_duration_ns) / 1e9);
    // The on-device routes take the tail without a sequence number of its own.
    if (backend != InferenceBackend::Local) sequence_id += 1;
  }

  // ---- focused-text hot words ----

  // Starts the background enrichment once capture runs: only for on-device
  // routes that asked for it and are not in quick-edit mode.
  void spawn_focused_hotwords_enrichment() {
    if (enrichment) return;
    if (!config || !config->capture_focused_text_at_start.value_or(false)) return;
    if (config->mode == DictationMode::QuickEdit) return;
    if (backend != InferenceBackend::Local || !route) return;
    FocusedHotwordsStart start{id,
                               context,
                               config->hot_words.value_or(std::vector<std::string>{}),
                               config->focused_hotword_pool.value_or(std::vector<std::string>{}),
                               args.server.platform,
                               oneshot ? FocusedRouteKind::Oneshot : FocusedRouteKind::Streaming};
    enrichment = spawn_focused_hotwords_worker(std::move(start));
    if (enrichment) route->expect_hotword_pool(true);
    apply_focused_hotwords_update();
  }

  // Takes the enrichment's result when it has arrived; never waits.
  void apply_focused_hotwords_update() {
    if (!enrichment) return;
    bool gone = false;
    auto result = poll_focused_hotwords(*enrichment, id, gone);
    if (!result && !gone) return;
    enrichment.reset();
    if (!result) {
      if (route && !hotword_pool_present) route->expect_hotword_pool(false);
      return;
    }
    if (!context && result->context) context = std::move(result->context);
    std::visit(
        [&](auto& u) {
          using U = std::decay_t<decltype(u)>;
          if constexpr (std::is_same_v<U, FocusedHotWords>) {
            if (!route) return;
            const size_t total = u.words.size();
            route->set_hot_words(std::move(u.words));
            KLOG_INFO(kFocusedHotwordsTarget,
                      oneshot ? "Applied focused hot words update to oneshot dictation"
                              : "Applied focused hot words update to streaming dictation",
                      {{"session_id", id}, {"total", total}});
          } else if constexpr (std::is_same_v<U, std::shared_ptr<const HotwordRetrievalPool>>) {
            if (!route || !u) return;
            const size_t size = u->texts.size();
            hotword_pool_present = true;
            route->set_hotword_retrieval_pool(std::move(u));
            KLOG_INFO(kFocusedHotwordsTarget, "Applied focused hot words retrieval pool to oneshot dictation",
                      {{"session_id", id}, {"pool_size", size}});
          }
        },
        result->update);
    if (route && !hotword_pool_present) route->expect_hotword_pool(false);
  }

  // At stop: one last poll, then a worker still running is abandoned.
  void cancel_focused_hotwords_enrichment() {
    apply_focused_hotwords_update();
    if (!enrichment) return;
    cancel_focused_hotwords(*enrichment);
    enrichment.reset();
    if (route && !hotword_pool_present) route->expect_hotword_pool(false);
  }

  // ---- route end ----

  // The final dictation state of the route (or the route's error).
  void finish_route() {
    cancel_focused_hotwords_enrichment();
    dictation_open = false;
    if (!route) return;
    auto route_taken = std::move(route);
    auto r = route_taken->finish();
    if (backend == InferenceBackend::Server) finished_route = std::move(route_taken);
    if (r && r->published) return;
    if (!r && backend == InferenceBackend::Server) {
      // The worker had already ended (and published its final state).
      KLOG_ERROR(kDictationTarget, "Failed to end the dictation gRPC worker's input",
                 {{"session_id", id}, {"error", r.error().display()}});
      end_of_stream_error = std::move(r.error());
      return;
    }
    if (!r) {
      publish_dictation_state_update(args.server.runtime, id, generation, DictationStatus::Error, std::nullopt,
                                     std::nullopt, r.error().display());
      return;
    }
    if (backend == InferenceBackend::Local) {
      std::optional<std::string> language;
      if (r->state)
        for (const auto& t : r->state->transcripts)
          if (t.detected_language) language = t.detected_language;
      run_local_post_processing(post_processing_input(), publish_to_registry(args.server.runtime),
                                r->state.value_or(TranscriptState{}), std::move(r->text), std::move(r->error),
                                std::move(language));
      return;
    }
    if (r->error) {
      publish_dictation_state_update(args.server.runtime, id, generation, DictationStatus::Error, r->state,
                                     r->text, r->error);
      return;
    }
    publish_dictation_completed(args.server.runtime, id, generation, r->state, r->text, r->text);
  }

  // The session's last step: what the finished route still publishes
  // reaches JS through the session's sink, which goes when the session ends.
  void wait_for_route_final_state() {
    if (finished_route) finished_route->wait_for_final_state();
    finished_route.reset();
  }

  LocalPostProcessingInput post_processing_input() const {
    LocalPostProcessingInput in;
    in.session_id = id;
    in.generation = generation;
    in.cancelled = args.cancel_token;
    in.inference_backend = backend;
    in.llm_prompt = post.system_prompt;
    in.llm_user_prompt = post.user_prompt;
    in.llm_prompt_revision = post.prompt_revision;
    in.llm_mode = post.llm_mode;
    if (config) {
      in.context = context;
      in.quick_edit_mode = config->mode == DictationMode::QuickEdit;
      in.user_context = config->user_context;
      in.hot_words = config->hot_words.value_or(std::vector<std::string>{});
      in.spelling = ve::llm_cleanup::english_spelling_preference(config->languages.value_or(std::vector<std::string>{}));
    }
    in.empty_result_diagnostics = dictation_audio_diagnostics_line(id, "empty_result", backend, audio, noise_suppression);
    return in;
  }

  void audio_finish(const JoinedWriters& joined) {
    // The only event that says where the audio is: it goes through the
    // notice sink, which waits for room on the event channel.
    if (auto path = finalize_dictation_audio(id, joined.result))
      if (auto sink = args.server.runtime.runtime_sink->copy())
        sink->emit_session_audio_output_ready(id, generation, SessionKind::Dictation, *path);
  }
};

// ---- commands ----------------------------------------------------------------------

enum class Action { Continue, Stop, SwitchDevice, SameDevice };

struct CommandOutcome {
  Action action = Action::Continue;
  std::optional<ReplySender> kept;  // the Stop's reply
};

void refuse(SessionCommand& c, const std::string& id, std::string_view message) {
  (void)c.reply.try_send(std::unexpected(session_error_invalid_state(id, message)));
}

CommandOutcome handle_command(Session& s, SessionCommand c, InputKind kind) {
  const std::string& id = s.id;
  CommandOutcome out;
  if (kind == InputKind::Replay && !std::holds_alternative<command::Stop>(c.payload) &&
      !std::holds_alternative<command::DictationConfigUpdate>(c.payload)) {
    std::string shown;
    std::visit([&](const auto& p) { append_debug(shown, p); }, c.payload);
    KLOG_WARN(kDictationTarget, fmt::format("Ignoring {} command for dictation checkpoint replay session", shown),
              {{"session_id", id}});
    refuse(c, id, "Command not supported for dictation checkpoint replay sessions");
    return out;
  }
  std::visit(
      [&](auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, command::Pause> || std::is_same_v<P, command::Resume>) {
          constexpr bool pause = std::is_same_v<P, command::Pause>;
          if (kind == InputKind::Wav)
            return refuse(c, id, pause ? "Pause is not supported during wav dictation playback"
                                       : "Resume is not supported during wav dictation playback");
          s.paused.store(pause);
          if (!s.recorder_state.is_error()) s.recorder_state = pause ? RecorderState::paused() : RecorderState::recording();
          KLOG_INFO(kDictationTarget, pause ? "Paused dictation session" : "Resumed dictation session",
                    {{"session_id", id}});
          s.publish_state();
          reply_session_ok(std::move(c.reply), id, s.generation);
        } else if constexpr (std::is_same_v<P, command::Stop>) {
          out.action = Action::Stop;
          out.kept = std::move(c.reply);
        } else if constexpr (std::is_same_v<P, command::SetAudioInputDevice>) {
          if (kind == InputKind::Plugin) return refuse(c, id, "Cannot switch a plugin capture to a system microphone");
          if (kind == InputKind::Wav)
            return refuse(c, id, "Audio input switching is not supported during wav dictation playback");
          if (p.audio_input_device_name == s.device_name) {
            reply_session_ok(std::move(c.reply), id, s.generation);
            out.action = Action::SameDevice;
            return;
          }
          std::string prev, next;
          append_debug(prev, s.device_name);
          append_debug(next, p.audio_input_device_name);
          KLOG_INFO(kDictationTarget, "Switching dictation session audio input device",
                    {{"session_id", id}, {"previous_audio_input_device_name", prev},
                     {"next_audio_input_device_name", next}});
          s.device_name = p.audio_input_device_name;
          out.action = Action::SwitchDevice;
          out.kept = std::move(c.reply);
        } else if constexpr (std::is_same_v<P, command::MeetingConfigUpdate>) {
          refuse(c, id, "Meeting config update is not valid for dictation sessions");
        } else if constexpr (std::is_same_v<P, command::DictationConfigUpdate>) {
          apply_dictation_config_update(s.post, std::move(p.update));
          reply_session_ok(std::move(c.reply), id, s.generation);
        }
      },
      c.payload);
  return out;
}

// ---- capture loops -------------------------------------------------------------------

struct LoopEnd {
  enum Kind { Stopped, InputEnded, PluginFailed } kind = InputEnded;
  std::optional<ReplySender> kept;
  std::optional<kavlo::Error> plugin_error;
};

kavlo::Result<AudioTrackPtr> open_microphone(Session& s) {
  auto& mic = s.args.server.platform->microphone;
  kavlo::Result<AudioTrackPtr> track =
      mic ? create_mic_recorder(*mic, s.device_name) : kavlo::fail("No input device available");
  if (track) return track;
  s.capture.on_recreate(RecreateReason::RecorderInitFailed);
  KLOG_ERROR(kDictationTarget, "Failed to create microphone recorder",
             {{"session_id", s.id}, {"error", track.error().display()}, {"error_type", "recorder_initialization_failed"}});
  std::string text = fmt::format("Failed to create microphone recorder: {}", track.error().display());
  s.set_recorder(RecorderState::failed(RecorderErrorCode::Internal, text));
  s.terminal_timeline();
  return kavlo::fail(text);
}

kavlo::Result<LoopEnd> live_loop(Session& s, AudioTrackPtr plugin_track) {
  const bool plugin = static_cast<bool>(plugin_track);
  const InputKind kind = plugin ? InputKind::Plugin : InputKind::Microphone;
  AudioTrackPtr track = std::move(plugin_track);
  std::optional<std::chrono::steady_clock::time_point> plugin_end;
  std::optional<kavlo::Error> plugin_error;
  LoopEnd end;
  for (;;) {
    // opening
    if (!plugin) {
      auto t = open_microphone(s);
      if (!t) return kavlo::fail(std::move(t.error()));
      track = std::move(*t);
    }
    s.set_recorder(RecorderState::recording());
    s.answer_start_ok();
    if (!plugin) {
      auto first = track->recv_first_chunk();
      if (!first) return kavlo::fail(first.error().to_error());
      if (*first) s.process_mic_chunk(std::move(**first));
    }
    bool reopen = false;
    while (!reopen) {
      std::expected<SessionCommand, kavlo::RecvError> cmd =
          plugin_end ? s.args.commands.recv_timeout(std::chrono::milliseconds(100)) : s.args.commands.try_recv();
      if (cmd) {
        auto o = handle_command(s, std::move(*cmd), kind);
        if (o.action == Action::Stop) {
          KLOG_INFO(kDictationTarget, "Stopping dictation session", {{"session_id", s.id}});
          track->stop();
          if (!plugin) {
            while (auto c = drain_stopped_recorder(*track, s.id)) s.process_mic_chunk(std::move(*c));
          } else {
            for (;;) {
              auto r = track->recv_chunk();
              if (!r) {
                plugin_error = r.error().to_error();
                break;
              }
              if (!*r) break;
              s.process_mic_chunk(std::move(**r));
            }
          }
          s.audio_line("stop");
          end.kind = plugin_error ? LoopEnd::PluginFailed : LoopEnd::Stopped;
          end.kept = std::move(o.kept);
          end.plugin_error = std::move(plugin_error);
          return end;
        }
        if (o.action == Action::SameDevice) continue;
        if (o.action == Action::SwitchDevice) {
          track->stop();
          while (auto c = drain_stopped_recorder(*track, s.id)) s.process_mic_chunk(std::move(*c));
          reply_session_ok(std::move(*o.kept), s.id, s.generation);
          track.reset();
          reopen = true;
          continue;
        }
      }
      if (plugin_end) {
        if (std::chrono::steady_clock::now() - *plugin_end >= std::chrono::seconds(2)) {
          end.kind = LoopEnd::PluginFailed;
          end.plugin_error = plugin_error ? std::move(*plugin_error)
                                          : kavlo::Error("Plugin ended audio without completing the capture control handshake");
          return end;
        }
        continue;
      }
      auto r = track->recv_chunk();
      if (r && *r) {
        s.process_mic_chunk(std::move(**r));
      } else if (r) {
        if (plugin) {
          plugin_end = std::chrono::steady_clock::now();
        } else {
          s.capture.on_recreate(RecreateReason::StreamEof);
          KLOG_WARN(kDictationTarget, "Microphone recorder stream EOF, retry...", {{"session_id", s.id}});
          track.reset();
          reopen = true;
        }
      } else {
        if (plugin) {
          plugin_error = r.error().to_error();
          plugin_end = std::chrono::steady_clock::now();
        } else {
          s.capture.on_recreate(RecreateReason::RecvError);
          KLOG_ERROR(kDictationTarget, "Error receiving audio chunk, recreating microphone recorder...",
                     {{"session_id", s.id}, {"error", r.error().display()}});
          track.reset();
          reopen = true;
        }
      }
    }
  }
}

kavlo::Result<LoopEnd> wav_loop(Session& s, const WavSamples& wav) {
  LoopEnd end;
  uint64_t p = 0, k = 0;
  const auto start = std::chrono::steady_clock::now();
  const uint64_t n = wav.samples.size();
  bool stop = false;
  while (p < n && !stop) {
    const uint64_t target_ns = p * 1'000'000'000ULL / wav.sample_rate;
    for (;;) {
      auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
      if (static_cast<uint64_t>(elapsed.count()) >= target_ns) break;
      auto wait = std::min<std::chrono::nanoseconds>(std::chrono::nanoseconds(target_ns - elapsed.count()),
                                                     std::chrono::milliseconds(20));
      auto cmd = s.args.commands.recv_timeout(wait);
      if (!cmd) {
        if (cmd.error() == kavlo::RecvError::Disconnected) {
          stop = true;
          break;
        }
        continue;
      }
      auto o = handle_command(s, std::move(*cmd), InputKind::Wav);
      if (o.action == Action::Stop) {
        end.kind = LoopEnd::Stopped;
        end.kept = std::move(o.kept);
        stop = true;
        break;
      }
    }
    if (stop) break;
    const uint64_t len = std::min<uint64_t>(4096, n - p);
    ve::AudioChunk c;
    c.samples.assign(wav.samples.begin() + static_cast<std::ptrdiff_t>(p),
                     wav.samples.begin() + static_cast<std::ptrdiff_t>(p + len));
    c.index = k;
    c.timestamp_ns = s.base_timestamp_ns + target_ns;
    c.sample_rate = wav.sample_rate;
    s.process_mic_chunk(std::move(c));
    k += 1;
    p += 4096;
  }
  s.audio_line("stop");
  return end;
}

kavlo::Result<LoopEnd> replay_loop(Session& s, ve::AudioTrack& track) {
  LoopEnd end;
  std::optional<RateLimiter> limiter;
  if (s.args.replay && s.args.replay->rate_limit_hz.value_or(0) > 0) limiter.emplace(*s.args.replay->rate_limit_hz);
  for (;;) {
    if (limiter) limiter->take();
    if (auto cmd = s.args.commands.try_recv()) {
      auto o = handle_command(s, std::move(*cmd), InputKind::Replay);
      if (o.action == Action::Stop) {
        KLOG_INFO(kDictationTarget, "Stopping dictation checkpoint replay session", {{"session_id", s.id}});
        track.stop();
        if (s.backend == InferenceBackend::Server && s.route) s.finish_route();
        reply_session_ok(std::move(*o.kept), s.id, s.generation);
        end.kind = LoopEnd::Stopped;
        return end;
      }
    }
    auto r = track.recv_chunk();
    if (!r) return kavlo::fail(r.error().to_error());
    if (!*r) {
      KLOG_INFO(kDictationTarget, "Dictation checkpoint replay audio completed", {{"session_id", s.id}});
      end.kind = LoopEnd::InputEnded;
      return end;
    }
    s.process_mic_chunk(std::move(**r));
  }
}

// ---- the loop ----------------------------------------------------------------------------

kavlo::Result<std::unique_ptr<ve::AudioTrack>> load_replay(Session& s) {
  auto paths = checkpoint_file_paths(s.args.replay->checkpoint);
  if (auto bad = validate_checkpoint(paths, 1)) return kavlo::fail(bad->to_error());
  auto info = read_flac_stream_info(paths.audio);
  if (!info) return kavlo::fail(std::move(info.error()));
  if (info->sample_rate != 16000 || info->bits_per_sample != 16)
    return kavlo::fail(fmt::format("Dictation checkpoint audio must be 16000 Hz 16-bit mono FLAC, found {} Hz {}-bit",
                                   info->sample_rate, info->bits_per_sample));
  auto meta = read_checkpoint_metadata(paths);
  if (!meta) {
    KLOG_ERROR(kDictationTarget, "Failed to load dictation replay checkpoint metadata",
               {{"error", meta.error().display()}});
    return kavlo::fail(std::move(meta.error()));
  }
  KLOG_INFO(kDictationTarget, "Loaded dictation replay checkpoint",
            {{"session_id", s.id}, {"checkpoint_session_id", meta->session_id},
             {"checkpoint_start_timestamp", meta->start_timestamp}});
  auto track = ve::record::open_mono_replay_track(paths.audio);
  if (!track) {
    KLOG_ERROR(kDictationTarget, "Failed to create dictation checkpoint replay recorder",
               {{"error", track.error().display()}});
    return kavlo::fail(std::move(track.error()));
  }
  return std::unique_ptr<ve::AudioTrack>(std::move(*track));
}

kavlo::Status start_route(Session& s) {
  if (s.backend == InferenceBackend::Server) {
    KLOG_INFO(kDictationTarget, "Starting dictation gRPC worker", {{"session_id", s.id}});
    if (!s.config) return kavlo::fail("Missing dictation_config for dictation session");
  }
  DictationRouteRequest req{s.id,
                            s.generation,
                            s.backend,
                            s.oneshot,
                            s.config && s.config->local_model ? *s.config->local_model : LocalAsrModel::Qwen3Asr,
                            s.config,
                            s.session_mode == SessionMode::Replay,
                            [registry = s.args.server.runtime, id = s.id, generation = s.generation](
                                DictationLifecyclePhase phase, const std::optional<AsrFinalizationMetrics>& metrics) {
                              publish_lifecycle_phase(registry, id, generation, phase, metrics,
                                                      dictation_event_timestamp_ms());
                            },
                            &s.args.start,
                            &s.args.server};
  auto route = current_route_factory()(req);
  publish_dictation_state_update(s.args.server.runtime, s.id, s.generation, DictationStatus::Recording);
  s.dictation_open = true;
  if (route) {
    s.route = std::move(*route);
    return {};
  }
  if (route.error().code() != kRouteUnavailableCode) return kavlo::fail(std::move(route.error()));
  // No recognition here: capture, processing and writing go on, and the
  // dictation reports why it has no transcript.
  KLOG_WARN(kDictationTarget, "Dictation route unavailable",
            {{"session_id", s.id}, {"error", route.error().display()}, {"error_type", "route_unavailable"}});
  publish_dictation_error(s.args.server.runtime, s.id, s.generation,
                          s.backend == InferenceBackend::Local ? DictationErrorCode::LocalModelUnavailable
                                                               : DictationErrorCode::IncompleteTranscript,
                          std::nullopt, route.error().display());
  s.route_error = std::move(route.error());
  return {};
}

kavlo::Status dictation_session_loop(Session& s) {
  auto& a = s.args;
  const bool wav = s.config && s.config->audio_input_wav;
  const bool plugin = a.start.plugin_audio_input.has_value();
  if (!a.replay && !plugin && !wav) {
    auto& perms = a.server.platform->permissions;
    Check check;
    check.session_id = s.id;
    check.request_microphone_permission = true;
    bool granted = perms && perms->check(check).microphone_permission;
    if (!granted) {
      KLOG_ERROR(kDictationTarget, "Microphone permission not granted",
                 {{"permission_type", "microphone"}, {"error_type", "permission_denied"}});
      return kavlo::fail("Microphone permission is required to start dictation");
    }
    KLOG_INFO(kDictationTarget, "Microphone permission granted, proceeding with dictation session",
              {{"permission_type", "microphone"}});
  }
  KLOG_INFO(kDictationTarget, "Checking permissions for dictation session", {{"session_id", s.id}});

  std::unique_ptr<ve::AudioTrack> replay_track;
  if (a.replay) {
    auto t = load_replay(s);
    if (!t) return kavlo::fail(std::move(t.error()));
    replay_track = std::move(*t);
  }
  // A WAV file that cannot be read ends the session once it has started
  // (below); no route is started for it.
  std::optional<kavlo::Result<WavSamples>> wav_samples;
  if (wav) wav_samples = read_dictation_wav(*s.config->audio_input_wav);
  if (wav_samples && !*wav_samples)
    s.dictation_open = true;
  else if (auto st = start_route(s); !st)
    return st;

  std::string output_shown;
  append_debug(output_shown, a.start.audio_output);
  KLOG_INFO(kDictationTarget, "Starting dictation session",
            {{"session_id", s.id}, {"user_id", a.identity.app_user_id},
             {"device_id", a.identity.device_id.value_or("")}, {"audio_output", output_shown}});

  std::optional<std::string> checkpoint_audio;
  std::optional<std::string> folder = s.config ? s.config->checkpoint : std::nullopt;
  if (!folder) folder = a.start.checkpoint;
  if (folder) {
    auto paths = checkpoint_file_paths(*folder);
    if (auto st = create_checkpoint_folder(paths.folder); !st) return st;
    CheckpointMetadata meta{s.id, s.generation, s.base_timestamp_ns, a.start.num_bands, CheckpointKind::Dictation};
    if (auto st = write_checkpoint_metadata(paths, meta); !st) return st;
    KLOG_INFO(kDictationTarget, fmt::format("Created dictation checkpoint folder: {}", *folder));
    s.capture.checkpoint_lifecycle = CheckpointLifecycle::FolderCreated;
    checkpoint_audio = paths.audio.string();
  } else {
    s.capture.checkpoint_lifecycle = CheckpointLifecycle::NotConfigured;
  }
  DictationSessionInfo info{s.id, s.session_mode, s.config ? s.config->mode : std::nullopt};
  start_dictation_writers(info, a.start.audio_output, checkpoint_audio, s.senders, s.threads);

  if (replay_track) {
    s.set_recorder(RecorderState::recording());
    s.answer_start_ok();
    s.spawn_focused_hotwords_enrichment();
    auto end = replay_loop(s, *replay_track);
    if (!end) return kavlo::fail(std::move(end.error()));
    if (end->kind == LoopEnd::InputEnded) {
      s.flush_pending_dictation_audio();
      s.audio_line("replay_complete");
      s.finish_route();
    } else {
      s.route.reset();  // a stopped replay has no final transcript
    }
    auto joined = join_audio_output_writer(s.id, s.generation, s.senders, s.threads, std::nullopt);
    s.audio_finish(joined);
    s.wait_for_route_final_state();
    if (joined.error) return kavlo::fail(std::move(*joined.error));
    if (s.end_of_stream_error) return kavlo::fail(std::move(*s.end_of_stream_error));
    return {};
  }

  if (wav) {
    KLOG_INFO(kDictationTarget, "Running dictation from wav input",
              {{"session_id", s.id}, {"wav_path", *s.config->audio_input_wav}});
    s.set_recorder(RecorderState::recording());
    s.answer_start_ok();
    auto& samples = *wav_samples;
    if (!samples) return kavlo::fail(std::move(samples.error()));
    s.spawn_focused_hotwords_enrichment();
    auto end = wav_loop(s, *samples);
    if (!end) return kavlo::fail(std::move(end.error()));
    s.flush_pending_dictation_audio();
    s.finish_route();
    auto joined = join_audio_output_writer(s.id, s.generation, s.senders, s.threads, std::move(end->kept));
    s.audio_finish(joined);
    s.wait_for_route_final_state();
    if (joined.error) return kavlo::fail(std::move(*joined.error));
    if (s.end_of_stream_error) return kavlo::fail(std::move(*s.end_of_stream_error));
    return {};
  }

  AudioTrackPtr plugin_track;
  if (plugin) {
    const auto& in = *a.start.plugin_audio_input;
    uint64_t origin = s.now_ns();
    auto t = ve::record::open_plugin_audio_track({in.port, in.sample_rate, in.token}, origin);
    if (!t) return kavlo::fail(std::move(t.error()));
    plugin_track = AudioTrackPtr(std::move(*t));
  }
  s.spawn_focused_hotwords_enrichment();
  auto end = live_loop(s, std::move(plugin_track));
  if (!end) return kavlo::fail(std::move(end.error()));

  // live stop sequence
  s.flush_pending_dictation_audio();
  s.capture.terminal_event_ns = s.now_ns();
  std::optional<kavlo::Error> plugin_failure;
  if (end->kind == LoopEnd::PluginFailed) {
    plugin_failure = kavlo::Error(fmt::format("Hardware audio input failed: {}", end->plugin_error->display()));
    if (a.cancel_token) a.cancel_token->store(true);
    s.set_recorder(RecorderState::failed(RecorderErrorCode::Internal, plugin_failure->message()));
  }
  if (s.backend == InferenceBackend::Server) s.finish_route();
  auto joined = join_audio_output_writer(s.id, s.generation, s.senders, s.threads, std::move(end->kept));
  if (s.backend == InferenceBackend::Local && !plugin_failure) s.finish_route();
  s.route.reset();
  s.audio_finish(joined);
  if (s.capture.checkpoint_lifecycle == CheckpointLifecycle::Unknown ||
      s.capture.checkpoint_lifecycle == CheckpointLifecycle::FolderCreated)
    s.capture.checkpoint_lifecycle = joined.error ? CheckpointLifecycle::WritersFailed : CheckpointLifecycle::WritersFinalized;
  s.terminal_timeline();
  s.wait_for_route_final_state();
  if (joined.error) return kavlo::fail(std::move(*joined.error));
  if (plugin_failure) return kavlo::fail(std::move(*plugin_failure));
  if (s.end_of_stream_error) return kavlo::fail(std::move(*s.end_of_stream_error));
  return {};
}

kavlo::Status build_pipeline(Session& s) {
  auto vad = models::vad::SileroVad::create(1);
  if (!vad) return kavlo::fail(std::move(vad.error()));
  auto ns = models::ns::GtcrnNoiseSuppressor::create();
  if (!ns) return kavlo::fail(std::move(ns.error()));
  s.stage.vad = std::make_unique<pp::SileroSpeechDetector>(std::move(*vad));
  s.stage.suppressor = std::move(*ns);
  s.spectrum = std::make_unique<ve::spectrum::SpectrumAnalyzer>(
      ve::spectrum::SpectrumConfig{1024, s.args.start.num_bands, 16000, 1.0f});
  auto converter = Resampler::create(ve::sync::dictation_converter_config(48000));
  if (!converter) return kavlo::fail(std::move(converter.error()));
  s.resampler = std::move(*converter);
  return {};
}

}  // namespace

kavlo::Status dictation_session_run(DictationSessionArgs args) {
  auto span = kavlo::trace::start_span(kavlo::log::Level::Info, kDictationTarget, "dictation_session_run",
                                       {{"session_id", args.session_id},
                                        {"user_id", args.identity.app_user_id},
                                        {"device_id", args.identity.device_id.value_or("")}});
  auto in_span = span.enter();
  Session s(args);
  s.id = args.session_id;
  s.generation = args.generation;
  s.config = args.start.dictation_config ? &*args.start.dictation_config : nullptr;
  if (s.config) s.context = s.config->context;
  s.session_mode = args.replay ? SessionMode::Replay : SessionMode::Live;
  s.backend = s.config && s.config->inference_backend == InferenceBackend::Local ? InferenceBackend::Local
                                                                                 : InferenceBackend::Server;
  s.oneshot = s.backend == InferenceBackend::Local && s.config->streaming == false;
  s.device_name = args.start.audio_input_device_name;
  s.capture.replay_clock = args.replay.has_value();
  s.base_timestamp_ns = s.now_ns();
  if (s.config) {
    s.post.system_prompt = s.config->llm_prompt;
    s.post.user_prompt = s.config->llm_user_prompt;
    s.post.prompt_revision = s.config->llm_prompt_revision;
  }
  std::string streaming;
  append_debug(streaming, s.config ? s.config->streaming : std::nullopt);
  KLOG_INFO(kDictationTarget, "Dictation session created",
            {{"session_id", s.id}, {"backend", s.backend == InferenceBackend::Local ? "Local" : "Server"},
             {"streaming_config", streaming}, {"oneshot_mode", s.oneshot}});

  kavlo::Status result = build_pipeline(s);
  if (result) {
    KLOG_INFO(kDictationTarget, "Starting dictation session", {{"session_id", s.id}});
    s.audio_line("start");
    s.timeline("start");
    result = dictation_session_loop(s);
  }
  if (!result) {
    KLOG_ERROR(kDictationTarget, "Failed to run dictation session",
               {{"session_id", s.id}, {"error", result.error().display()}, {"error_type", "session_run_failed"}});
    // A replay names what is wrong with its checkpoint as a meeting replay does.
    ReplayFailure failure{SessionErrorCode::Internal, RecorderErrorCode::Internal, result.error().display()};
    if (args.replay) failure = classify_replay_failure(result.error());
    if (!args.start_reply.answered())
      args.start_reply.send(std::unexpected(session_error_new(s.id, failure.code, result.error().display())));
    s.set_recorder(RecorderState::failed(failure.recorder_code, failure.recorder_message));
    if (s.dictation_open) {
      // The dictation ends with the session's error, as a failed route's would.
      s.cancel_focused_hotwords_enrichment();
      s.route.reset();
      s.dictation_open = false;
      publish_dictation_state_update(args.server.runtime, s.id, s.generation, DictationStatus::Error, std::nullopt,
                                     std::nullopt, result.error().display());
    }
  }
  return result;
}

kavlo::Status DictationSessionBodies::dictation_session_run(DictationSessionArgs args) {
  return session_runtime::dictation_session_run(std::move(args));
}

kavlo::Status DictationSessionBodies::recording_session_main(RecordingSessionArgs args) {
  return unavailable_session_bodies()->recording_session_main(std::move(args));
}

kavlo::Status DictationSessionBodies::replay_session_run(ReplaySessionArgs args) {
  return unavailable_session_bodies()->replay_session_run(std::move(args));
}

}  // namespace vantro::session_runtime
