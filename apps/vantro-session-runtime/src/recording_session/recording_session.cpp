// The recording session body: permission gate, route choice, checkpoint and
// writers, pipeline creation with backoff, the capture loop with its
// commands, and stop with the teardown in its fixed join order.
#include "vantro/session_runtime/recording_session/recording_session.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <span>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "kavlo/base/log.hpp"
#include "kavlo/base/trace.hpp"
#include "kavlo/base/utf8.hpp"
#include "vantro/session_runtime/backend/attendee_resolver.hpp"
#include "vantro/session_runtime/state/runtime_state.hpp"
#include "vantro/voice_engine/codec/flac_workers.hpp"
#include "vantro/voice_engine/preprocess/audio_preprocessor.hpp"
#include "vantro/voice_engine/record/microphone.hpp"
#include "vantro/voice_engine/sync/track_syncer.hpp"

namespace vantro::session_runtime {

namespace {
namespace ve = voice_engine;
namespace codec = voice_engine::codec;
using voice_engine::preprocess::AudioPreprocessor;
using voice_engine::preprocess::PreprocessedBlock;
using voice_engine::sync::AudioTrackSyncer;
using Clock = std::chrono::steady_clock;
constexpr const char* T = kRecordingTarget;

// Held just long enough to copy or swap the pointer, so no route is ever started under this lock.
std::mutex g_routes_mu;
// Empty until set_meeting_routes is called. A session with a meeting_config then reports a route
// error and records without a route.
std::shared_ptr<MeetingRoutes> g_routes;

// The syncer owns its tracks; the session keeps a second handle to stop them.
class SharedTrack final : public ve::AudioTrack {
 public:
  // The syncer takes sole ownership of this wrapper, while the wrapped track stays shared with
  // Pipeline::mic or Pipeline::sys. That lets the session read backlog() without going through the
  // syncer.
  explicit SharedTrack(AudioTrackPtr t) : t_(std::move(t)) {}
  ve::RecvResult recv_first_chunk() override { return t_->recv_first_chunk(); }
  ve::RecvResult recv_chunk() override { return t_->recv_chunk(); }
  void stop() override { t_->stop(); }
  std::optional<ve::AudioTrackBacklog> backlog() override { return t_->backlog(); }

 private:
  AudioTrackPtr t_;
};

// One set of capture objects, replaced as a whole on a rebuild. mic and sys are the same tracks
// the syncer reads through its SharedTrack wrappers. A default-built Pipeline holds nothing, and
// assigning one lets go of the tracks.
struct Pipeline {
  AudioTrackPtr mic, sys;
  std::unique_ptr<AudioTrackSyncer> syncer;
  std::unique_ptr<AudioPreprocessor> pre;
};

// Watches the system track for long digital silence. It judges nothing until a block reaches
// arming_dbfs; from then on a block at or below floor_dbfs extends the silent run and a louder one
// ends it. With the defaults, a block at -75 dBFS cannot arm the monitor, yet it does count as
// signal once the monitor is armed. Paused blocks are not fed to it.
struct SilenceMonitor {
  uint64_t onset_threshold_ms = 30000;
  float floor_dbfs = -90.0f, arming_dbfs = -60.0f;
  uint32_t max_episodes = 20;
  // observed_ms includes the time before arming. armed_observed_ms starts with the block after the
  // arming one and is the base of the silent ratio in the summary.
  uint64_t observed_ms = 0, armed_observed_ms = 0, run_ms = 0, silent_ms_total = 0, longest_silence_ms = 0;
  // ended_silent is set when a silence is reported and cleared by signal or by a pause, so at the
  // end of the session it tells whether a reported silence was still running.
  bool armed = false, episode_reported = false, ended_silent = false;
  uint32_t episodes = 0, suppressed_episodes = 0;

  // A pause breaks the run: 20 s of silence, a pause and another 20 s do not add up to a 30 s
  // episode. The session totals are kept.
  void paused() { run_ms = 0, episode_reported = ended_silent = false; }
  void update(std::span<const float> sys, const std::string& id, uint64_t gen) {
    // This comes to 16 samples per millisecond: 160 samples give 160000 / 128 = 1250, and 1250 /
    // 125 = 10 ms. The remainder is dropped, so a block of fewer than 16 samples gives 0 and is
    // ignored.
    const uint64_t ms = (uint64_t(sys.size()) * 1000 / 128) / 125;
    if (ms == 0) return;
    observed_ms += ms;
    double sum = 0;
    for (float s : sys) sum += double(s) * s;
    const double mean = sys.empty() ? 0 : sum / double(sys.size());
    // Root mean square on the dBFS scale: a constant level of 0.001 has a mean square of 1e-6 and
    // comes out at about -60 dBFS. An all-zero block is given minus infinity, which lies below any
    // finite floor.
    const double level = mean == 0 ? -INFINITY : 20.0 * std::log10(std::sqrt(mean));
    if (!armed) {
      // A track that is silent from the start never gets past this branch and raises no episode;
      // log_silence_summary reports that case separately.
      if (level >= arming_dbfs) armed = true;
      return;
    }
    armed_observed_ms += ms;
    if (level <= floor_dbfs) {
      run_ms += ms, silent_ms_total += ms;
      longest_silence_ms = std::max(longest_silence_ms, run_ms);
      // Fires once per run. With 10 ms blocks and the default threshold, the 3000th silent block
      // in a row reports and the later ones of that run only add to the totals.
      if (!episode_reported && run_ms >= onset_threshold_ms) {
        episode_reported = ended_silent = true;
        if (episodes < UINT32_MAX) ++episodes;
        // With the default limit, episodes 1 to 20 are logged. From the 21st on, an episode still
        // counts in episodes but is also added to suppressed_episodes and stays out of the log.
        if (episodes > max_episodes) {
          if (suppressed_episodes < UINT32_MAX) ++suppressed_episodes;
        } else {
          KLOG_WARN(T, "System audio track has produced only digital silence past the onset threshold; capture continues",
                    {{"session_id", id}, {"generation", gen}, {"error_type", "system_audio_track_silent"},
                     {"track", "system"}, {"silence_duration_ms", run_ms}, {"episode", episodes},
                     {"silence_floor_dbfs", double(floor_dbfs)}, {"onset_threshold_ms", onset_threshold_ms},
                     {"session_silent_ms_total", silent_ms_total}, {"session_longest_silence_ms", longest_silence_ms},
                     {"armed_observed_ms", armed_observed_ms}});
        }
      }
    } else {
      const uint64_t ended = run_ms;
      const bool reported = episode_reported;
      run_ms = 0, episode_reported = ended_silent = false;
      // The end of a silence is logged only if its start was, so the two messages pair up. Runs
      // shorter than the threshold and suppressed episodes end without a message.
      if (reported && episodes <= max_episodes)
        KLOG_INFO(T, "System audio track produced signal again after a reported silence",
                  {{"session_id", id}, {"generation", gen}, {"track", "system"}, {"silence_duration_ms", ended},
                   {"episode", episodes}, {"session_silent_ms_total", silent_ms_total},
                   {"armed_observed_ms", armed_observed_ms}});
    }
  }
};

// A stop that was taken from the queue but may still be owed an answer. An empty wait_for means
// the caller is answered before the audio is drained and the files are finalised; otherwise the
// reply is held until the awaited stage of teardown_recording.
struct PendingStop {
  ReplySender reply;
  StopReason reason = StopReason::ManualStop;
  std::optional<StopWaitFor> wait_for;
  // Steady-clock time at which the stop was taken. The save progress and the checkpoint-ready
  // duration are measured from here.
  Clock::time_point at;
  bool answered = false;
};

// All state of one run, passed by reference through the functions below. It refers to the
// arguments rather than copying them, so they must outlive it. capture_incomplete and
// captured_audio_ns are atomics behind shared pointers because the meeting route request and its
// event sink hold them as well.
struct Session {
  RecordingSessionArgs& a;
  std::string id;
  uint64_t generation;
  SessionRegistry registry;
  SharedPlatformServices platform;
  std::shared_ptr<SessionEventSink> sink;
  SessionState state;
  // Host clock reading that block timestamps are compared with. Without a host clock it stays 0,
  // and the elapsed time of a block is then its raw timestamp.
  uint64_t start_ns = 0;
  std::optional<std::string> device;
  bool analysis_enabled = false;
  MeetingAnalysisMode analysis_mode = MeetingAnalysisMode::Ocr;
  std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> capture_incomplete = std::make_shared<std::atomic<bool>>(false);
  // Length of the audio kept so far, not wall time: process_recording_block adds the samples of
  // each unpaused block after the tail padding is cut off.
  std::shared_ptr<std::atomic<uint64_t>> captured_audio_ns = std::make_shared<std::atomic<uint64_t>>(0);
  MeetingAnalysisShared analysis;
  std::optional<CheckpointPaths> paths;
  std::optional<codec::FlacWorkers> writers;
  // A writer that failed while recording was joined then; its result waits
  // here for the teardown.
  std::optional<std::optional<kavlo::Error>> checkpoint_end;
  // Set only by intermediate_writer_gone, and then it holds an error. In checkpoint_end above, the
  // outer optional says whether the thread was already joined and the inner one carries its error.
  // Teardown must look at both before joining, because each thread may be joined once.
  std::optional<kavlo::Result<codec::IntermediateFlacResult>> intermediate_end;
  std::optional<StartedMeetingRoute> route;
  // Attendee resolution (meetings only): rebuilt when the front end's people change.
  std::shared_ptr<backend::AttendeeResolver> resolver;
  std::shared_ptr<backend::AccumulatedAttendees> attendees = std::make_shared<backend::AccumulatedAttendees>();
  // capture accounting
  uint64_t anomaly_total = 0, consecutive = 0;
  // Wide enough that adding 64-bit counts does not wrap in practice; sat_u64 clamps it for the
  // log.
  unsigned __int128 dropped_samples = 0;
  double gap_ms = 0;
  // Counts the rebuilds asked for by count_anomaly, three at most. Rebuilds after a device switch,
  // an end of stream or an error do not use up this budget.
  uint32_t recreates = 0;
  // The time line a rebuilt pipeline continues, and the audio the rebuilds
  // lost (filled with silence).
  std::optional<ve::sync::SyncContinuation> timeline;
  // Kept apart from gap_ms because project_completion judges the two differently: more than 500 ms
  // of gap_ms can change the stop reason, while more than 1000 ms of this marks the meeting
  // incomplete and leaves the reason alone.
  double rebuild_gap_ms = 0;
  // block step
  std::optional<double> last_sample_s;
  // Decided for each block in step_recording_block and read again by process_recording_block and
  // forward_to_route, so the metrics of one sample all describe the same block.
  bool sampled = false;
  uint64_t chunk_index = 0, route_sequence_id = 0, last_trigger_ns = 0, route_dropped = 0;
  uint64_t route_skipped_samples = 0;  // dropped for the local route since its last accepted block
  // What the last published state was based on: speaker detected, noise suppression active on
  // either track, meeting app present, and the app's number. It is empty before the first
  // processed block, so that block publishes.
  std::optional<std::tuple<bool, bool, bool, uint8_t>> flags;
  SilenceMonitor silence;
  std::optional<PendingStop> stop;

  explicit Session(RecordingSessionArgs& args) : a(args) {}
};

uint64_t sat_u64(unsigned __int128 v) { return v > UINT64_MAX ? UINT64_MAX : uint64_t(v); }

// analysis_enabled lives outside the state and permission_gate may turn it off, so it is copied in
// before every publish.
void publish(Session& s) {
  s.state.enable_meeting_analysis = s.analysis_enabled;
  publish_session_state(s.registry, s.id, s.state);
}

// A writer failure is final: pause, resume and rebuilds keep it.
void set_recorder_state(Session& s, RecorderState st) {
  if (s.state.recorder_state.is_error()) return;
  s.state.recorder_state = std::move(st);
}

// The result of the send is ignored on purpose: a caller that no longer waits for its answer must
// not disturb the session.
void ack(ReplySender& reply, const std::string& id, uint64_t gen) { (void)reply.try_send(SessionCallResult{id, gen}); }
void reply_error(ReplySender& reply, SessionError e) { (void)reply.try_send(std::unexpected(std::move(e))); }

// Answers a stop: success, or internal "label: error".
void finish_stop_reply(Session& s, const char* label, const std::optional<kavlo::Error>& err) {
  if (!s.stop || s.stop->answered) return;
  // Marked before sending, so the repeated calls from stop_recording and teardown_recording
  // produce a single answer.
  s.stop->answered = true;
  if (!err)
    ack(s.stop->reply, s.id, s.generation);
  else
    reply_error(s.stop->reply, session_error_new(s.id, SessionErrorCode::Internal,
                                                 fmt::format("{}: {}", label, err->display())));
}

std::shared_ptr<RuntimeSink> runtime_sink(const Session& s) {
  // The pointer is copied out, so the emit runs after with() has returned and on a handle that
  // keeps the sink alive meanwhile.
  return s.registry.runtime_sink->with([](auto& p) { return p; });
}

void notify_capture_stopped(Session& s) {
  // Needs state.stop_reason to be set: it is dereferenced without a check, and each caller stores
  // a reason first.
  if (auto r = runtime_sink(s)) r->emit_meeting_capture_stopped(s.id, s.generation, *s.state.stop_reason);
}

void send_recorder_stopped(Session& s) {
  // The total sent here is read at the moment of the call, so the last captured block must have
  // been processed before. A failed notification is logged and does not hold up the stop.
  if (!s.route) return;
  if (auto st = notify_recorder_stopped(s.route->stopped, s.captured_audio_ns->load()); !st)
    KLOG_WARN(T, "Failed to notify meeting workflow that recorder stopped",
              {{"session_id", s.id}, {"error", st.error().display()}});
}

// Looks at the queue length without taking anything, so whoever was interrupted by a command
// leaves it for the loop that handles it.
bool command_waiting(const Session& s) { return s.a.commands.len() > 0; }

// ---- route choice ----------------------------------------------------------------

void route_failed(Session& s, const kavlo::Error& e) {
  KLOG_ERROR(T, "Meeting gRPC disabled due to invalid meeting_config", {{"session_id", s.id}, {"error", e.display()}});
  // The failure is shown as the status of the meeting stream. The recorder state is left alone and
  // the recording continues.
  MeetingStateUpdate u;
  u.session_id = s.id, u.generation = s.generation, u.status = MeetingStreamStatus::Error, u.error = e.display();
  session_registry_apply_stream_update(s.registry, std::move(u));
}

// Returns no status because a missing route never ends the recording; s.route simply stays empty,
// and the code that feeds, notifies or finishes the route checks for that.
void start_route(Session& s) {
  const auto& cfg = s.a.start.meeting_config;
  if (!cfg) return;
  s.resolver = backend::AttendeeResolver::from_config(*cfg);
  std::shared_ptr<MeetingRoutes> routes;
  {
    // Takes a copy so that the lock is free while the route starts, and so that a concurrent
    // set_meeting_routes cannot destroy the object in use.
    std::lock_guard lk(g_routes_mu);
    routes = g_routes;
  }
  // The request shares capture_incomplete and the audio counter with the session instead of
  // copying their values, so the route side sees later changes.
  MeetingRouteRequest req{s.id, s.generation, *cfg, s.a.identity, s.capture_incomplete,
                          LocalMeetingEventSink{s.id, s.generation, s.registry, s.captured_audio_ns,
                                                s.capture_incomplete}};
  const bool local = cfg->inference_backend == InferenceBackend::Local;
  if (!local) {
    const char* url = std::getenv("OSTREL_GRPC_URL");
    // An empty variable counts as unset, so an empty OSTREL_GRPC_URL still falls back to
    // OSTREL_API_URL.
    if (!url || !*url) url = std::getenv("OSTREL_API_URL");
    if (!url || !*url) return route_failed(s, kavlo::Error("OSTREL_GRPC_URL or OSTREL_API_URL is not set"));
    req.grpc_url = url;
    req.otel_carrier = s.a.start.otel_carrier;
    req.recorder_context = s.a.server.recorder_context;
    req.connection_flag = s.a.server.connection_flag;
  }
  if (!routes) {
    // The route of this backend is not part of this build: record without it.
    return route_failed(s, kavlo::Error(local ? "the on-device meeting engine is not available in this build"
                                              : "the meeting backend worker is not available in this build"));
  }
  auto started = local ? routes->start_local(req) : routes->start_backend(req);
  if (!started) return route_failed(s, started.error());
  s.route = std::move(*started);
}

// ---- pipeline -----------------------------------------------------------------------

enum class CreateOutcome { Created, Aborted, Failed };

// One attempt, without retries. An early return drops the handles acquired so far, so a microphone
// opened before the system track failed is not held through the backoff.
kavlo::Result<Pipeline> create_once(Session& s) {
  auto span = kavlo::trace::start_span(kavlo::log::Level::Info, T, "create_audio_pipeline",
                                       {{"device_name", s.device.value_or("")}});
  auto scope = span.enter();
  if (!s.platform->microphone) return kavlo::fail("microphone not available");
  auto mic = s.platform->microphone->microphone_recorder_new(s.device);
  if (!mic) return kavlo::fail(std::move(mic.error()));
  if (!s.platform->system_audio) return kavlo::fail("system audio not available");
  auto sys = s.platform->system_audio->system_recorder_new();
  if (!sys) return kavlo::fail(std::move(sys.error()));
  // The tracks are kept here and also handed to the syncer in wrappers. s.timeline is empty for
  // the first pipeline; after a rebuild it holds the continuation saved by flush_recording_tail.
  Pipeline p{*mic, *sys, nullptr, nullptr};
  auto syncer = AudioTrackSyncer::create(std::make_unique<SharedTrack>(p.mic), std::make_unique<SharedTrack>(p.sys),
                                         s.timeline);
  if (!syncer) return kavlo::fail(std::move(syncer.error()));
  auto pre = AudioPreprocessor::create(s.a.start.num_bands, s.platform->system_audio->default_output_is_speaker());
  if (!pre) return kavlo::fail(std::move(pre.error()));
  p.syncer = std::move(*syncer), p.pre = std::move(*pre);
  KLOG_INFO(T, "Successfully initialized AudioTrackSyncer + AudioPreprocessor");
  return p;
}

bool non_retryable(const kavlo::Error& e) {
  return e.code() == "non_retryable" || ve::record::is_unsupported_stream_configuration(e);
}

// Sleeps up to `d`, in slices of at most 50 ms, until a command arrives.
void backoff_sleep(Session& s, std::chrono::milliseconds d) {
  const auto end = Clock::now() + d;
  // The queue is polled, so a new command ends the wait within about 50 ms instead of after the
  // whole delay, which can be 4 s.
  while (!command_waiting(s) && Clock::now() < end)
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(50), end - Clock::now()));
}

// Makes up to five attempts. The variant holds a Pipeline for Created and an Error for both other
// outcomes, so the caller must check the outcome before it reads the value. After an abort the
// command is still queued, and the next call starts again with five fresh attempts.
std::pair<CreateOutcome, std::variant<Pipeline, kavlo::Error>> create_audio_pipeline(Session& s) {
  constexpr uint32_t kMax = 5;
  std::optional<kavlo::Error> last;
  for (uint32_t n = 1; n <= kMax; ++n) {
    // Checked before every attempt, which also catches a command that cut the previous backoff
    // short. Without it, a stop would have to wait for another attempt to open the devices.
    if (command_waiting(s)) return {CreateOutcome::Aborted, kavlo::Error("aborted by a pending session command")};
    auto p = create_once(s);
    if (p) return {CreateOutcome::Created, std::move(*p)};
    const std::string text = p.error().display();
    if (non_retryable(p.error())) {
      KLOG_WARN(T, "retry_with_backoff: non-retryable attempt failed",
                {{"attempt", n}, {"max_retries", kMax}, {"error", text}});
      return {CreateOutcome::Failed, std::move(p.error())};
    }
    KLOG_WARN(T, "retry_with_backoff: attempt failed", {{"attempt", n}, {"max_retries", kMax}, {"error", text}});
    last = std::move(p.error());
    if (n < kMax) {
      // The delay doubles from 500 ms: 500, 1000, 2000 and 4000 ms after attempts 1 to 4, or 7.5 s
      // of waiting in all. The 8000 ms cap would first matter with more attempts than kMax allows.
      const uint64_t delay = std::min<uint64_t>(500ull << (n - 1), 8000);
      KLOG_INFO(T, "Backing off before audio syncer retry", {{"delay_ms", delay}});
      backoff_sleep(s, std::chrono::milliseconds(delay));
    }
  }
  // The code of the last error is carried over, so callers can still classify the failure after
  // the text has been wrapped.
  kavlo::Error gave_up(fmt::format("gave up after {} retries: {}", kMax, last->display()), last->code());
  return {CreateOutcome::Failed, std::move(gave_up)};
}

// ---- writer failures ---------------------------------------------------------------

std::optional<kavlo::Error> join_checkpoint(Session& s, codec::WorkerThread<kavlo::Status>& t) {
  // An exception out of join becomes an ordinary error, so the teardown can go on to the remaining
  // joins. An empty result means the writer finished well.
  try {
    auto st = t.join();
    if (st) return std::nullopt;
    return st.error();
  } catch (...) {
    return kavlo::Error(fmt::format("Checkpoint worker thread panicked for session {}", s.id));
  }
}

kavlo::Result<codec::IntermediateFlacResult> join_intermediate(Session& s,
                                                                codec::WorkerThread<kavlo::Result<codec::IntermediateFlacResult>>& t) {
  try {
    return t.join();
  } catch (...) {
    return kavlo::fail(fmt::format("audio worker thread panicked for session {}", s.id));
  }
}

// A writer refuses blocks only once its thread has given up (a full disk,
// a failed write): it is joined at once and the front end is told through
// the recorder state while the recording goes on.
void checkpoint_writer_gone(Session& s) {
  // Dropping the sender makes valid() false, so the blocks that follow skip the checkpoint. It
  // must also precede the join, as in teardown_recording, so that this side no longer holds the
  // queue open.
  s.writers->checkpoint_tx = {};
  auto err = join_checkpoint(s, s.writers->checkpoint);
  // Even a clean exit counts as a failure at this point, because the file would lack the rest of
  // the recording.
  if (!err) err = kavlo::Error("Checkpoint FLAC worker ended before the recording stopped");
  s.checkpoint_end = err;
  KLOG_ERROR(T, "Checkpoint FLAC writer failed while recording",
             {{"session_id", s.id}, {"generation", s.generation}, {"error", err->display()},
              {"error_type", "checkpoint_flac_write_failed"}});
  // This failure outranks an earlier one of the intermediate writer.
  s.state.recorder_state = RecorderState::failed(RecorderErrorCode::CheckpointFinalizeFailed,
                                                 fmt::format("Checkpoint: {}", err->display()));
  publish(s);
}

void intermediate_writer_gone(Session& s) {
  s.writers->intermediate_tx = {};
  auto r = join_intermediate(s, s.writers->intermediate);
  // Replaces an early success by an error, so that r.error() below is valid and the teardown does
  // not treat the shortened file as finished.
  if (r) r = kavlo::fail("Intermediate FLAC worker ended before the recording stopped");
  KLOG_ERROR(T, "Intermediate FLAC writer failed while recording",
             {{"session_id", s.id}, {"generation", s.generation}, {"error", r.error().display()},
              {"error_type", "intermediate_flac_write_failed"}});
  // Goes through set_recorder_state, so a checkpoint failure already shown to the front end is
  // kept.
  set_recorder_state(s, RecorderState::failed(RecorderErrorCode::Internal,
                                              fmt::format("Session audio: {}", r.error().display())));
  s.intermediate_end = std::move(r);
  publish(s);
}

// ---- pipeline step -----------------------------------------------------------------

using StepResult = std::variant<PreprocessedBlock, ve::sync::SyncAnomaly, ve::sync::SyncEndOfStream, kavlo::Error>;

// One block pair through the checkpoint, the silence monitor and the preprocessor.
StepResult step_recording_block(Session& s, Pipeline& p, ve::sync::SyncedBlock block) {
  const double elapsed = block.timestamp_ns > s.start_ns ? double(block.timestamp_ns - s.start_ns) / 1e9 : 0.0;
  // Picks the first block and then one at least 5 s after the last pick: after a sample at 0.0 s,
  // a block at 4.99 s is skipped and one at 5.0 s is taken.
  s.sampled = std::isfinite(elapsed) && (!s.last_sample_s || elapsed - *s.last_sample_s >= 5.0);
  // Null when there is no checkpoint sender, either from the start or because its writer failed
  // earlier.
  auto* ckpt = s.writers && s.writers->checkpoint_tx.valid() ? &s.writers->checkpoint_tx : nullptr;
  if (s.sampled) {
    s.last_sample_s = elapsed;
    if (auto b = p.mic->backlog()) record_input_buffer_stats(s.id, s.generation, 0, b->queued_chunks, b->buffered_seconds);
    if (auto b = p.sys->backlog()) record_input_buffer_stats(s.id, s.generation, 1, b->queued_chunks, b->buffered_seconds);
    record_queue_backlog(s.id, s.generation, MeetingQueueKind::MicResampler, p.syncer->mic_pending_len());
    record_queue_backlog(s.id, s.generation, MeetingQueueKind::SystemResampler, p.syncer->sys_pending_len());
    if (ckpt) record_queue_backlog(s.id, s.generation, MeetingQueueKind::CheckpointFlac, ckpt->len());
  }
  if (!s.paused->load()) {
    // The padding of a tail's last block is not audio.
    const size_t n = std::min(block.real_samples, block.mic_samples.size());
    const std::span<const float> mic(block.mic_samples.data(), n), sys(block.sys_samples.data(), n);
    // The pointer is cleared along with the failed writer, since the backlog metric below would
    // otherwise ask a sender that has been reset.
    if (ckpt && !ckpt->send({samples_to_pcm16(mic), samples_to_pcm16(sys)})) checkpoint_writer_gone(s), ckpt = nullptr;
    s.silence.update(sys, s.id, s.generation);
  } else {
    s.silence.paused();
  }
  if (s.sampled && ckpt) record_queue_backlog(s.id, s.generation, MeetingQueueKind::CheckpointFlac, ckpt->len());
  // The block is moved away here. The spans above point into it, so nothing after this line may
  // use them.
  auto out = p.pre->process(std::move(block));
  if (!out) {
    KLOG_ERROR(T, "AudioPreprocessor failed", {{"error", out.error().display()}});
    return std::move(out.error());
  }
  return std::move(*out);
}

// Turns the syncer's outcomes into one StepResult. Callers count an anomaly and may keep pulling,
// while an end of stream or an error means this pipeline will not be used for further capture.
StepResult pull_recording_block(Session& s, Pipeline& p) {
  auto r = p.syncer->pull_resampled_block();
  if (auto* a = std::get_if<ve::sync::SyncAnomaly>(&r)) return *a;
  if (std::holds_alternative<ve::sync::SyncEndOfStream>(r)) return ve::sync::SyncEndOfStream{};
  if (auto* f = std::get_if<ve::sync::SyncFailure>(&r)) return f->error;
  return step_recording_block(s, p, std::move(std::get<ve::sync::SyncedBlock>(r)));
}

const char* outcome_text(int o) { return o == 0 ? "continued" : o == 1 ? "bounded_recreate" : "bounded_exhausted"; }

void report_capture_anomaly(const Session& s, const ve::sync::SyncAnomaly& a, int outcome) {
  // Within a run of anomalies, only the first is logged while capture simply continues, which
  // keeps a faulty device from flooding the log. A rebuild or an exhausted budget is logged
  // regardless.
  if (outcome == 0 && s.consecutive != 1) return;
  const double gap = a.sample_rate == 0 ? 0.0 : double(a.dropped_samples) / a.sample_rate * 1000.0;
  KLOG_WARN(T, "Recovered from a capture timing anomaly; capture continues",
            {{"session_id", s.id}, {"generation", s.generation},
             {"source", a.side == ve::sync::TrackSide::System ? "system" : "microphone"},
             {"error_type", ve::chunk_consistency_code(a.kind)}, {"pipeline_generation", s.generation},
             {"dropped_sample_count", a.dropped_samples}, {"gap_duration_ms", gap},
             {"session_dropped_samples", sat_u64(s.dropped_samples)}, {"session_gap_duration_ms", s.gap_ms},
             {"anomaly_total", s.anomaly_total}, {"pipeline_recreates", s.recreates},
             {"recovery_outcome", outcome_text(outcome)}});
}

// Counts an anomaly; true when it asks for a rebuild.
bool count_anomaly(Session& s, const ve::sync::SyncAnomaly& a) {
  ++s.anomaly_total;
  s.dropped_samples += a.dropped_samples;
  // For example, 480 samples dropped at a rate of 48000 add 10 ms. With a rate of 0 the samples
  // are counted but no time can be derived.
  if (a.sample_rate) s.gap_ms += double(a.dropped_samples) / a.sample_rate * 1000.0;
  ++s.consecutive;
  int outcome = 0;
  // A good block resets consecutive in the pull loops, so this takes 50 anomalies without one in
  // between. In an unbroken series, numbers 50, 100 and 150 ask for a rebuild; number 200 finds
  // the budget spent and capture goes on with the pipeline it has. Resetting the counter here
  // limits the exhausted message to every 50th anomaly.
  if (s.consecutive >= 50) {
    s.consecutive = 0;
    if (s.recreates < 3) {
      ++s.recreates;
      outcome = 1;
    } else {
      outcome = 2;
    }
  }
  report_capture_anomaly(s, a, outcome);
  if (outcome == 1)
    KLOG_WARN(T, "Capture anomalies exceeded the continuity budget; rebuilding audio pipeline",
              {{"session_id", s.id}, {"pipeline_recreates", s.recreates}});
  return outcome == 1;
}

// ---- block step ------------------------------------------------------------------------

void process_recording_block(Session& s, PreprocessedBlock& b);

// Once the tracks are stopped and the pulls have ended: what the syncer still
// holds (the last partial block of each track, the converters' look-ahead)
// goes the way of every block; the pipeline's time line is kept for the next.
void flush_recording_tail(Session& s, Pipeline& p) {
  auto tail = p.syncer->flush_tail();
  if (!tail) {
    KLOG_ERROR(T, "Failed to flush the audio pipeline's last samples", {{"session_id", s.id}, {"error", tail.error().display()}});
  } else {
    for (auto& block : *tail) {
      auto r = step_recording_block(s, p, std::move(block));
      if (auto* b = std::get_if<PreprocessedBlock>(&r)) process_recording_block(s, *b);
      else break;  // the preprocessor failed (logged)
    }
  }
  // Saved even when the flush failed, because the next pipeline needs it to place its audio after
  // this one's.
  s.timeline = p.syncer->continuation();
}

// Before a rebuild: the old pipeline gives up everything it captured.
void retire_pipeline(Session& s, Pipeline& p) {
  // Stopping comes first: the loop below ends on an end of stream or an error, which running
  // tracks would not be expected to deliver. A rebuild requested while draining is ignored because
  // one is already under way, but the anomaly still enters the totals.
  p.syncer->stop_tracks();
  for (;;) {
    auto r = pull_recording_block(s, p);
    if (auto* b = std::get_if<PreprocessedBlock>(&r)) s.consecutive = 0, process_recording_block(s, *b);
    else if (auto* a = std::get_if<ve::sync::SyncAnomaly>(&r)) (void)count_anomaly(s, *a);
    else break;
  }
  flush_recording_tail(s, p);
}

// A rebuilt pipeline continues the time line: the audio its tracks missed
// meanwhile is silence in the recording, counted as a gap of the capture.
void count_rebuild_gap(Session& s, const Pipeline& p) {
  const uint64_t mic = p.syncer->lead_in_ns(ve::sync::TrackSide::Microphone);
  const uint64_t sys = p.syncer->lead_in_ns(ve::sync::TrackSide::System);
  if (mic == 0 && sys == 0) return;
  // The tracks miss audio at the same time, so the longer gap counts and not the sum: 300 ms on
  // the microphone and 450 ms on the system track add 450 ms.
  const double gap = double(std::max(mic, sys)) / 1e6;
  s.rebuild_gap_ms += gap;
  KLOG_WARN(T, "Audio missed while the audio pipeline was rebuilt is kept as silence",
            {{"session_id", s.id}, {"generation", s.generation}, {"error_type", "pipeline_rebuild_gap"},
             {"mic_gap_ms", double(mic) / 1e6}, {"sys_gap_ms", double(sys) / 1e6}, {"gap_duration_ms", gap},
             {"session_rebuild_gap_ms", s.rebuild_gap_ms}});
}

bool debug_override() {
  const char* v = std::getenv("KAVLO_DEBUG");
  if (!v) return false;
  std::string t(v);
  // tolower is undefined for negative values other than EOF, which a plain char may hold, hence
  // the cast to unsigned char.
  for (auto& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
  return t == "1" || t == "true";
}

// Starts at most one analysis at a time, and only when more than 1 s of session time has passed
// since the last trigger. It needs speech on the system track unless the debug variable is set.
void maybe_trigger_analysis(Session& s, const PreprocessedBlock& b, uint64_t elapsed) {
  // The first comparison keeps the unsigned subtraction from wrapping when a timestamp lies at or
  // before the last trigger.
  const bool due = elapsed > s.last_trigger_ns && elapsed - s.last_trigger_ns > 1'000'000'000ull;
  auto& running = s.analysis.running;
  if (!due || !s.analysis_enabled || !(debug_override() || b.sys_vad > 0.5f) || running->load()) return;
  KLOG_DEBUG(T, fmt::format("Triggering meeting analysis for session {}", s.id));
  // The load above is a cheap early exit; this exchange is what claims the flag. The flag is
  // handed to the run, and no new run can start while it is set.
  if (running->exchange(true)) {
    KLOG_INFO(T, "Meeting analysis already running, skipping...");
  } else {
    MeetingAnalysisRun run{s.id, s.generation, s.analysis_mode, s.platform, b.timestamp_ns, elapsed,
                           s.captured_audio_ns->load(), running, s.analysis.accumulated, s.analysis.resolver,
                           s.analysis.people, {}, {}, s.sink, s.paths, {}};
    if (s.route) run.downstream = s.route->analysis_downstream, run.speaker_cues = s.route->speaker_cues,
                  run.speaker_observations = s.route->speaker_observations;
    run.span = kavlo::trace::start_span(kavlo::log::Level::Info, T, "meeting_analysis_thread",
                                        {{"session_id", s.id}, {"timestamp", b.timestamp_ns}});
    start_meeting_analysis_run(std::move(run));
  }
  // Not reached when a condition above fails, so after a quiet stretch the first block with speech
  // triggers at once instead of waiting another second.
  s.last_trigger_ns = elapsed;
}

std::vector<uint8_t> le_bytes(const std::vector<int16_t>& v) { return pcm16_to_le_bytes(v); }

// Sends one block to the meeting route within 200 ms. A send is tried
// first; a waiting session command only cuts short the retries. Every drop
// is counted and logged.
void forward_to_route(Session& s, const PreprocessedBlock& b, const std::vector<int16_t>& mic16,
                      const std::vector<int16_t>& sys16) {
  if (!s.route) return;
  // This budget bounds how long a full route can hold up the capture loop for one block.
  const auto deadline = Clock::now() + std::chrono::milliseconds(200);
  const bool backend = s.route->backend.valid();
  enum { Sent, Full, Gone } r = Full;
  bool command = false;
  for (;;) {
    const auto left = deadline - Clock::now();
    // Clamped at zero because the deadline may pass between the check at the end of the loop and
    // this line.
    const auto slice = std::max<Clock::duration>(Clock::duration::zero(), std::min<Clock::duration>(std::chrono::milliseconds(20), left));
    std::expected<void, kavlo::SendError> sent;
    if (backend)
      sent = s.route->backend.send_timeout(MeetingCommand(BackendMeetingAudio{le_bytes(mic16), le_bytes(sys16), s.route_sequence_id}), slice);
    else {
      sent = s.route->local.try_send(LocalMeetingAudio{b.mic_samples, b.sys_samples, s.route_skipped_samples});
      // The local sender is only tried without waiting, so the pause between attempts is made
      // here. The backend's send_timeout waits by itself.
      if (!sent && sent.error() == kavlo::SendError::Full && left > Clock::duration::zero()) std::this_thread::sleep_for(slice);
    }
    if (sent) { r = Sent; break; }
    if (sent.error() == kavlo::SendError::Disconnected) { r = Gone; break; }
    if (Clock::now() >= deadline) break;
    // Checked after a failed attempt, so a block still gets through when the queue has room, even
    // if a command is waiting.
    if (command_waiting(s)) { command = true; break; }
  }
  // Advances only for accepted blocks, so the backend sees consecutive numbers even when blocks
  // were dropped between them. The sequence_id in the log messages below is chunk_index, which
  // counts dropped blocks too.
  if (r == Sent && backend && s.route_sequence_id < UINT64_MAX) ++s.route_sequence_id;
  if (r == Sent && !backend) s.route_skipped_samples = 0;
  // The next accepted local block reports how much audio is missing before it: two dropped blocks
  // of 160 samples make it carry 320, and the counter then returns to 0.
  if (r != Sent && !backend) s.route_skipped_samples += std::max(b.mic_samples.size(), b.sys_samples.size());
  if (s.sampled) {
    if (backend) record_queue_backlog(s.id, s.generation, MeetingQueueKind::MeetingGrpc, s.route->backend.len());
    else record_queue_backlog(s.id, s.generation, MeetingQueueKind::MeetingLocal, s.route->local.len());
  }
  if (r == Sent) return;
  ++s.route_dropped;
  std::vector<kavlo::log::Field> f = {{"session_id", s.id}, {"sequence_id", s.chunk_index},
                                      {"dropped_chunks_total", s.route_dropped}};
  if (r == Gone) {
    f.emplace_back("error_type", "meeting_chunk_disconnected");
    KLOG_WARN(T, "Meeting downstream channel disconnected; chunk dropped", f);
  } else if (command) {
    f.emplace_back("error_type", "meeting_chunk_dropped_command_pending");
    KLOG_WARN(T, "Dropped meeting audio chunk: downstream channel full while a session command waits", f);
  } else {
    f.emplace_back("error_type", "meeting_chunk_dropped_backpressure");
    KLOG_WARN(T, "Dropped meeting audio chunk: downstream channel full beyond budget", f);
  }
}

// Takes a preprocessed block to the session audio writer, the event sink, the meeting route and
// the analysis trigger, in that order. It changes the block by cutting off padding, and everything
// after that cut works on the shortened samples.
void process_recording_block(Session& s, PreprocessedBlock& b) {
  const uint64_t elapsed = b.timestamp_ns > s.start_ns ? b.timestamp_ns - s.start_ns : 0;
  if (s.sampled) record_elapsed(s.id, s.generation, double(elapsed) / 1e9);
  // Blocks captured during a pause end here: they do not add to the captured duration and do not
  // advance chunk_index.
  if (s.paused->load()) return;
  if (b.real_samples < b.mic_samples.size()) b.mic_samples.resize(b.real_samples), b.sys_samples.resize(b.real_samples);
  // Whole nanoseconds per sample times the sample count. At a rate of 16000 a sample lasts 62500
  // ns, so 160 samples make 10 ms.
  const uint64_t block_ns = uint64_t(b.mic_samples.size()) * (1'000'000'000ull / ve::sync::kPipelineRate);
  // fetch_add returns the value from before the addition, so the block is added once more to get
  // the total including this block.
  const uint64_t duration = s.captured_audio_ns->fetch_add(block_ns) + block_ns;
  KLOG_DEBUG(T, fmt::format("Processing audio chunk {} for session {}", s.chunk_index, s.id));
  auto mic16 = samples_to_pcm16(b.mic_samples), sys16 = samples_to_pcm16(b.sys_samples);
  if (s.writers && s.writers->intermediate_tx.valid()) {
    if (!s.writers->intermediate_tx.send({mic16, sys16, b.mic_vad, b.sys_vad})) intermediate_writer_gone(s);
    else if (s.sampled)
      record_queue_backlog(s.id, s.generation, MeetingQueueKind::IntermediateFlac, s.writers->intermediate_tx.len());
  }
  if (s.sink)
    s.sink->emit_sync_chunk(SyncChunk{s.id, s.generation, b.timestamp_ns, elapsed, s.chunk_index, duration,
                                      b.sys_amplitude_db, b.sys_spectrum, b.sys_vad, b.mic_amplitude_db,
                                      b.mic_spectrum, b.mic_vad});
  forward_to_route(s, b, mic16, sys16);
  bool has_app = false;
  // A filler for when no app is found. has_app is compared as well, so an app whose number
  // happened to be 255 would still be told apart.
  uint8_t app = 255;
  if (s.platform->meeting_analysis)
    if (auto t = s.platform->meeting_analysis->current_meeting_app()) has_app = true, app = uint8_t(*t);
  auto flags = std::make_tuple(b.speaker_detected, b.mic_ns_active || b.sys_ns_active, has_app, app);
  // Blocks arrive far more often than these flags change, so the state is published on a change
  // only. A switch of the meeting app alone also publishes, although the app is not stored in the
  // state here.
  if (s.flags != flags) {
    s.flags = flags;
    s.state.echo_cancellation = std::get<0>(flags);
    s.state.noise_suppression = std::get<1>(flags);
    publish(s);
  }
  maybe_trigger_analysis(s, b, elapsed);
  ++s.chunk_index;
}

// ---- commands ---------------------------------------------------------------------------

void set_paused(Session& s, bool paused, bool pipeline) {
  // Takes effect from the next block pulled; capture itself keeps running, so the tracks do not
  // fill up during a pause. After a writer failure the flag still changes, while the recorder
  // state keeps the error.
  s.paused->store(paused);
  set_recorder_state(s, paused ? RecorderState::paused() : RecorderState::recording());
  const char* what = paused ? "Paused" : "Resumed";
  if (pipeline)
    KLOG_INFO(T, fmt::format("{} recording for session: {}", what, s.id));
  else
    KLOG_INFO(T, fmt::format("{} recording for session (no active pipeline)", what), {{"session_id", s.id}});
  publish(s);
}

// Handles the commands that are the same with and without a pipeline;
// returns false for the ones the caller handles.
bool handle_common(Session& s, SessionCommand& c, bool pipeline) {
  if (std::holds_alternative<command::Pause>(c.payload) || std::holds_alternative<command::Resume>(c.payload)) {
    set_paused(s, std::holds_alternative<command::Pause>(c.payload), pipeline);
    ack(c.reply, s.id, s.generation);
    return true;
  }
  if (auto* u = std::get_if<command::MeetingConfigUpdate>(&c.payload)) {
    // The attendees accumulated so far are passed along with the new people. Without a resolver,
    // as in a session without a meeting_config, the people are ignored and the command is still
    // acknowledged.
    if (u->update.people && s.resolver) backend::rebuild_attendee_resolver(s.resolver, *s.attendees, *u->update.people);
    // Only the backend route takes configuration updates.
    if (s.route && s.route->config_update) s.route->config_update(u->update);
    ack(c.reply, s.id, s.generation);
    return true;
  }
  if (std::holds_alternative<command::DictationConfigUpdate>(c.payload)) {
    reply_error(c.reply, session_error_with_code(s.id, SessionErrorCode::InvalidState,
                                                 "Dictation config update is not valid for meeting sessions"));
    return true;
  }
  return false;
}

// ---- stop and teardown -------------------------------------------------------------------

std::optional<double> track_backlog(const AudioTrackPtr& t) {
  // Returns nothing for a missing track, an unknown backlog, or a value that is negative or not
  // finite, so the arithmetic in stop_recording needs no checks of its own.
  auto b = t ? t->backlog() : std::nullopt;
  if (!b || !b->buffered_seconds || !std::isfinite(*b->buffered_seconds) || *b->buffered_seconds < 0) return std::nullopt;
  return b->buffered_seconds;
}

uint64_t now_ms() {
  // Wall-clock time, suited to showing outside the process. Durations are measured with the steady
  // Clock instead, which is not affected by clock changes.
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count());
}

void save_progress(Session& s, MeetingSavePhase phase, double elapsed, std::optional<double> remaining) {
  session_registry_set_save_progress(s.registry, s.id, s.generation, MeetingSaveProgress{phase, elapsed, remaining, now_ms()});
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Decides the final stop reason and whether the meeting is incomplete. It must run after the last
// block, as draining can still add to gap_ms, and before notify_capture_stopped, which sends the
// reason chosen here.
void project_completion(Session& s) {
  StopReason reason = s.stop->reason;
  if (s.gap_ms > 500.0) {
    s.capture_incomplete->store(true, std::memory_order_release);
    // A discard stays a discard however much audio is missing. A gap of exactly 500 ms is still
    // within the tolerance.
    if (reason != StopReason::ManualDiscard) reason = StopReason::RecorderError;
  }
  // Audio the rebuilds missed: the meeting is incomplete past 1 s of it, as
  // past 1 s of blocks the route dropped.
  if (s.rebuild_gap_ms > 1000.0) {
    s.capture_incomplete->store(true, std::memory_order_release);
    KLOG_WARN(T, "Audio missed during pipeline rebuilds exceeds 1 s; the meeting is incomplete",
              {{"session_id", s.id}, {"generation", s.generation}, {"session_rebuild_gap_ms", s.rebuild_gap_ms}});
  }
  if (reason == StopReason::RecorderError)
    KLOG_WARN(T, "Capture-side gap over completion tolerance; projecting meeting to Incomplete + recorder_error",
              {{"session_id", s.id}, {"generation", s.generation}, {"session_gap_duration_ms", s.gap_ms},
               {"session_dropped_samples", sat_u64(s.dropped_samples)}});
  s.state.stop_reason = reason;
  publish(s);
}

// Steps of a stop with a pipeline, up to leaving the loop.
void stop_recording(Session& s, Pipeline& p) {
  KLOG_INFO(T, fmt::format("Stopping recording session: {}", s.id));
  // Ends the intake first, so that the loop below works through a finite backlog.
  p.syncer->stop_tracks();
  s.state.stop_reason = s.stop->reason;
  publish(s);
  auto backlog = [&]() -> std::optional<double> {
    auto m = track_backlog(p.mic), y = track_backlog(p.sys);
    // Both tracks must report a backlog. The larger one counts because blocks are built from the
    // two together.
    if (!m || !y) return std::nullopt;
    return std::max(*m, *y);
  };
  save_progress(s, MeetingSavePhase::DrainingAudio, 0, std::nullopt);
  // A caller that asked for no particular stage is answered now and does not wait for the drain.
  if (!s.stop->wait_for) finish_stop_reply(s, "", std::nullopt);
  std::optional<double> last_backlog = backlog(), rate_prev, rate_last;
  auto last_pub = Clock::now();
  for (;;) {
    auto r = pull_recording_block(s, p);
    if (auto* b = std::get_if<PreprocessedBlock>(&r)) {
      s.consecutive = 0;
      process_recording_block(s, *b);
    } else if (auto* a = std::get_if<ve::sync::SyncAnomaly>(&r)) {
      (void)count_anomaly(s, *a);
    } else {
      break;
    }
    if (since(last_pub) >= 1.0) {
      const auto cur = backlog();
      const double dt = since(last_pub);
      if (cur && last_backlog) {
        // Seconds of audio worked off per second, measured about once a second. A backlog that
        // grew or stood still gives no usable rate and leaves the earlier two in place.
        const double rate = (*last_backlog - *cur) / dt;
        if (std::isfinite(rate) && rate > 0) rate_prev = rate_last, rate_last = rate;
      }
      std::optional<double> remaining;
      if (cur && *cur > 0 && rate_prev && rate_last) {
        const double lo = std::min(*rate_prev, *rate_last), hi = std::max(*rate_prev, *rate_last);
        // An estimate needs two rates within a factor of two of each other and uses the slower
        // one. If the backlog falls from 10 s to 6 s and then to 3 s at one-second intervals, the
        // rates are 4 and 3, and the estimate is 3 / 3 = 1 s.
        if (hi <= 2 * lo) remaining = *cur / lo;
      }
      save_progress(s, MeetingSavePhase::DrainingAudio, since(s.stop->at), remaining);
      last_backlog = cur, last_pub = Clock::now();
    }
  }
  // The tail still adds audio and can still hit a writer failure, so it has to come before the
  // completion is judged and before the workflow is told the captured length.
  flush_recording_tail(s, p);
  save_progress(s, MeetingSavePhase::FinalizingCheckpoint, since(s.stop->at), std::nullopt);
  project_completion(s);
  notify_capture_stopped(s);
  send_recorder_stopped(s);
}

void log_silence_summary(const Session& s) {
  const SilenceMonitor& m = s.silence;
  if (!m.armed) {
    KLOG_INFO(T, "System audio track never produced audio in this session",
              {{"session_id", s.id}, {"generation", s.generation}, {"track", "system"}, {"armed", false},
               {"observed_ms", m.observed_ms}});
  } else if (m.episodes == 0) {
    KLOG_INFO(T, "System audio track stayed live for the whole session",
              {{"session_id", s.id}, {"generation", s.generation}, {"track", "system"}, {"armed", true},
               {"observed_ms", m.observed_ms}, {"armed_observed_ms", m.armed_observed_ms},
               {"silent_ms_total", m.silent_ms_total}, {"longest_silence_ms", m.longest_silence_ms},
               {"silent_ratio", m.armed_observed_ms ? double(m.silent_ms_total) / double(m.armed_observed_ms) : 0.0}});
  } else {
    KLOG_WARN(T, "System audio track went digitally silent during this session",
              {{"session_id", s.id}, {"generation", s.generation}, {"track", "system"}, {"armed", true},
               {"observed_ms", m.observed_ms}, {"armed_observed_ms", m.armed_observed_ms},
               {"silent_ms_total", m.silent_ms_total}, {"longest_silence_ms", m.longest_silence_ms},
               {"error_type", "system_audio_track_silence_episodes"}, {"episodes", m.episodes},
               {"suppressed_episodes", m.suppressed_episodes}, {"ended_silent", m.ended_silent},
               {"onset_threshold_ms", m.onset_threshold_ms}});
  }
}

const char* wait_for_text(const std::optional<StopWaitFor>& w) {
  return !w ? "none" : *w == StopWaitFor::Checkpoint ? "checkpoint" : "transcription";
}

// Expects s.stop and state.stop_reason to be set and the capture to be over. The order is: close
// both writer queues, join the checkpoint, join the session audio, finish the route, join the
// loudness thread. Stop replies go out as soon as their stage is done. Only a checkpoint error
// makes the returned status fail; the others are logged and reach a caller waiting for the
// transcription.
kavlo::Status teardown_recording(Session& s) {
  log_silence_summary(s);
  if (s.anomaly_total > 0)
    KLOG_WARN(T, "Recording session recovered capture timing anomalies; total known capture gap accounted",
              {{"session_id", s.id}, {"generation", s.generation}, {"anomaly_total", s.anomaly_total},
               {"pipeline_recreates", s.recreates}, {"session_dropped_samples", sat_u64(s.dropped_samples)},
               {"session_gap_duration_ms", s.gap_ms}, {"projected_incomplete", s.gap_ms > 500.0}});
  std::optional<kavlo::Error> ckpt_err, inter_err, route_err;
  std::optional<codec::IntermediateFlacResult> inter;
  if (s.writers) {
    // Both queues are closed before either join, so the two writers can finish side by side and
    // neither is left waiting for more blocks.
    s.writers->checkpoint_tx = {};
    s.writers->intermediate_tx = {};
  }
  if (!s.stop->wait_for) finish_stop_reply(s, "", std::nullopt);
  if (s.writers) {
    const auto t0 = Clock::now();
    // A writer joined earlier by checkpoint_writer_gone left its result in checkpoint_end and must
    // not be joined again.
    ckpt_err = s.checkpoint_end ? *s.checkpoint_end : join_checkpoint(s, s.writers->checkpoint);
    if (ckpt_err) KLOG_WARN(T, "Checkpoint FLAC finalize failed", {{"session_id", s.id}, {"error", ckpt_err->display()}});
    // finalize covers just the wait for the writer, while ready covers everything since the stop
    // was taken, including the drain.
    const double finalize = since(t0), ready = since(s.stop->at);
    if (std::isfinite(finalize)) {
      record_checkpoint_finalize_duration(finalize, meeting_metric_attributes(s.id, s.generation, {}));
      KLOG_INFO(T, "Checkpoint FLAC finalize duration recorded",
                {{"session_id", s.id}, {"generation", s.generation}, {"checkpoint_finalize_duration_seconds", finalize}});
    }
    if (std::isfinite(ready)) {
      const std::string reason(wire_name(*s.state.stop_reason));
      record_checkpoint_ready_duration(
          ready, meeting_metric_attributes(s.id, s.generation, {{"stop_reason", reason}, {"wait_for", wait_for_text(s.stop->wait_for)}}));
      KLOG_INFO(T, "Checkpoint FLAC ready duration recorded",
                {{"session_id", s.id}, {"generation", s.generation}, {"stop_reason", reason},
                 {"wait_for", wait_for_text(s.stop->wait_for)}, {"checkpoint_ready_duration_seconds", ready}});
    }
  }
  if (ckpt_err) {
    s.state.recorder_state = RecorderState::failed(RecorderErrorCode::CheckpointFinalizeFailed,
                                                   fmt::format("Checkpoint: {}", ckpt_err->display()));
    publish(s);
  } else if (auto r = runtime_sink(s)) {
    r->emit_meeting_checkpoint_ready(s.id, s.generation, *s.state.stop_reason);
  }
  // Answered before the session audio and the route are waited for, since those can take much
  // longer than the checkpoint.
  if (s.stop->wait_for == StopWaitFor::Checkpoint) finish_stop_reply(s, "Checkpoint FLAC finalize failed", ckpt_err);

  std::optional<std::thread> loudness_thread;
  // Filled in by the loudness thread and read only after its join, so it needs no lock. The shared
  // pointer gives the thread its own hold on the storage, and an empty optional means no result
  // was stored.
  std::shared_ptr<std::optional<kavlo::Status>> loudness = std::make_shared<std::optional<kavlo::Status>>();
  if (s.writers) {
    auto r = s.intermediate_end ? std::move(*s.intermediate_end) : join_intermediate(s, s.writers->intermediate);
    if (!r) {
      inter_err = r.error();
      KLOG_WARN(T, "Intermediate FLAC finalize failed", {{"session_id", s.id}, {"error", inter_err->display()}});
    } else {
      LoudnessPostProcessInput in;
      if (r->microphone_loudness) in.mic_lufs = r->microphone_loudness->integrated_lufs, in.mic_gain = r->microphone_loudness->linear_gain;
      if (r->system_loudness) in.sys_lufs = r->system_loudness->integrated_lufs, in.sys_gain = r->system_loudness->linear_gain;
      if (r->intermediate_path) in.intermediate_path = r->intermediate_path->string();
      if (r->output_path) in.output_path = r->output_path->string();
      in.session_id = s.id;
      // Runs beside the wait for the route, so the two delays overlap. The lambda copies its
      // input, and it catches everything because an exception leaving a thread function would
      // terminate the process.
      loudness_thread.emplace([in, loudness] {
        try {
          *loudness = run_loudness_post_process(in);
        } catch (...) {
          *loudness = kavlo::fail(fmt::format("loudness post-process thread panicked for session {}", in.session_id));
        }
      });
    }
  }
  if (s.route && s.route->finish) {
    if (s.route->backend.valid())
      KLOG_INFO(T, "Waiting for meeting gRPC worker to complete before session teardown", {{"session_id", s.id}});
    // The session's senders are released before finish() is called, so that the worker is not left
    // waiting for audio from a queue this side still holds open.
    s.route->backend = {};
    s.route->local = {};
    auto status = s.route->finish();
    if (!status) {
      route_err = status.error();
      MeetingStateUpdate u;
      u.session_id = s.id, u.generation = s.generation, u.status = MeetingStreamStatus::Error, u.error = route_err->display();
      session_registry_apply_stream_update(s.registry, std::move(u));
    } else if (*status == MeetingStreamStatus::Completed) {
      KLOG_INFO(T, "Meeting gRPC worker completed successfully", {{"session_id", s.id}});
    } else if (*status == MeetingStreamStatus::Incomplete) {
      KLOG_INFO(T, "Meeting gRPC worker finished with an incomplete transcript (recoverable)", {{"session_id", s.id}});
    } else if (*status == MeetingStreamStatus::Error) {
      // An incomplete transcript above is accepted as a normal end. This status and any unexpected
      // one become an error, which a caller waiting for the transcription receives.
      route_err = kavlo::Error("Meeting gRPC worker finished with error");
    } else {
      route_err = kavlo::Error(fmt::format("Meeting gRPC worker finished with unexpected status: {}",
                                           debug_text(*status)));
    }
  }
  if (loudness_thread) {
    loudness_thread->join();
    if (*loudness && **loudness) {
      // The output is announced only after the post-process has succeeded, so that listeners do
      // not pick up a file still being worked on.
      if (s.a.start.audio_output)
        if (auto r = runtime_sink(s))
          r->emit_session_audio_output_ready(s.id, s.generation, SessionKind::Meeting, *s.a.start.audio_output);
    } else if (*loudness) {
      const kavlo::Error& le = (**loudness).error();
      // Both messages are joined because the stop reply can carry just one error.
      route_err = route_err ? kavlo::Error(fmt::format("{}; {}", route_err->display(), le.display())) : le;
    }
  }
  if (route_err) KLOG_WARN(T, "Meeting worker completion failed", {{"session_id", s.id}, {"error", route_err->display()}});
  if (s.stop->wait_for == StopWaitFor::Transcription) {
    // The earliest failed stage wins: checkpoint, then session audio, then route or loudness.
    if (ckpt_err) finish_stop_reply(s, "Checkpoint FLAC finalize failed", ckpt_err);
    else if (inter_err) finish_stop_reply(s, "Intermediate FLAC finalize failed", inter_err);
    else finish_stop_reply(s, "Meeting worker completion failed", route_err);
  }
  if (ckpt_err) return kavlo::fail(*ckpt_err);
  return {};
}

// The recorder is gone for good: what was captured is finalised and
// announced as after a stop with the reason recorder_error, and the route
// ends with it. The recorder state keeps the failure.
void end_after_recorder_failure(Session& s) {
  // There is no caller behind this stop, so it is created as already answered. The record is still
  // needed because teardown_recording reads wait_for and the time from it.
  s.stop = PendingStop{ReplySender(), StopReason::RecorderError, std::nullopt, Clock::now(), true};
  s.capture_incomplete->store(true, std::memory_order_release);
  s.state.stop_reason = StopReason::RecorderError;
  publish(s);
  notify_capture_stopped(s);
  send_recorder_stopped(s);
  (void)teardown_recording(s);
  publish(s);
}

// Callers must have ruled out every other command first, since std::get throws if the payload is
// not a Stop. handle_common and the device switch check do that.
void take_stop(Session& s, SessionCommand& c) {
  auto& st = std::get<command::Stop>(c.payload);
  s.stop = PendingStop{std::move(c.reply), st.reason, st.wait_for, Clock::now(), false};
}

// ---- the run --------------------------------------------------------------------------

kavlo::Status permission_gate(Session& s) {
  auto& perm = s.platform->permissions;
  if (!perm) return kavlo::fail("Microphone permission is required to start recording");
  Check check;
  check.session_id = s.id;
  check.request_microphone_permission = true;
  check.request_system_audio_permission = true;
  auto r = perm->check(check);
  if (!r.system_audio_permission) {
    KLOG_ERROR(T, "System audio permission not granted", {{"permission_type", "system_audio"}, {"error_type", "permission_denied"}});
    return kavlo::fail("System audio permission is required for system audio capture");
  }
  if (!r.microphone_permission) {
    KLOG_ERROR(T, "Microphone permission not granted", {{"permission_type", "microphone"}, {"error_type", "permission_denied"}});
    return kavlo::fail("Microphone permission is required to start recording");
  }
  KLOG_INFO(T, "All required permissions granted, proceeding with recording session");
  if (s.analysis_enabled) {
    // This second check leaves the microphone and system audio request flags at their defaults and
    // reads only the two permissions the analysis needs.
    Check quiet;
    quiet.session_id = s.id;
    auto q = perm->check(quiet);
    if (!(q.accessibility_permission && q.screenshot_permission)) {
      KLOG_WARN(T, fmt::format("Meeting analysis requires both Accessibility and Screenshot permissions. Accessibility: {}, "
                               "Screenshot: {}. Disabling meeting analysis.",
                               q.accessibility_permission, q.screenshot_permission));
      s.analysis_enabled = false;
      KLOG_INFO(T, "Meeting analysis has been disabled due to missing permissions. Recording will continue normally.");
    }
  }
  return {};
}

// Prepares the route, the checkpoint and the writers once, then goes round the outer loop once per
// pipeline. Writers, counters and time line live in the session and carry over from one pipeline
// to the next, so a rebuild continues the same recording.
kavlo::Status recording_session_run(Session& s) {
  if (auto st = permission_gate(s); !st) return st;
  KLOG_INFO(T, fmt::format("Starting recording session: {}", s.id));
  start_route(s);
  std::optional<std::filesystem::path> ckpt_audio;
  if (s.a.start.checkpoint) {
    s.paths = checkpoint_file_paths(*s.a.start.checkpoint);
    // The folder and its metadata are in place before the writers start, as the checkpoint audio
    // path given to them comes from the same set of paths.
    if (auto st = create_checkpoint_folder(s.paths->folder); !st) return st;
    CheckpointMetadata md{s.id, s.generation, s.start_ns, s.a.start.num_bands, CheckpointKind::Meeting};
    if (auto st = write_checkpoint_metadata(*s.paths, md); !st) return st;
    KLOG_INFO(T, fmt::format("Created checkpoint folder: {}", s.paths->folder.string()));
    ckpt_audio = s.paths->audio;
  }
  std::optional<std::filesystem::path> output;
  if (s.a.start.audio_output) output = *s.a.start.audio_output;
  auto writers = codec::spawn_flac_workers(output, ckpt_audio);
  if (!writers) return kavlo::fail(std::move(writers.error()));
  s.writers = std::move(*writers);

  for (;;) {
    auto [outcome, made] = create_audio_pipeline(s);
    if (outcome == CreateOutcome::Aborted) {
      KLOG_INFO(T, "Audio pipeline setup aborted by pending session command", {{"session_id", s.id}});
      // The command that caused the abort is taken here. Whatever it was, continuing the loop
      // starts a new round of attempts, so a pause or a configuration update during setup does not
      // end the session.
      auto c = s.a.commands.try_recv();
      if (!c) continue;
      if (handle_common(s, *c, false)) continue;
      if (auto* d = std::get_if<command::SetAudioInputDevice>(&c->payload)) {
        KLOG_INFO(T, "Switching recording session audio input device (no active pipeline)",
                  {{"session_id", s.id}, {"next_audio_input_device_name", d->audio_input_device_name.value_or("")}});
        // The next attempt opens the new device, so the acknowledgement does not mean that it
        // works.
        s.device = d->audio_input_device_name;
        ack(c->reply, s.id, s.generation);
        continue;
      }
      take_stop(s, *c);
      KLOG_INFO(T, "Stopping recording session (no active pipeline)", {{"session_id", s.id}});
      s.state.stop_reason = s.stop->reason;
      publish(s);
      notify_capture_stopped(s);
      send_recorder_stopped(s);
      // The caller of start is still waiting at this point when no pipeline was ever created, so
      // it is told that the session ended before capture began.
      s.a.start_reply.send(std::unexpected(session_error_new(s.id, SessionErrorCode::Internal,
                                                             "session stopped before audio pipeline setup completed")));
      return teardown_recording(s);
    }
    if (outcome == CreateOutcome::Failed) {
      kavlo::Error e = std::move(std::get<kavlo::Error>(made));
      if (ve::record::is_unsupported_stream_configuration(e)) {
        KLOG_WARN(T, "Audio pipeline failed with unsupported stream configuration", {{"error", e.display()}});
        s.state.recorder_state = RecorderState::failed(
            RecorderErrorCode::UnsupportedStreamConfiguration,
            fmt::format("Microphone stream configuration is not supported by the device: {}", e.display()));
      } else {
        KLOG_ERROR(T, "Failed to create audio pipeline", {{"error", e.display()}});
        s.state.recorder_state = RecorderState::failed(RecorderErrorCode::Internal,
                                                       fmt::format("Failed to create audio pipeline: {}", e.display()));
      }
      // Runs before the error is returned, so that audio captured by earlier pipelines is
      // finalised even though the session ends in failure.
      end_after_recorder_failure(s);
      return kavlo::fail(std::move(e));
    }
    // Scoped to this turn of the outer loop: on a rebuild the old pipeline is destroyed before the
    // next one opens the devices.
    Pipeline p = std::move(std::get<Pipeline>(made));
    count_rebuild_gap(s, p);
    set_recorder_state(s, RecorderState::recording());
    publish(s);
    // Sent only now, so success means that both devices were opened. The line is passed again
    // after each rebuild.
    s.a.start_reply.send(SessionCallResult{s.id, s.generation});

    bool rebuild = false;
    // Each turn takes at most one command and then pulls one block, so a burst of commands cannot
    // starve the capture.
    while (!rebuild) {
      if (auto c = s.a.commands.try_recv()) {
        if (handle_common(s, *c, true)) {
        } else if (auto* d = std::get_if<command::SetAudioInputDevice>(&c->payload)) {
          // Choosing the device already in use is acknowledged without a rebuild, which would put
          // a gap into the recording.
          if (d->audio_input_device_name == s.device) {
            ack(c->reply, s.id, s.generation);
          } else {
            KLOG_INFO(T, "Switching recording session audio input device",
                      {{"session_id", s.id}, {"previous_audio_input_device_name", s.device.value_or("")},
                       {"next_audio_input_device_name", d->audio_input_device_name.value_or("")}});
            s.device = d->audio_input_device_name;
            retire_pipeline(s, p);
            ack(c->reply, s.id, s.generation);
            rebuild = true;
            // Skips the rest of the turn. The old pipeline has been drained just above, and going
            // on would pull from it and retire it a second time.
            continue;
          }
        } else {
          take_stop(s, *c);
          stop_recording(s, p);
          // Lets go of the tracks before the teardown, which can wait long for the writers and the
          // route and needs no capture objects.
          p = Pipeline{};
          return teardown_recording(s);
        }
      }
      auto r = pull_recording_block(s, p);
      if (auto* b = std::get_if<PreprocessedBlock>(&r)) {
        s.consecutive = 0;
        process_recording_block(s, *b);
      } else if (auto* a = std::get_if<ve::sync::SyncAnomaly>(&r)) {
        rebuild = count_anomaly(s, *a);
      } else if (std::holds_alternative<ve::sync::SyncEndOfStream>(r)) {
        KLOG_WARN(T, "AudioTrackSyncer stream EOF, retry...");
        rebuild = true;
      } else {
        KLOG_WARN(T, "Audio pipeline terminal error, rebuilding", {{"error", std::get<kavlo::Error>(r).display()}});
        rebuild = true;
      }
      // Shared by all rebuild causes found while pulling. What the old pipeline still holds is
      // recorded before it is replaced.
      if (rebuild) retire_pipeline(s, p);
    }
  }
}

MeetingMetricSession metric_session(const Session& s) {
  MeetingMetricSession m;
  m.session_id = s.id;
  m.generation = s.generation;
  if (s.a.start.meeting_config && s.a.start.meeting_config->inference_backend)
    m.inference_backend = *s.a.start.meeting_config->inference_backend;
  m.user_id = s.a.identity.app_user_id;
  const RecorderContext& c = s.a.identity.context;
  // The identity's own values win, and the recorder context fills in where they are absent. The
  // device id follows the same rule.
  m.db_user_id = s.a.identity.db_user_id ? s.a.identity.db_user_id : c.user_id;
  m.device_id = s.a.identity.device_id ? s.a.identity.device_id : c.device_id;
  m.app_version = c.app_version;
  m.app_build = c.app_build;
  m.app_commit = c.app_commit;
  m.deployment_environment = c.deployment_environment;
  m.device_platform = c.device_platform;
  return m;
}
}  // namespace

void set_meeting_routes(std::shared_ptr<MeetingRoutes> routes) {
  // Affects sessions that start later; a running one has already taken what it needs in
  // start_route.
  std::lock_guard lk(g_routes_mu);
  g_routes = std::move(routes);
}

std::shared_ptr<MeetingRoutes> meeting_routes() {
  std::lock_guard lk(g_routes_mu);
  return g_routes;
}

std::vector<uint8_t> pcm16_to_le_bytes(const std::vector<int16_t>& v) {
  // Writes the low byte first whatever the byte order of the machine: -2 is 0xFFFE as unsigned and
  // becomes the bytes FE FF. The cast to unsigned avoids shifting a negative value.
  std::vector<uint8_t> out(v.size() * 2);
  for (size_t i = 0; i < v.size(); ++i) {
    out[2 * i] = uint8_t(uint16_t(v[i]) & 0xff);
    out[2 * i + 1] = uint8_t(uint16_t(v[i]) >> 8);
  }
  return out;
}

// Sets up the session, publishes the starting state, runs the recording and turns a failure into a
// start reply and a final state. Commands still queued at the end are answered with an error.
kavlo::Status recording_session_main(RecordingSessionArgs args) {
  // Keeps a reference to args. The parameter is owned by this function and outlives the session
  // object, so the reference stays valid.
  Session s(args);
  s.id = args.session_id;
  s.generation = args.generation;
  s.registry = args.server.runtime;
  // An empty set of services stands in for a missing platform, so the code checks single services
  // for null but not the platform pointer itself.
  s.platform = args.server.platform ? args.server.platform : std::make_shared<const PlatformServices>();
  // Looked up once; the session and its analysis runs use this sink for the whole recording.
  s.sink = lookup_session_sink(*s.registry.session_sinks, s.id);
  auto span = kavlo::trace::start_span(kavlo::log::Level::Info, T, "recording_session_run",
                                       {{"session_id", s.id}, {"user_id", args.identity.app_user_id},
                                        {"device_id", args.identity.device_id.value_or("")}});
  auto scope = span.enter();
  s.start_ns = s.platform->host_clock_nanos ? s.platform->host_clock_nanos() : 0;
  s.device = args.start.audio_input_device_name;
  s.analysis_enabled = args.start.enable_meeting_analysis.value_or(false);
  s.analysis_mode = args.start.meeting_analysis_mode.value_or(MeetingAnalysisMode::Ocr);
  s.analysis = MeetingAnalysisShared::create(args.start.meeting_config);
  s.state.generation = s.generation;
  s.state.session_kind = SessionKind::Meeting;
  s.state.session_mode = SessionMode::Live;
  if (args.start.meeting_config && args.start.meeting_config->inference_backend)
    s.state.inference_backend = *args.start.meeting_config->inference_backend;
  s.state.recorder_state = RecorderState::starting();
  // Published before the permission checks and device setup, which may take a while, so that
  // observers can already see the session starting.
  publish(s);
  register_meeting_metric_session(metric_session(s));
  struct Unregister {
    std::string id;
    uint64_t gen;
    // Tied to the scope, so the metric session is removed on every way out, including an
    // exception.
    ~Unregister() { unregister_meeting_metric_session(id, gen); }
  } unregister{s.id, s.generation};

  auto result = recording_session_run(s);
  if (!result) {
    const kavlo::Error& e = result.error();
    // Built for the general case first and replaced below when the device cannot deliver the
    // requested stream, so that the caller can tell this case by its code.
    SessionError se = session_error_new(s.id, SessionErrorCode::Internal, e.display());
    if (ve::record::is_unsupported_stream_configuration(e)) {
      KLOG_WARN(T, "Recording session failed with unsupported stream configuration", {{"error", e.display()}});
      const std::string msg = fmt::format("Microphone stream configuration is not supported by the device: {}", e.display());
      s.state.recorder_state = RecorderState::failed(RecorderErrorCode::UnsupportedStreamConfiguration, msg);
      se = session_error_with_code(s.id, SessionErrorCode::UnsupportedStreamConfiguration, msg);
    } else {
      KLOG_ERROR(T, "Failed to run recording session", {{"error", e.display()}});
      // A failed checkpoint finalize keeps its own, more precise state.
      if (!(s.state.recorder_state.is_error() &&
            s.state.recorder_state.error.code == RecorderErrorCode::CheckpointFinalizeFailed))
        s.state.recorder_state = RecorderState::failed(RecorderErrorCode::Internal, e.display());
    }
    args.start_reply.send(std::unexpected(std::move(se)));
    // Seen by a tick now: the session's last snapshot keeps the error.
    s.state.enable_meeting_analysis = s.analysis_enabled;
    // Written after the recorder state has been settled above, so the stored state and the error
    // sent to the caller describe the same failure.
    session_registry_set_state(s.registry, s.id, s.state);
  }
  // Every command still queued gets an answer.
  while (auto c = args.commands.try_recv())
    reply_error(c->reply, session_error_with_code(s.id, SessionErrorCode::InvalidState, "Recording session has ended"));
  return result;
}

kavlo::Status RecordingSessionBodies::dictation_session_run(DictationSessionArgs args) {
  // Dictation and replay sessions are passed on to the wrapped object; recording sessions are
  // handled here.
  return others_->dictation_session_run(std::move(args));
}

kavlo::Status RecordingSessionBodies::recording_session_main(RecordingSessionArgs args) {
  // The qualified name is needed: without it the call would find this member function and recurse
  // without end.
  return vantro::session_runtime::recording_session_main(std::move(args));
}

kavlo::Status RecordingSessionBodies::replay_session_run(ReplaySessionArgs args) {
  return others_->replay_session_run(std::move(args));
}

}  // namespace vantro::session_runtime
