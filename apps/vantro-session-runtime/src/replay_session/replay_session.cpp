// The replay body: refusals and checkpoint checks, the pipeline replay with
// its commands, pacing and drain, and the link to the backend meeting
// worker. The local offline replay lives in local_offline.cpp.
#include "vantro/session_runtime/replay_session/replay_session.hpp"

#include <chrono>
#include <variant>

#include <fmt/format.h>

#include "kavlo/base/log.hpp"
#include "kavlo/base/trace.hpp"
#include "kavlo/base/utf8.hpp"
#include "replay_internal.hpp"
#include "vantro/session_runtime/backend/endpoint.hpp"
#include "vantro/session_runtime/state/runtime_state.hpp"
#include "vantro/session_runtime/worker_utils/rate_limiter.hpp"
#include "vantro/voice_engine/codec/flac_workers.hpp"
#include "vantro/voice_engine/preprocess/audio_preprocessor.hpp"
#include "vantro/voice_engine/record/file.hpp"
#include "vantro/voice_engine/sync/track_syncer.hpp"

namespace vantro::session_runtime {

namespace {
namespace ve = voice_engine;
namespace codec = voice_engine::codec;
using ve::preprocess::AudioPreprocessor;
using ve::preprocess::PreprocessedBlock;
using ve::sync::AudioTrackSyncer;
constexpr const char* T = kReplayTarget;

// Error is left out on purpose of the callers' logic: they test for it separately, because it
// fails the replay while these two end it normally.
bool is_terminal(MeetingWorkerStatus s) {
  return s == MeetingWorkerStatus::Completed || s == MeetingWorkerStatus::Incomplete;
}

// ---- the meeting worker link ---------------------------------------------------------

void start_replay_meeting_worker(ReplayRun& r, uint64_t loaded_chunks) {
  // Connects the replay to the backend. Each failure in here is only logged and leaves
  // r.state.meeting empty, which the later steps read as "no worker", so the audio is still
  // replayed and written.
  const Replay& rp = r.args.replay;
  auto disabled = [&](const kavlo::Error& e) {
    KLOG_WARN(T, "Meeting gRPC disabled due to invalid meeting_config",
              {{"session_id", r.state.session_id}, {"error", e.display()}});
  };
  auto url = backend::ostrel_grpc_url_from_env();
  if (!url) return disabled(url.error());
  auto routes = meeting_routes();
  if (!routes) return disabled(kavlo::Error("the meeting backend worker is not available in this build"));
  MeetingRouteRequest req;
  req.session_id = r.state.session_id;
  req.generation = r.state.generation;
  req.config = *rp.meeting_config;
  // Must follow the copy of the config, which would otherwise overwrite the people chosen for the
  // replay.
  req.config.people = replay_people(r.paths, rp.meeting_config);
  req.identity = r.args.identity;
  req.capture_incomplete = std::make_shared<std::atomic<bool>>(false);  // a replay never sets it
  // The sink shares the capture_incomplete flag with the request, so the flag has to be created
  // before the sink.
  req.local_sink = LocalMeetingEventSink{req.session_id, req.generation, r.registry,
                                         std::make_shared<std::atomic<uint64_t>>(0), req.capture_incomplete};
  req.grpc_url = *url;
  req.otel_carrier = rp.otel_carrier;
  req.recorder_context = r.args.server.recorder_context;
  req.connection_flag = r.args.server.connection_flag;
  // The replay marker: a replay is uploaded as one file, with the
  // checkpoint's chunk count and whether the user asked for the rerun.
  req.oneshot = true;
  // The count comes from the opened tracks, before any audio has been delivered.
  req.expected_chunk_count = loaded_chunks;
  req.force_rerun = rp.workflow_intent == ReplayWorkflowIntent::ManualRerun;
  auto started = routes->start_backend(req);
  if (!started) return disabled(started.error());
  // Set only after a successful start. From here on block delivery, status polls, end of stream
  // and the final wait take the worker into account.
  r.state.meeting = std::move(*started);
}

// Appends the session's stored meeting error to the base text, as in "base: text". A missing text,
// or one of only white space, leaves the base message alone.
kavlo::Error replay_worker_error(const ReplayRun& r, std::string base) {
  if (auto text = session_registry_meeting_error(r.registry, r.state.session_id))
    if (!kavlo::trim_unicode_space(*text).empty()) return kavlo::Error(fmt::format("{}: {}", base, *text));
  return kavlo::Error(std::move(base));
}

// Nothing pending (or no worker), a final status, or the closed channel.
kavlo::Result<std::optional<MeetingWorkerStatus>> poll_replay_worker_status(ReplayRun& r) {
  auto& m = r.state.meeting;
  if (!m || !m->poll_status) return std::nullopt;
  // The answer is nested: an empty outer value means nothing is pending, and an empty inner value
  // means the channel has closed, which is an error. Otherwise **got is the status.
  auto got = m->poll_status();
  if (!got) return std::nullopt;
  if (!*got) return kavlo::fail("Replay meeting worker completion signal disconnected unexpectedly");
  // A final status is consumed here: remember it for the final wait.
  if (is_terminal(**got) || **got == MeetingWorkerStatus::Error) r.final_status = **got;
  return std::optional<MeetingWorkerStatus>(**got);
}

kavlo::Status process_replay_block(ReplayRun& r, const PreprocessedBlock& b, codec::FlacWorkers& writers) {
  // Counts a full block of time even when the block is partly padding, so the elapsed time moves
  // in steps of kReplayBlockNanos.
  r.elapsed_ns += kReplayBlockNanos;
  KLOG_DEBUG(T, fmt::format("Processing replay chunk {} for session {}", r.sequence_id, r.state.session_id));
  // The padding of the last block is not part of the checkpoint.
  const size_t n = std::min(b.real_samples, b.mic_samples.size());
  // Both channels are cut to the same length n, taken from the number of real samples and capped
  // by the microphone buffer.
  auto mic16 = samples_to_pcm16(std::span<const float>(b.mic_samples.data(), n));
  auto sys16 = samples_to_pcm16(std::span<const float>(b.sys_samples.data(), n));
  auto& m = r.state.meeting;
  // With a live backend the samples are needed twice, so the writer gets copies here; without one
  // they are moved to the writer. The writer's send result is ignored in both cases, while a
  // failed backend send ends the replay.
  if (m && m->backend.valid()) {
    (void)writers.intermediate_tx.send({mic16, sys16, b.mic_vad, b.sys_vad});
    if (!m->backend.send(BackendMeetingAudio{pcm16_to_le_bytes(mic16), pcm16_to_le_bytes(sys16), r.sequence_id}))
      return kavlo::failf("Replay meeting worker exited before replay audio chunk {} could be delivered", r.sequence_id);
  } else {
    (void)writers.intermediate_tx.send({std::move(mic16), std::move(sys16), b.mic_vad, b.sys_vad});
  }
  // Raised only after delivery, so numbering starts at 0: three delivered blocks carry 0, 1 and 2
  // and leave the counter at 3. A block the backend did not take keeps its number for the error
  // message.
  ++r.sequence_id;
  return {};
}

// Tells the worker that no more audio follows. It polls first, because a worker that has already
// completed needs no signal and must not turn the replay into a failure, whereas one that ended in
// error does.
kavlo::Status deliver_replay_end_of_stream(ReplayRun& r) {
  auto status = poll_replay_worker_status(r);
  if (!status) return kavlo::fail(std::move(status.error()));
  if (*status && is_terminal(**status)) return {};
  if (*status && **status == MeetingWorkerStatus::Error)
    return kavlo::fail(replay_worker_error(r, "Replay meeting worker exited with error before end_of_stream"));
  // An earlier poll may have seen the worker finish already.
  if (r.final_status && is_terminal(*r.final_status)) return {};
  auto& m = r.state.meeting;
  if (!m) return {};
  // Stays true when the worker offers neither signal, so that case passes as delivered.
  bool sent = true;
  // One signal is sent, not both: end_of_stream is preferred, and the recorder stop is the
  // fallback. The fallback takes seconds, so 1,500,000,000 ns of replayed audio is passed as 1.5.
  if (m->end_of_stream)
    sent = m->end_of_stream();
  else if (m->stopped.worker_recorder_stopped)
    sent = m->stopped.worker_recorder_stopped(double(r.elapsed_ns) / 1e9);
  if (!sent) return kavlo::fail("Replay meeting worker exited before end_of_stream could be delivered");
  return {};
}

// Blocks until the worker has its result and turns that into the status of the replay. Without a
// worker, or without a finish function, there is nothing to wait for.
kavlo::Status wait_for_replay_worker(ReplayRun& r) {
  auto& m = r.state.meeting;
  if (!m || !m->finish) return {};
  const std::string& id = r.state.session_id;
  // A final status seen by an earlier poll has already left the channel, so it is used here
  // instead of waiting for a second one.
  std::optional<MeetingWorkerStatus> status = r.final_status;
  if (!status) {
    KLOG_INFO(T, "Waiting for meeting gRPC worker to complete...", {{"session_id", id}});
    // Everything is delivered: the input closes, the worker drains to its result.
    m->backend = {};
    // Comes after the backend sender has been dropped, since the worker drains towards its result
    // once its input is closed.
    auto got = m->finish();
    if (!got) {
      KLOG_DEBUG(T, "Meeting worker ended without a status", {{"session_id", id}, {"error", got.error().display()}});
      return kavlo::fail("Meeting gRPC worker completion channel disconnected");
    }
    status = *got;
  }
  switch (*status) {
    case MeetingWorkerStatus::Completed:
      KLOG_INFO(T, "Meeting gRPC worker completed successfully", {{"session_id", id}});
      return {};
    // An incomplete transcript is recoverable and so counts as success, just as Completed does.
    case MeetingWorkerStatus::Incomplete:
      KLOG_INFO(T, "Meeting gRPC worker finished with an incomplete transcript (recoverable)", {{"session_id", id}});
      return {};
    case MeetingWorkerStatus::Error:
      return kavlo::fail(replay_worker_error(r, "Meeting gRPC worker finished with error"));
    // A status that is not final is not expected after finish() and fails the replay.
    default:
      return kavlo::failf("Meeting gRPC worker finished with unexpected status: {}", debug_text(*status));
  }
}

// ---- commands -------------------------------------------------------------------------

void ack(ReplySender& reply, const ReplayRun& r) {
  (void)reply.try_send(SessionCallResult{r.state.session_id, r.state.generation});
}

// Answers with an invalid-state error. The result of try_send is dropped, so a caller that no
// longer listens does not disturb the replay.
void refuse(ReplySender& reply, const ReplayRun& r, std::string_view message) {
  (void)reply.try_send(std::unexpected(session_error_invalid_state(r.state.session_id, message)));
}

// ---- the pipeline replay ----------------------------------------------------------------

struct Pipeline {
  // Both pointers start empty and are filled in turn by run_pipeline_replay; the loop and the tail
  // flush dereference them unchecked, so they run only after both exist.
  std::unique_ptr<AudioTrackSyncer> syncer;
  std::unique_ptr<AudioPreprocessor> pre;
};

// After a failure: the writers' channels close and their threads finish on
// their own; what they wrote is not the result of the run.
void abandon_writers(codec::FlacWorkers& w) {
  w.checkpoint_tx = {};
  w.intermediate_tx = {};
}

// Waits for a writer thread. An exception that comes out of join() becomes an ordinary failure
// with the given text, while an error the writer returned itself passes through unchanged.
template <typename T>
kavlo::Result<T> join_writer(codec::WorkerThread<kavlo::Result<T>>& t, const char* panicked) {
  try {
    return t.join();
  } catch (...) {
    return kavlo::fail(panicked);
  }
}
kavlo::Status join_writer(codec::WorkerThread<kavlo::Status>& t, const char* panicked) {
  try {
    return t.join();
  } catch (...) {
    return kavlo::fail(panicked);
  }
}

// Decides what follows the loop. Only Completed waits for the worker's result; Stopped returns
// without waiting, and FinishedEarly means the worker's final status is already known.
enum class LoopEnd { Completed, Stopped, FinishedEarly };

// The end of the replay audio: what the converters still hold back goes out
// as the last blocks, so the end of the checkpoint reaches every consumer.
kavlo::Status process_replay_tail(ReplayRun& r, Pipeline& p, codec::FlacWorkers& writers) {
  // Stops at the first block that cannot be delivered, leaving the rest of the tail unsent.
  for (const auto& b : ve::preprocess::replay_flush_synced_tail(*p.syncer, *p.pre))
    if (auto st = process_replay_block(r, b, writers); !st) return st;
  return {};
}

// Each pass handles at most one command, then polls the worker, then delivers at most one block.
// It ends on Stop, on a worker that finishes or fails, on a delivery error, or when no synced
// block is left.
kavlo::Result<LoopEnd> replay_loop(ReplayRun& r, Pipeline& p, codec::FlacWorkers& writers) {
  const Replay& rp = r.args.replay;
  const std::string& id = r.state.session_id;
  std::optional<RateLimiter> limiter;
  // A missing rate, or one that is not above zero, leaves the limiter empty and the replay runs as
  // fast as it can.
  if (rp.rate_limit_hz.value_or(0) > 0) limiter.emplace(*rp.rate_limit_hz);
  for (;;) {
    // Paces whole passes, and with them the blocks. The draining after Stop and the tail flush do
    // not go through the limiter.
    if (limiter) limiter->take();
    if (auto c = r.args.commands.try_recv()) {
      if (auto* u = std::get_if<command::MeetingConfigUpdate>(&c->payload)) {
        // The update is acknowledged even when there is no worker to pass it to.
        if (r.state.meeting && r.state.meeting->config_update) r.state.meeting->config_update(u->update);
        ack(c->reply, r);
      } else if (std::holds_alternative<command::Stop>(c->payload)) {
        KLOG_INFO(T, fmt::format("Stopping replay session: {}", id));
        // Stop still delivers what was already taken in. The order matters: stop the tracks, drain
        // the synced blocks, flush the tail, and only then signal the end of the stream, since
        // audio must not follow that signal.
        p.syncer->stop_tracks();
        // What the syncer and the preprocessor still hold.
        while (auto b = ve::preprocess::replay_pull_synced_block(*p.syncer, *p.pre))
          if (auto st = process_replay_block(r, *b, writers); !st) return kavlo::fail(std::move(st.error()));
        if (auto st = process_replay_tail(r, p, writers); !st) return kavlo::fail(std::move(st.error()));
        if (auto st = deliver_replay_end_of_stream(r); !st) return kavlo::fail(std::move(st.error()));
        // Sent last, so a positive answer to Stop means that the remaining audio and the end of
        // stream went out. If one of the steps fails, the function returns before this reply.
        ack(c->reply, r);
        return LoopEnd::Stopped;
      } else {
        std::string shown;
        std::visit([&](const auto& v) { append_debug(shown, v); }, c->payload);
        KLOG_WARN(T, fmt::format("Ignoring {} command for replay session", shown));
        refuse(c->reply, r, "Command not supported for replay sessions");
      }
    }
    // Polled before the next block is pulled, so a worker that has finished is noticed here and
    // not as a failed send.
    auto status = poll_replay_worker_status(r);
    if (!status) return kavlo::fail(std::move(status.error()));
    if (*status && is_terminal(**status)) {
      KLOG_INFO(T,
                "Replay meeting worker reached a terminal status before replay audio finished; stopping replay early",
                {{"session_id", id}});
      // Makes run_pipeline_replay skip the stored analyses. This exit also leaves out the tail and
      // the end-of-stream signal, as the worker wants no more input.
      r.state.worker_finished_early = true;
      return LoopEnd::FinishedEarly;
    }
    if (*status && **status == MeetingWorkerStatus::Error)
      return kavlo::fail(replay_worker_error(r, "Replay meeting worker exited with error before replay completed"));
    if (auto b = ve::preprocess::replay_pull_synced_block(*p.syncer, *p.pre)) {
      if (auto st = process_replay_block(r, *b, writers); !st) return kavlo::fail(std::move(st.error()));
      continue;
    }
    // Reached when the syncer has no further block. The tail goes out before the end of stream, or
    // the last audio would arrive after the signal.
    if (auto st = process_replay_tail(r, p, writers); !st) return kavlo::fail(std::move(st.error()));
    KLOG_INFO(T, "Replay session completed - all audio chunks processed");
    if (auto st = deliver_replay_end_of_stream(r); !st) return kavlo::fail(std::move(st.error()));
    return LoopEnd::Completed;
  }
}

// Sets up the tracks, worker, writers, syncer and preprocessor, runs the loop, then closes and
// joins the writers before it waits for the worker. Failures during setup return before the
// success reply.
kavlo::Status run_pipeline_replay(ReplayRun& r) {
  const Replay& rp = r.args.replay;
  // Decoded whole into memory; the tracks hand out chunks without touching the file.
  auto tracks = ve::record::open_stereo_replay_tracks(r.paths.audio, ve::record::kStereoReplayChunkFrames);
  if (!tracks) {
    KLOG_ERROR(T, "Failed to create replay recorders", {{"error", tracks.error().display()}});
    return kavlo::fail(std::move(tracks.error()));
  }
  if (rp.meeting_config) start_replay_meeting_worker(r, tracks->chunk_count);

  std::optional<std::filesystem::path> output;
  if (rp.audio_output) output = std::filesystem::path(*rp.audio_output);
  auto spawned = codec::spawn_flac_workers(output, std::nullopt);
  if (!spawned) return kavlo::fail(std::move(spawned.error()));
  codec::FlacWorkers writers = std::move(*spawned);

  Pipeline p;
  // Takes the two tracks over by move; the chunk count was read for the worker before this.
  auto syncer = AudioTrackSyncer::create(std::move(tracks->microphone), std::move(tracks->system));
  if (!syncer) {
    const kavlo::Error& e = syncer.error();
    KLOG_ERROR(T, "Failed to create audio syncer", {{"error", e.display()}});
    // A missing first microphone chunk gets its own error code in the published state, so it can
    // be told apart from other syncer failures, which are reported as Internal.
    const bool no_mic = e.code() == ve::sync::kInitialMicrophoneChunkUnavailable;
    r.state.recorder_state =
        RecorderState::failed(no_mic ? RecorderErrorCode::MicrophoneSyncUnavailable : RecorderErrorCode::Internal,
                              fmt::format("Failed to create audio syncer: {}", e.display()));
    // The failed recorder state must be in r.state before this call, which copies it to the
    // registry. The writers are abandoned afterwards, as nothing will be fed to them.
    publish_replay_state(r.state, r.registry);
    abandon_writers(writers);
    return kavlo::fail(std::move(syncer.error()));
  }
  p.syncer = std::move(*syncer);
  // A replay has no output device: no loudspeaker echo is assumed.
  auto pre = AudioPreprocessor::create(rp.num_bands, false);
  if (!pre) {
    KLOG_ERROR(T, "Failed to create audio preprocessor", {{"error", pre.error().display()}});
    r.state.recorder_state = RecorderState::failed(
        RecorderErrorCode::Internal, fmt::format("Failed to create audio preprocessor: {}", pre.error().display()));
    publish_replay_state(r.state, r.registry);
    abandon_writers(writers);
    return kavlo::fail(std::move(pre.error()));
  }
  p.pre = std::move(*pre);

  // From here on the caller counts the replay as started. Later failures are reported through the
  // returned status.
  r.args.reply.send(SessionCallResult{r.state.session_id, r.state.generation});
  KLOG_INFO(T, "Replay session started, processing audio chunks...");

  auto end = replay_loop(r, p, writers);
  if (!end) {
    abandon_writers(writers);
    return kavlo::fail(std::move(end.error()));
  }
  // Both senders must be dropped before the joins: the writer threads finish when their channels
  // close, and a join with an open channel would keep waiting.
  writers.intermediate_tx = {};
  writers.checkpoint_tx = {};
  // The intermediate file is the session audio output of this mode; its
  // loudness figures are not used.
  if (auto inter = join_writer(writers.intermediate, "Replay intermediate FLAC worker panicked"); !inter)
    return kavlo::fail(std::move(inter.error()));
  if (auto ck = join_writer(writers.checkpoint, "Replay checkpoint FLAC worker panicked"); !ck)
    return kavlo::fail(std::move(ck.error()));
  // Stop does not wait for the backend's result, so the session can end promptly.
  if (*end == LoopEnd::Completed)
    if (auto st = wait_for_replay_worker(r); !st) return st;
  KLOG_INFO(T, fmt::format("Replay session ended, final sequence_id: {}", r.sequence_id));
  // The elapsed time passed on is the audio really delivered, so after a Stop it covers only the
  // part replayed up to then.
  if (!r.state.worker_finished_early)
    replay_meeting_analysis_events(r.args, r.state, r.paths, r.elapsed_ns);
  else
    KLOG_INFO(T, "Skipping meeting analysis replay because offline meeting worker already completed",
              {{"session_id", r.state.session_id}});
  return {};
}

const char* intent_text(ReplayWorkflowIntent i) {
  return i == ReplayWorkflowIntent::ManualRerun ? "manual_rerun" : "missing_snapshot_recovery";
}

// Refuses unusable requests before touching the checkpoint, then validates the files, reads the
// metadata and picks the replay path.
kavlo::Status run(ReplayRun& r) {
  const Replay& rp = r.args.replay;
  KLOG_INFO(T, "Starting replay session",
            {{"session_id", r.state.session_id}, {"workflow_intent", intent_text(rp.workflow_intent)}});
  if (rp.dictation_config && rp.meeting_config)
    return kavlo::fail("Replay cannot include both dictation_config and meeting_config");
  if (rp.dictation_config) return kavlo::fail("Dictation replay must be routed through DictationSessionWorker");
  // Stored in the run because both replay paths read the audio and the analyses through it.
  r.paths = checkpoint_file_paths(rp.checkpoint);
  // The returned value describes a problem, so a set value is the failure and an empty one means
  // the checkpoint passed.
  if (auto bad = validate_checkpoint(r.paths, kReplayChannels)) return kavlo::fail(bad->to_error());
  auto meta = read_checkpoint_metadata(r.paths);
  if (!meta) {
    KLOG_ERROR(T, "Failed to load checkpoint metadata", {{"error", meta.error().display()}});
    return kavlo::fail(std::move(meta.error()));
  }
  KLOG_INFO(T, fmt::format("Loaded checkpoint for session {} (timestamp: {})", meta->session_id, meta->start_timestamp));
  // Only a meeting config that asks for local inference goes offline. A replay without any meeting
  // config takes the pipeline, where no worker is started.
  if (rp.meeting_config && rp.meeting_config->inference_backend == InferenceBackend::Local)
    return run_local_offline_replay(r);
  return run_pipeline_replay(r);
}
}  // namespace

// Builds a fresh state from the replay's own fields. The backend is filled in only when known, and
// otherwise keeps its default.
void publish_replay_state(const ReplaySessionState& state, const SessionRegistry& registry) {
  SessionState s;
  s.generation = state.generation;
  s.session_kind = SessionKind::Meeting;
  s.session_mode = SessionMode::Replay;
  if (state.inference_backend) s.inference_backend = *state.inference_backend;
  s.recorder_state = state.recorder_state;
  session_registry_set_state(registry, state.session_id, std::move(s));
}

kavlo::Status replay_session_run(ReplaySessionArgs args) {
  // The run refers to the args parameter and does not copy it, so it must not outlive this call.
  ReplayRun r{args};
  r.registry = args.server.runtime;
  r.state.session_id = args.session_id;
  r.state.generation = args.generation;
  if (args.replay.meeting_config) r.state.inference_backend = args.replay.meeting_config->inference_backend;
  auto span = kavlo::trace::start_span(kavlo::log::Level::Info, T, "replay_session_run",
                                       {{"session_id", r.state.session_id}, {"user_id", args.identity.app_user_id},
                                        {"device_id", args.identity.device_id.value_or("")}});
  auto scope = span.enter();
  // Holds the result while the command queue is emptied, so callers still waiting are answered on
  // success and on failure alike.
  auto result = run(r);
  // Commands still queued get an answer; a worker still running loses its input.
  while (auto c = args.commands.try_recv())
    refuse(c->reply, r, "Replay session has ended");
  return result;
}

kavlo::Status ReplaySessionBodies::dictation_session_run(DictationSessionArgs args) {
  return others_->dictation_session_run(std::move(args));
}

kavlo::Status ReplaySessionBodies::recording_session_main(RecordingSessionArgs args) {
  return others_->recording_session_main(std::move(args));
}

kavlo::Status ReplaySessionBodies::replay_session_run(ReplaySessionArgs args) {
  // The qualified name is needed: inside this member the plain name would find the member itself,
  // not the free function that runs the replay.
  return vantro::session_runtime::replay_session_run(std::move(args));
}

}  // namespace vantro::session_runtime
